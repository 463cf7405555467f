#pragma once

// The text helpers the contact windows share.

#include <QString>
#include <string>
#include <string_view>

#include "norvex/base/text.h"

namespace dovavarod::contacts {

inline QString qtext(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The catalog text trimmed, or the fixed English one when a language leaves it blank.
inline QString orFixed(const std::string& text, const char* fixed) {
  const std::string_view t = norvex::TrimSpace(text);
  return t.empty() ? QString::fromUtf8(fixed) : qtext(t);
}

}  // namespace dovavarod::contacts
