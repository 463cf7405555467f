#pragma once

// What the view models' text tests share: the English catalog and a fingerprint.

#include "dovavarod/catalog/catalog.h"

namespace dovavarod::viewmodels::testing {

inline const catalog::Catalog& en() {
  static const catalog::Catalog t = catalog::Text("en");
  return t;
}

inline constexpr const char* kFP = "0123456789abcdef0123456789abcdef";

}  // namespace dovavarod::viewmodels::testing
