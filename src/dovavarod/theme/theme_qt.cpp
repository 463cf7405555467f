#include <QApplication>
#include <QStyle>
#include <QStyleFactory>

#include "dovavarod/theme/theme.h"

namespace dovavarod::theme {

void applyGlobalQtStyle() {
  // The sheets are drawn over Fusion on every platform, so they look the same everywhere.
  if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"))) {
    QApplication::setStyle(style);  // the application takes ownership
  }
}

}  // namespace dovavarod::theme
