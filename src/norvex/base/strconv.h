#pragma once

#include <cstdint>
#include <string_view>

#include "norvex/base/error.h"

namespace norvex {

// The two reasons a number does not parse, wrapped by every such failure as Go's strconv.ErrSyntax
// and strconv.ErrRange are.
inline const Error ErrSyntax = NewError("invalid syntax");
inline const Error ErrRange = NewError("value out of range");

// Go's strconv.ParseInt(s, 10, bitSize): an optional sign and decimal digits, nothing else (no
// white space, no underscores, no other base), within a signed integer of bitSize bits (0 is 64).
// A text with anything but digits after the sign fails with ErrSyntax, however many digits it
// has; only a text of digits alone can fail with ErrRange. The error reads as Go's:
// `strconv.ParseInt: parsing "12x": invalid syntax`.
Result<int64_t> ParseInt(std::string_view s, int bitSize = 64);

}  // namespace norvex
