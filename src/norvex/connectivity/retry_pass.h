#pragma once

#include <optional>

#include "norvex/base/error.h"

namespace norvex::connectivity {

// What one retry pass did: it tries every item it listed, so a failure comes with the count of
// those that went out before and after it.
struct RetryPass {
  int Delivered = 0;
  // The first failure met; the context's error when the pass was cut short.
  std::optional<Error> Err;
};

}  // namespace norvex::connectivity
