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

namespace detail {
// Go's time package quotes input in its error texts its own way, not as strconv.Quote: printable
// ASCII stays (with " and \ escaped), every byte of any other rune becomes \xNN. The duration and
// the time parsers share it so their errors read exactly as Go's.
std::string QuoteTimeText(std::string_view text);
}  // namespace detail

}  // namespace norvex
