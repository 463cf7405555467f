#pragma once

namespace dovavarod::viewmodels {

// The separator between the parts of one list row or summary line.
inline constexpr const char* kDot = "  \u00b7  ";

}  // namespace dovavarod::viewmodels
