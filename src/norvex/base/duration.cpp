// Placeholder; the Go duration grammar replaces it.
#include "norvex/base/duration.h"

namespace norvex {

std::string FormatDuration(Duration d) { return std::to_string(d.count()) + "ns"; }

Result<Duration> ParseDuration(std::string_view text) {
  return Fail(Errorf("time: invalid duration %q", text));
}

}  // namespace norvex
