/*
 * Parses signed decimal text in two stages, first syntax over the whole text and then range digit
 * by digit.
 */
#include "norvex/base/strconv.h"

#include <algorithm>

#include "norvex/base/format.h"

namespace norvex {

Result<int64_t> ParseInt(std::string_view s, int bitSize) {
  if (bitSize == 0) bitSize = 64;
  if (bitSize < 0 || bitSize > 64) {
    return Fail(Errorf("strconv.ParseInt: parsing %q: invalid bit size %d", s, bitSize));
  }
  auto fail = [&](const Error& reason) {
    return Fail(Errorf("strconv.ParseInt: parsing %q: %w", s, reason));
  };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return fail(ErrSyntax);
  }
  // For 8 bits this is 128: the limit is 128 after a minus sign and 127 otherwise.
  const uint64_t magnitudeLimit = uint64_t{1} << (bitSize - 1);
  const uint64_t limit = negative ? magnitudeLimit : magnitudeLimit - 1;
  uint64_t n = 0;
  for (char c : digits) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > limit / 10) return fail(ErrRange);
    n *= 10;
    // Checking before adding keeps n from overflowing. For "128" in 8 bits, n is 120 and 8 exceeds
    // 127 - 120, so it fails.
    if (digit > limit - n) return fail(ErrRange);
    n += digit;
  }
  // Negating while unsigned avoids signed overflow for the minimum, whose magnitude has no
  // positive int64_t.
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

}  // namespace norvex
