#include "norvex/base/encoding.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace norvex {
namespace {

constexpr std::string_view kBase64Std =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64URL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kHex = "0123456789abcdef";

constexpr uint8_t kInvalid = 0xFF;

using DecodeMap = std::array<uint8_t, 256>;

constexpr DecodeMap makeDecodeMap(std::string_view alphabet, bool foldCase) {
  DecodeMap map{};
  for (auto& v : map) v = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i) {
    auto c = static_cast<unsigned char>(alphabet[i]);
    map[c] = static_cast<uint8_t>(i);
    if (foldCase && c >= 'a' && c <= 'z') map[c - 'a' + 'A'] = static_cast<uint8_t>(i);
  }
  return map;
}

constexpr DecodeMap kBase64StdMap = makeDecodeMap(kBase64Std, false);
constexpr DecodeMap kBase64URLMap = makeDecodeMap(kBase64URL, false);
constexpr DecodeMap kBase32Map = makeDecodeMap(kBase32, true);
constexpr DecodeMap kBase58Map = makeDecodeMap(kBase58, false);
constexpr DecodeMap kHexMap = makeDecodeMap(kHex, true);

uint8_t lookup(const DecodeMap& map, char c) { return map[static_cast<unsigned char>(c)]; }

Error corruptInput(std::string_view kind, size_t offset) {
  std::string text = "illegal ";
  text += kind;
  text += " data at input byte ";
  text += std::to_string(offset);
  return NewError(std::move(text));
}

bool isNewline(char c) { return c == '\r' || c == '\n'; }

#if defined(__x86_64__)
#define NORVEX_AVX2 __attribute__((target("avx2")))

// The bytes of x from lo to hi; signed compares, so bytes of 0x80 and above fall in no range.
NORVEX_AVX2 inline __m256i bytesWithin(__m256i x, char lo, char hi) {
  return _mm256_and_si256(_mm256_cmpgt_epi8(x, _mm256_set1_epi8(static_cast<char>(lo - 1))),
                          _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(hi + 1)), x));
}

NORVEX_AVX2 inline __m256i offsetWhere(__m256i mask, int offset) {
  return _mm256_and_si256(mask, _mm256_set1_epi8(static_cast<char>(offset)));
}

// Decodes blocks of 32 alphabet characters into 24 bytes each and returns how many characters it
// took: it stops at the first block holding anything else (padding, a newline, a bad byte, the
// end), which the careful path then reads. Each block is stored 32 bytes wide, so dst needs 8
// bytes of room beyond the result. Large envelopes are megabytes of base64, and this runs at
// several times the speed of the table lookups.
NORVEX_AVX2 size_t decodeBase64Blocks(const unsigned char* src, size_t n, uint8_t* dst, char c62,
                                      char c63) {
  // The three bytes of each 4-digit group, most significant first, in the low 12 bytes of each
  // half; then the two halves' 12 bytes side by side.
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                         1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i halves = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  size_t i = 0;
  for (; n - i >= 32; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i upper = bytesWithin(x, 'A', 'Z'), lower = bytesWithin(x, 'a', 'z'),
                  digit = bytesWithin(x, '0', '9');
    const __m256i s62 = _mm256_cmpeq_epi8(x, _mm256_set1_epi8(c62));
    const __m256i s63 = _mm256_cmpeq_epi8(x, _mm256_set1_epi8(c63));
    const __m256i valid = _mm256_or_si256(_mm256_or_si256(upper, lower),
                                          _mm256_or_si256(digit, _mm256_or_si256(s62, s63)));
    if (_mm256_movemask_epi8(valid) != -1) break;
    __m256i offset = _mm256_or_si256(offsetWhere(upper, -'A'), offsetWhere(lower, 26 - 'a'));
    offset = _mm256_or_si256(offset, offsetWhere(digit, 52 - '0'));
    offset = _mm256_or_si256(offset, offsetWhere(s62, 62 - c62));
    offset = _mm256_or_si256(offset, offsetWhere(s63, 63 - c63));
    const __m256i digits = _mm256_add_epi8(x, offset);
    // Pairs of digits into 12-bit values, pairs of those into the 24 bits of each group.
    const __m256i pairs = _mm256_maddubs_epi16(digits, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, order), halves);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i / 4 * 3), packed);
  }
  return i;
}

// Encodes blocks of 24 bytes into 32 characters each while 28 bytes can be read, and returns how
// many bytes it took (a multiple of 3); the caller encodes the rest.
NORVEX_AVX2 size_t encodeBase64Blocks(const uint8_t* src, size_t n, char* dst, char c62, char c63) {
  // Each 32-bit lane gets the three bytes of one group, arranged so that two multiplies move
  // the four 6-bit digits into four bytes.
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0,
                                          2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Digits to characters: an offset by range, chosen through the digit less 51 (saturated),
  // with the upper-case range marked apart.
  const __m256i offsets = _mm256_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, static_cast<char>(c62 - 62), static_cast<char>(c63 - 63), 'A', 0, 0,
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, static_cast<char>(c62 - 62), static_cast<char>(c63 - 63), 'A', 0, 0);
  size_t i = 0;
  // Two 16-byte loads 12 bytes apart: the block is 24 bytes, the loads read 28.
  for (; n - i >= 28; i += 24) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 12));
    const __m256i in =
        _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
    const __m256i a = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)),
                                         _mm256_set1_epi32(0x04000040));
    const __m256i b = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)),
                                         _mm256_set1_epi32(0x01000010));
    const __m256i digits = _mm256_or_si256(a, b);
    __m256i range = _mm256_subs_epu8(digits, _mm256_set1_epi8(51));
    range = _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), digits),
                                                    _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(digits, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i / 3 * 4), chars);
  }
  return i;
}

// Asked once; the init call makes the answer valid even during static initialisation.
bool haveAVX2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have;
}

size_t encodeBase64Fast(const uint8_t* src, size_t n, char* dst, char c62, char c63) {
  return haveAVX2() ? encodeBase64Blocks(src, n, dst, c62, c63) : 0;
}

size_t decodeBase64Fast(const unsigned char* src, size_t n, uint8_t* dst, char c62, char c63) {
  return haveAVX2() ? decodeBase64Blocks(src, n, dst, c62, c63) : 0;
}
#undef NORVEX_AVX2
#else
size_t encodeBase64Fast(const uint8_t*, size_t, char*, char, char) { return 0; }
size_t decodeBase64Fast(const unsigned char*, size_t, uint8_t*, char, char) { return 0; }
#endif

// Every pair of base64 digits for each 12-bit value, so a 3-byte group takes two lookups.
using PairTable = std::array<char, 2 * 4096>;

constexpr PairTable makePairTable(std::string_view alphabet) {
  PairTable t{};
  for (size_t v = 0; v < 4096; ++v) {
    t[2 * v] = alphabet[v >> 6];
    t[2 * v + 1] = alphabet[v & 0x3F];
  }
  return t;
}

constexpr PairTable kBase64StdPairs = makePairTable(kBase64Std);
constexpr PairTable kBase64URLPairs = makePairTable(kBase64URL);

std::string encodeBase64(ByteView data, std::string_view alphabet, const PairTable& pairs,
                         bool pad) {
  const size_t full = data.size() / 3;
  const size_t rest = data.size() % 3;
  std::string out(full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '=');
  const size_t taken =
      encodeBase64Fast(data.data(), data.size(), out.data(), alphabet[62], alphabet[63]);
  const uint8_t* in = data.data() + taken;
  char* o = out.data() + taken / 3 * 4;
  for (size_t i = taken / 3; i < full; ++i, in += 3, o += 4) {
    const uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    std::memcpy(o, &pairs[2 * (v >> 12)], 2);
    std::memcpy(o + 2, &pairs[2 * (v & 0xFFF)], 2);
  }
  if (rest > 0) {
    uint32_t v = uint32_t{in[0]} << 16;
    if (rest == 2) v |= uint32_t{in[1]} << 8;
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 0x3F];
    if (rest == 2) o[2] = alphabet[(v >> 6) & 0x3F];
  }
  return out;
}

// Follows Go's decoder group by group, so that a malformed text fails at the very offset Go
// names: a run of four alphabet characters is the common case and takes the short way; anything
// else goes through the careful path, which handles newlines, padding and the end of input.
Result<Bytes> decodeBase64(std::string_view text, std::string_view alphabet, const DecodeMap& map,
                           bool padded) {
  // Written through a pointer into room for the longest result and the block decoder's last
  // store, trimmed at the end.
  Bytes out(text.size() / 4 * 3 + 8);
  uint8_t* o = out.data();
  auto done = [&]() -> Result<Bytes> {
    out.resize(static_cast<size_t>(o - out.data()));
    return std::move(out);
  };
  const size_t n = text.size();
  size_t si = 0;
  auto skipNewlines = [&] {
    while (si < n && isNewline(text[si])) ++si;
  };
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  while (si < n) {
    const size_t taken = decodeBase64Fast(src + si, n - si, o, alphabet[62], alphabet[63]);
    si += taken;
    o += taken / 4 * 3;
    if (n - si >= 4) {
      const uint8_t a = map[src[si]], b = map[src[si + 1]], c = map[src[si + 2]],
                    d = map[src[si + 3]];
      // Valid digits are below 64, so the OR is all ones only when one of them is invalid.
      if ((a | b | c | d) != kInvalid) {
        const uint32_t v = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
        o[0] = static_cast<uint8_t>(v >> 16);
        o[1] = static_cast<uint8_t>(v >> 8);
        o[2] = static_cast<uint8_t>(v);
        o += 3;
        si += 4;
        continue;
      }
    }
    uint8_t digits[4] = {0, 0, 0, 0};
    size_t count = 4;
    for (size_t j = 0; j < 4;) {
      if (si == n) {
        if (j == 0) return done();
        if (j == 1 || padded) return Fail(corruptInput("base64", si - j));
        count = j;
        break;
      }
      const char in = text[si++];
      const uint8_t v = lookup(map, in);
      if (v != kInvalid) {
        digits[j++] = v;
        continue;
      }
      if (isNewline(in)) continue;
      if (!padded || in != '=' || j < 2) return Fail(corruptInput("base64", si - 1));
      if (j == 2) {
        // A group of two digits needs "==": the first is read, the second must follow.
        skipNewlines();
        if (si == n) return Fail(corruptInput("base64", n));
        if (text[si] != '=') return Fail(corruptInput("base64", si - 1));
        ++si;
      }
      skipNewlines();
      if (si < n) return Fail(corruptInput("base64", si));
      count = j;
      break;
    }
    const uint32_t v = uint32_t{digits[0]} << 18 | uint32_t{digits[1]} << 12 |
                       uint32_t{digits[2]} << 6 | digits[3];
    for (size_t k = 0; k + 1 < count; ++k) *o++ = static_cast<uint8_t>(v >> (16 - 8 * k));
  }
  return done();
}

// Go's %q for one byte, enough to name a bad character in an error.
std::string quoteByte(unsigned char c) {
  std::string out = "'";
  if (c == '\'' || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c >= 0x20 && c < 0x7F) {
    out += static_cast<char>(c);
  } else {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  out += '\'';
  return out;
}

// Go's %#U of a byte taken as a rune: "U+0067 'g'", the character shown only when printable.
std::string goUnicode(unsigned char c) {
  static constexpr std::string_view kUpperHex = "0123456789ABCDEF";
  std::string out = "U+00";
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 0xF];
  // strconv.IsPrint over Latin-1: printable ASCII and U+00A1..U+00FF except the soft hyphen.
  const bool printable = (c >= 0x20 && c <= 0x7E) || (c >= 0xA1 && c != 0xAD);
  if (printable) {
    out += " '";
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    out += '\'';
  }
  return out;
}

}  // namespace

std::string Base64StdEncode(ByteView data) {
  return encodeBase64(data, kBase64Std, kBase64StdPairs, true);
}

Result<Bytes> Base64StdDecode(std::string_view text) {
  return decodeBase64(text, kBase64Std, kBase64StdMap, true);
}

std::string Base64URLEncode(ByteView data) {
  return encodeBase64(data, kBase64URL, kBase64URLPairs, false);
}

Result<Bytes> Base64URLDecode(std::string_view text) {
  return decodeBase64(text, kBase64URL, kBase64URLMap, false);
}

std::string Base32Encode(ByteView data) {
  const size_t full = data.size() / 5;
  const size_t rest = data.size() % 5;
  std::string out(full * 8 + (rest * 8 + 4) / 5, '\0');
  const uint8_t* in = data.data();
  char* o = out.data();
  for (size_t i = 0; i < full; ++i, in += 5, o += 8) {
    const uint64_t v = uint64_t{in[0]} << 32 | uint64_t{in[1]} << 24 | uint64_t{in[2]} << 16 |
                       uint64_t{in[3]} << 8 | in[4];
    for (int k = 0; k < 8; ++k) o[k] = kBase32[(v >> (35 - 5 * k)) & 0x1F];
  }
  if (rest > 0) {
    uint64_t v = 0;
    for (size_t k = 0; k < rest; ++k) v |= uint64_t{in[k]} << (32 - 8 * k);
    const size_t chars = (rest * 8 + 4) / 5;
    for (size_t k = 0; k < chars; ++k) o[k] = kBase32[(v >> (35 - 5 * k)) & 0x1F];
  }
  return out;
}

Result<Bytes> Base32Decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() * 5 / 8 + 1);
  uint32_t acc = 0;
  int bits = 0;
  size_t count = 0;  // characters seen, newlines not counted
  for (char c : text) {
    if (isNewline(c)) continue;
    const uint8_t v = lookup(kBase32Map, c);
    if (v == kInvalid) return Fail(corruptInput("base32", count));
    acc = ((acc << 5) | v) & 0xFFF;
    bits += 5;
    ++count;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // 1, 3 or 6 characters in the last group of eight hold no whole byte beyond the previous one.
  const size_t tail = count % 8;
  if (tail == 1 || tail == 3 || tail == 6) return Fail(corruptInput("base32", count - tail));
  return out;
}

// Base58 is positional arithmetic on the whole number. Working in limbs of 58^5 (encoding) and
// 2^32 (decoding) keeps the quadratic cost a few times lower than digit by digit.
std::string Base58Encode(ByteView data) {
  constexpr uint32_t kLimb = 58u * 58 * 58 * 58 * 58;
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  std::vector<uint32_t> limbs;  // least significant first
  limbs.reserve((data.size() - zeros) * 138 / 500 + 1);
  for (size_t i = zeros; i < data.size(); ++i) {
    uint64_t carry = data[i];
    for (uint32_t& limb : limbs) {
      const uint64_t v = uint64_t{limb} * 256 + carry;
      limb = static_cast<uint32_t>(v % kLimb);
      carry = v / kLimb;
    }
    if (carry > 0) limbs.push_back(static_cast<uint32_t>(carry));
  }
  std::string out(zeros, '1');
  out.reserve(zeros + limbs.size() * 5);
  for (size_t i = limbs.size(); i-- > 0;) {
    char digits[5];
    uint32_t limb = limbs[i];
    for (int k = 4; k >= 0; --k) {
      digits[k] = kBase58[limb % 58];
      limb /= 58;
    }
    int first = 0;
    if (i + 1 == limbs.size()) {
      while (first < 4 && digits[first] == '1') ++first;
    }
    out.append(digits + first, digits + 5);
  }
  return out;
}

Result<Bytes> Base58Decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<uint32_t> limbs;  // least significant first
  limbs.reserve((text.size() - ones) * 733 / 4000 + 1);
  for (size_t i = ones; i < text.size(); ++i) {
    const uint8_t v = lookup(kBase58Map, text[i]);
    if (v == kInvalid) {
      return Fail(NewError("illegal base58 character " +
                           quoteByte(static_cast<unsigned char>(text[i])) + " at input byte " +
                           std::to_string(i)));
    }
    uint64_t carry = v;
    for (uint32_t& limb : limbs) {
      const uint64_t x = uint64_t{limb} * 58 + carry;
      limb = static_cast<uint32_t>(x);
      carry = x >> 32;
    }
    if (carry > 0) limbs.push_back(static_cast<uint32_t>(carry));
  }
  Bytes out(ones, 0);
  out.reserve(ones + limbs.size() * 4);
  for (size_t i = limbs.size(); i-- > 0;) {
    int shift = 24;
    if (i + 1 == limbs.size()) {
      while (shift > 0 && (limbs[i] >> shift) == 0) shift -= 8;
    }
    for (; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(limbs[i] >> shift));
  }
  return out;
}

std::string HexEncode(ByteView data) {
  // Both digits of a byte at once: about twice as fast as nibble by nibble.
  static constexpr auto kPairs = [] {
    std::array<char, 512> pairs{};
    for (size_t b = 0; b < 256; ++b) {
      pairs[2 * b] = kHex[b >> 4];
      pairs[2 * b + 1] = kHex[b & 0xF];
    }
    return pairs;
  }();
  std::string out(data.size() * 2, '\0');
  char* o = out.data();
  for (uint8_t b : data) {
    std::memcpy(o, &kPairs[2 * size_t{b}], 2);
    o += 2;
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  auto invalidByte = [](char c) {
    return Fail(
        NewError("encoding/hex: invalid byte: " + goUnicode(static_cast<unsigned char>(c))));
  };
  Bytes out;
  out.reserve(text.size() / 2);
  size_t i = 1;
  for (; i < text.size(); i += 2) {
    const uint8_t hi = lookup(kHexMap, text[i - 1]);
    const uint8_t lo = lookup(kHexMap, text[i]);
    if (hi == kInvalid) return invalidByte(text[i - 1]);
    if (lo == kInvalid) return invalidByte(text[i]);
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (text.size() % 2 == 1) {
    // Like Go, a bad final digit is the earlier fault and is reported before the odd length.
    if (lookup(kHexMap, text.back()) == kInvalid) return invalidByte(text.back());
    return Fail(NewError("encoding/hex: odd length hex string"));
  }
  return out;
}

}  // namespace norvex
