#pragma once

// The small pieces the conversation's widgets share.

#include <QString>
#include <QWidget>
#include <string_view>

#include "dovavarod/kit/styling.h"
#include "norvex/base/text.h"

namespace dovavarod::widgets {

inline const QString kTransparent = QStringLiteral("background: transparent; border: 0;");

inline QString q(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

inline QString qtrim(std::string_view s) { return q(norvex::TrimSpace(s)); }

// A new widget under parent with only what its sheet draws painted, and the transparent sheet.
// Pieces are made under their final parent, each sheet set before its children exist: a widget
// given a parent afterwards has its whole subtree polished again.
inline QWidget* floating(QWidget* parent) {
  auto* w = new QWidget(parent);
  kit::enableFloatingStyledBackground(w);
  w->setStyleSheet(kTransparent);
  return w;
}

}  // namespace dovavarod::widgets
