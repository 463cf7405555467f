#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "norvex/base/error.h"

namespace norvex {

// Go's time.Duration: a signed count of nanoseconds.
using Duration = std::chrono::nanoseconds;

// Go's time.Duration.String: "1h0m0s", "1m30s", "250ms", "1.5µs", "0s".
std::string FormatDuration(Duration d);

// Go's time.ParseDuration: decimal numbers with units ns, us (µs, μs), ms, s, m, h, several in a
// row, with an optional sign ("1m30s", "-1.5h"); "" and a number without a unit fail.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace norvex
