#pragma once

// The text helpers every window of the shell uses: core text to Qt's, and a catalog field with
// its fixed English fallback.

#include <QString>
#include <string>
#include <string_view>

#include "norvex/base/text.h"

namespace dovavarod::kit {

inline QString qtext(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The catalog text trimmed, or the fixed English one when a language leaves it blank.
inline QString orFixed(const std::string& text, const char* fixed) {
  const std::string_view t = norvex::TrimSpace(text);
  return t.empty() ? QString::fromUtf8(fixed) : qtext(t);
}

}  // namespace dovavarod::kit
