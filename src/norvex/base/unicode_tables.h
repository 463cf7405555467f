#pragma once

// Private to text.cpp: the generated Unicode 15.0.0 tables (unicode_tables.cpp) that make the
// text helpers agree with Go's unicode package. Regenerate with scripts/gen_unicode_tables.py.

#include <cstdint>
#include <span>

namespace norvex::unicode_tables {

// Bits of kLatin1Props.
inline constexpr std::uint8_t kLetterBit = 1;
inline constexpr std::uint8_t kDigitBit = 2;
inline constexpr std::uint8_t kPrintBit = 4;
inline constexpr std::uint8_t kSpaceBit = 8;

// An inclusive code point range.
struct Range {
  char32_t lo;
  char32_t hi;
};

// Code points in [lo, hi] map to r + lowerDelta and r + upperDelta, unless both deltas are
// kAlternatingCase: then even offsets from lo are capitals of the small letter that follows.
struct CaseRange {
  char32_t lo;
  char32_t hi;
  std::int32_t lowerDelta;
  std::int32_t upperDelta;
};
inline constexpr std::int32_t kAlternatingCase = 0x7FFFFFFF;

// One step of a simple case folding orbit (Go's caseOrbit), sorted by from.
struct FoldPair {
  char32_t from;
  char32_t to;
};

// Properties of U+0000..U+00FF, as kLetterBit | kDigitBit | kPrintBit | kSpaceBit.
extern const std::uint8_t kLatin1Props[256];

// Sorted, disjoint ranges above U+00FF: category L, category Nd, the printable categories
// L M N P S, and White_Space.
extern const std::span<const Range> kLetterRanges;
extern const std::span<const Range> kDigitRanges;
extern const std::span<const Range> kPrintRanges;
extern const std::span<const Range> kSpaceRanges;

// Simple case mappings from UnicodeData.txt, sorted by lo.
extern const std::span<const CaseRange> kCaseRanges;

// Folding classes that are not just a rune and its simple upper/lower mapping.
extern const std::span<const FoldPair> kCaseOrbit;

}  // namespace norvex::unicode_tables
