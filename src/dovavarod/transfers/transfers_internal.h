#pragma once

// The text helpers and status timings the transfer files share.

#include <QString>
#include <string>
#include <string_view>

#include "norvex/base/text.h"

namespace dovavarod::transfers {

// How long the queueing line of a send or download stays in the status bar.
inline constexpr int kQueueingStatusMsec = 4000;

inline QString qtext(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The catalog text trimmed, or the fixed English one when a language leaves it blank.
inline QString orFixed(const std::string& text, const char* fixed) {
  const std::string_view t = norvex::TrimSpace(text);
  return t.empty() ? QString::fromUtf8(fixed) : qtext(t);
}

}  // namespace dovavarod::transfers
