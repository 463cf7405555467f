/*
 * Decodes, encodes, checks, trims, case-maps and compares UTF-8 text with the results Go's
 * packages give. DecodeRune is the base: trimming, mapping, validation and folding step through a
 * string by the size it returns, which is at least 1 for non-empty input, so their loops advance
 * even over invalid bytes. Properties and case mappings come from sorted tables in unicode_tables,
 * found by binary search, with shorter paths for ASCII bytes and Latin-1 properties. No state is
 * kept between calls.
 */
#include "norvex/base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <utility>

#include "norvex/base/unicode_tables.h"

namespace norvex {
namespace {

namespace ut = unicode_tables;

constexpr char32_t kMaxLatin1 = 0xFF;

// Continuation byte bounds for the second byte of a sequence; the first byte narrows them to
// exclude overlong forms, surrogates and code points above U+10FFFF.
struct Accept {
  std::uint8_t lo;
  std::uint8_t hi;
};

// Length of a sequence starting with byte b (0 for bytes that never start one) and the accepted
// range of its second byte.
inline int sequenceLength(unsigned char b, Accept& accept) {
  // Full continuation range, narrowed below for four lead bytes. E0 9F BF would spell U+07FF,
  // which fits in two bytes, and ED A0 80 would spell U+D800, so each fails on its second byte.
  accept = {0x80, 0xBF};
  if (b < 0xC2) return 0;  // continuation bytes and the overlong leads C0, C1
  if (b < 0xE0) return 2;
  if (b < 0xF0) {
    if (b == 0xE0) accept.lo = 0xA0;  // overlong
    if (b == 0xED) accept.hi = 0x9F;  // surrogates
    return 3;
  }
  if (b < 0xF5) {
    if (b == 0xF0) accept.lo = 0x90;  // overlong
    if (b == 0xF4) accept.hi = 0x8F;  // above U+10FFFF
    return 4;
  }
  return 0;
}

inline bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Go's utf8.DecodeLastRuneInString, which TrimSpace needs to trim from the end.
DecodedRune decodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  std::size_t end = s.size();
  std::size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) {
    return {static_cast<unsigned char>(s[start]), 1};
  }
  std::size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && isContinuation(static_cast<unsigned char>(s[start]))) --start;
  DecodedRune d = DecodeRune(s.substr(start));
  // The sequence must end exactly at the end of s. For C3 A9 80 the walk stops at C3, which
  // decodes to two bytes out of three, so the trailing 80 counts as one invalid byte.
  if (start + static_cast<std::size_t>(d.size) != end) return {kRuneError, 1};
  return d;
}

bool inRanges(std::span<const ut::Range> ranges, char32_t r) {
  // Finds the first range that starts beyond r; the one before it is the only candidate. This
  // needs ranges sorted by lo and free of overlap.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), r,
                             [](char32_t v, const ut::Range& range) { return v < range.lo; });
  return it != ranges.begin() && r <= std::prev(it)->hi;
}

inline bool latin1Has(char32_t r, std::uint8_t bit) { return (ut::kLatin1Props[r] & bit) != 0; }

// The case range holding r, or nullptr when r has no simple case mapping.
const ut::CaseRange* findCaseRange(char32_t r) {
  auto ranges = ut::kCaseRanges;
  auto it = std::upper_bound(ranges.begin(), ranges.end(), r,
                             [](char32_t v, const ut::CaseRange& range) { return v < range.lo; });
  if (it == ranges.begin() || r > std::prev(it)->hi) return nullptr;
  return &*std::prev(it);
}

char32_t mapCase(char32_t r, bool lower) {
  const ut::CaseRange* cr = findCaseRange(r);
  if (cr == nullptr) return r;
  std::int32_t delta = lower ? cr->lowerDelta : cr->upperDelta;
  // Capitals and small letters take turns in such a range, capitals at even offsets. With lo at
  // 0x100, 0x12F has offset 0x2F: setting the low bit keeps it for lowercase, clearing it gives
  // 0x12E for uppercase.
  if (delta == ut::kAlternatingCase) {
    char32_t offset = r - cr->lo;
    return cr->lo + (lower ? (offset | 1) : (offset & ~char32_t{1}));
  }
  return static_cast<char32_t>(static_cast<std::int64_t>(r) + delta);
}

// Go's unicode.SimpleFold: the next rune, cyclically, in r's simple case folding class.
char32_t simpleFold(char32_t r) {
  if (r > kMaxRune) return r;
  auto orbit = ut::kCaseOrbit;
  auto it = std::lower_bound(orbit.begin(), orbit.end(), r,
                             [](const ut::FoldPair& p, char32_t v) { return p.from < v; });
  // An entry in the orbit table overrides the case mappings. Without one the class is taken to be
  // a lower and upper pair, and a rune without case comes back as itself.
  if (it != orbit.end() && it->from == r) return it->to;
  char32_t l = ToLowerRune(r);
  if (l != r) return l;
  return ToUpperRune(r);
}

bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// strings.Map with a case mapping: every rune is mapped, and each invalid byte becomes U+FFFD.
template <class AsciiMap>
std::string mapRunes(std::string_view s, bool lower, AsciiMap asciiMap) {
  std::string out;
  out.reserve(s.size());
  if (isASCII(s)) {
    for (char c : s) out += asciiMap(c);
    return out;
  }
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      out += asciiMap(s[0]);
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    AppendRune(out, mapCase(d.rune, lower));
    s.remove_prefix(static_cast<std::size_t>(d.size));
  }
  return out;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  unsigned char b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  Accept accept;
  int n = sequenceLength(b0, accept);
  // Checked before any later byte is read, so a cut-off sequence cannot read past the view.
  if (n == 0 || s.size() < static_cast<std::size_t>(n)) return {kRuneError, 1};
  unsigned char b1 = static_cast<unsigned char>(s[1]);
  if (b1 < accept.lo || b1 > accept.hi) return {kRuneError, 1};
  if (n == 2) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b1 & 0x3F)), 2};
  unsigned char b2 = static_cast<unsigned char>(s[2]);
  if (!isContinuation(b2)) return {kRuneError, 1};
  if (n == 3) {
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F)), 3};
  }
  unsigned char b3 = static_cast<unsigned char>(s[3]);
  if (!isContinuation(b3)) return {kRuneError, 1};
  return {
      static_cast<char32_t>((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F)),
      4};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
    return;
  }
  // Replaced before the length is chosen, so 0x110000 is written as the three bytes of U+FFFD.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  char buf[4];
  std::size_t n;
  if (r < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (r >> 6));
    buf[1] = static_cast<char>(0x80 | (r & 0x3F));
    n = 2;
  } else if (r < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (r >> 12));
    buf[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (r & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (r >> 18));
    buf[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (r & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

bool ValidUTF8(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Skip ASCII eight bytes at a time.
    while (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      // A set high bit in any of the eight bytes marks a non-ASCII byte, whatever the byte order;
      // the code below then goes on byte by byte.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == n) break;
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.size == 1) return false;  // a multi-byte lead that decodes to one byte is invalid
    i += static_cast<std::size_t>(d.size);
  }
  return true;
}

// Code points up to 0xFF are answered by one table lookup, larger ones by a search in which a
// value outside the ranges gives false. The three predicates below work the same way.
bool IsSpace(char32_t r) {
  if (r <= kMaxLatin1) return latin1Has(r, ut::kSpaceBit);
  return inRanges(ut::kSpaceRanges, r);
}

bool IsLetter(char32_t r) {
  if (r <= kMaxLatin1) return latin1Has(r, ut::kLetterBit);
  return inRanges(ut::kLetterRanges, r);
}

bool IsDigit(char32_t r) {
  if (r <= kMaxLatin1) return latin1Has(r, ut::kDigitBit);
  return inRanges(ut::kDigitRanges, r);
}

bool IsPrint(char32_t r) {
  if (r <= kMaxLatin1) return latin1Has(r, ut::kPrintBit);
  return inRanges(ut::kPrintRanges, r);
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return mapCase(r, true);
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  return mapCase(r, false);
}

std::string_view TrimSpace(std::string_view s) {
  // Invalid bytes decode as U+FFFD, which is not space, so they end the trim as Go's does.
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(static_cast<std::size_t>(d.size));
  }
  // Looks at whole runes from the end: C2 A0 is a no-break space and goes, while a lone A0 decodes
  // as U+FFFD and stops the trim.
  while (!s.empty()) {
    DecodedRune d = decodeLastRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_suffix(static_cast<std::size_t>(d.size));
  }
  return s;
}

std::string ToLower(std::string_view s) {
  return mapRunes(s, true, [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; });
}

std::string ToUpper(std::string_view s) {
  return mapRunes(s, false, [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; });
}

std::string Join(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Separators go by position, so empty parts keep theirs: "a", "" and "b" with "," give "a,,b".
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  for (; i < a.size() && i < b.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Both strings have had only ASCII up to here, so i is a rune boundary in each and the slower
    // loop can start from it.
    if ((x | y) >= 0x80) break;
    if (x == y) continue;
    if (y < x) std::swap(x, y);
    // After the swap x is the smaller byte, so only it can be the capital. 0x40 and 0x60 also lie
    // 32 apart but fail the letter check.
    if (x >= 'A' && x <= 'Z' && y == x + ('a' - 'A')) continue;
    return false;
  }
  a.remove_prefix(i);
  b.remove_prefix(i);
  // Go compares rune by rune; invalid bytes are U+FFFD on both sides and so match each other.
  while (!a.empty()) {
    if (b.empty()) return false;
    DecodedRune da = DecodeRune(a);
    DecodedRune db = DecodeRune(b);
    a.remove_prefix(static_cast<std::size_t>(da.size));
    b.remove_prefix(static_cast<std::size_t>(db.size));
    char32_t sr = da.rune;
    char32_t tr = db.rune;
    if (sr == tr) continue;
    if (tr < sr) std::swap(sr, tr);
    if (tr < 0x80) {
      if (sr >= 'A' && sr <= 'Z' && tr == sr + ('a' - 'A')) continue;
      return false;
    }
    char32_t r = simpleFold(sr);
    while (r != sr && r < tr) r = simpleFold(r);
    if (r != tr) return false;
  }
  return b.empty();
}

}  // namespace norvex
