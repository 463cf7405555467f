#pragma once

// What the view models' text tests share: the English catalog, a fingerprint and its short
// form, and a time.

#include "dovavarod/catalog/catalog.h"
#include "norvex/base/time.h"

namespace dovavarod::viewmodels::testing {

inline const catalog::Catalog& en() {
  static const catalog::Catalog t = catalog::Text("en");
  return t;
}

inline constexpr const char* kFP = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kShort = "012345\u2026cdef";
// 2026-01-01 00:00 UTC.
inline const norvex::Time kAt = norvex::Time::FromUnix(1767225600);

}  // namespace dovavarod::viewmodels::testing
