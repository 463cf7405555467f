#include "norvex/base/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <system_error>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "norvex/base/encoding.h"
#include "norvex/base/text.h"

namespace norvex {

using Json = nlohmann::ordered_json;

namespace {

// Go's limit on nesting while scanning.
constexpr size_t kMaxDepth = 10000;

constexpr char kHexDigits[] = "0123456789abcdef";

bool isJSONSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }
int hexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's quoteChar: a byte as the scanner's errors show it.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHexDigits[c >> 4];
        s += kHexDigits[c & 0xF];
      } else if (IsPrint(c)) {
        AppendRune(s, c);
      } else {
        s += "\\u00";
        s += kHexDigits[c >> 4];
        s += kHexDigits[c & 0xF];
      }
  }
  s += '\'';
  return s;
}

// Checks the text as Go's scanner does before decoding, for Go's error texts, and notes whether
// strings hold anything nlohmann refuses but Go replaces: invalid UTF-8, unpaired surrogates.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  std::optional<Error> Run();
  bool NeedsRepair() const { return needsRepair_; }

 private:
  enum class Frame : uint8_t { kObjectKey, kObjectValue, kArrayValue };

  // Go ends the input with one space to settle a pending number or literal; past it, the
  // input has run out.
  int at(size_t i) const {
    if (i < s_.size()) return static_cast<unsigned char>(s_[i]);
    return i == s_.size() ? ' ' : -1;
  }
  void skipSpace() {
    while (isJSONSpace(at(i_))) ++i_;
  }
  static Error unexpectedEnd() { return NewError("unexpected end of JSON input"); }
  static Error invalid(int c, std::string_view context) {
    if (c < 0) return unexpectedEnd();
    std::string text = "invalid character " + quoteChar(static_cast<unsigned char>(c)) + " ";
    text += context;
    return NewError(std::move(text));
  }

  std::optional<Error> push(Frame f, int c) {
    stack_.push_back(f);
    if (stack_.size() > kMaxDepth) return invalid(c, "exceeded max depth");
    return std::nullopt;
  }
  std::optional<Error> string();
  std::optional<Error> number();
  std::optional<Error> literal(std::string_view word);

  std::string_view s_;
  size_t i_ = 0;
  std::vector<Frame> stack_;
  bool needsRepair_ = false;
};

std::optional<Error> Scanner::Run() {
  enum class State { kValue, kValueOrEnd, kKeyOrEnd, kKey, kColon, kAfterValue };
  State state = State::kValue;
  for (;;) {
    switch (state) {
      case State::kValue:
      case State::kValueOrEnd: {
        skipSpace();
        int c = at(i_);
        if (c < 0) return unexpectedEnd();
        if (state == State::kValueOrEnd && c == ']') {
          stack_.pop_back();
          ++i_;
          state = State::kAfterValue;
          break;
        }
        std::optional<Error> err;
        if (c == '{') {
          err = push(Frame::kObjectKey, c);
          ++i_;
          state = State::kKeyOrEnd;
        } else if (c == '[') {
          err = push(Frame::kArrayValue, c);
          ++i_;
          state = State::kValueOrEnd;
        } else if (c == '"') {
          err = string();
          state = State::kAfterValue;
        } else if (c == '-' || isDigit(c)) {
          err = number();
          state = State::kAfterValue;
        } else if (c == 't') {
          err = literal("true");
          state = State::kAfterValue;
        } else if (c == 'f') {
          err = literal("false");
          state = State::kAfterValue;
        } else if (c == 'n') {
          err = literal("null");
          state = State::kAfterValue;
        } else {
          return invalid(c, "looking for beginning of value");
        }
        if (err) return err;
        break;
      }
      case State::kKeyOrEnd:
      case State::kKey: {
        skipSpace();
        int c = at(i_);
        if (state == State::kKeyOrEnd && c == '}') {
          stack_.pop_back();
          ++i_;
          state = State::kAfterValue;
          break;
        }
        if (c != '"') return invalid(c, "looking for beginning of object key string");
        if (auto err = string()) return err;
        state = State::kColon;
        break;
      }
      case State::kColon: {
        skipSpace();
        int c = at(i_);
        if (c != ':') return invalid(c, "after object key");
        ++i_;
        stack_.back() = Frame::kObjectValue;
        state = State::kValue;
        break;
      }
      case State::kAfterValue: {
        if (stack_.empty()) {
          for (; i_ < s_.size(); ++i_) {
            int c = at(i_);
            if (!isJSONSpace(c)) return invalid(c, "after top-level value");
          }
          return std::nullopt;
        }
        skipSpace();
        int c = at(i_);
        if (stack_.back() == Frame::kObjectValue) {
          if (c == ',') {
            stack_.back() = Frame::kObjectKey;
            ++i_;
            state = State::kKey;
          } else if (c == '}') {
            stack_.pop_back();
            ++i_;
          } else {
            return invalid(c, "after object key:value pair");
          }
        } else {
          if (c == ',') {
            ++i_;
            state = State::kValue;
          } else if (c == ']') {
            stack_.pop_back();
            ++i_;
          } else {
            return invalid(c, "after array element");
          }
        }
        break;
      }
    }
  }
}

std::optional<Error> Scanner::string() {
  ++i_;  // the opening quote
  bool lowExpected = false;
  for (;;) {
    // Plain bytes in bulk: they are most of any long string.
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c < 0x80) {
        if (c < 0x20 || c == '"' || c == '\\') break;
        ++i_;
        continue;
      }
      DecodedRune d = DecodeRune(s_.substr(i_));
      if (d.rune == kRuneError && d.size == 1) needsRepair_ = true;
      i_ += d.size;
    }
    if (i_ >= s_.size()) return unexpectedEnd();
    int c = at(i_);
    if (c == '"') {
      ++i_;
      return std::nullopt;
    }
    if (c != '\\') return invalid(c, "in string literal");
    ++i_;
    c = at(i_);
    if (c == 'u') {
      ++i_;
      int value = 0;
      for (int k = 0; k < 4; ++k, ++i_) {
        int h = hexValue(at(i_));
        if (h < 0) return invalid(at(i_), "in \\u hexadecimal character escape");
        value = value * 16 + h;
      }
      bool high = value >= 0xD800 && value < 0xDC00;
      bool low = value >= 0xDC00 && value < 0xE000;
      if (low && !lowExpected) needsRepair_ = true;
      lowExpected = false;
      if (high) {
        // Paired only when the very next escape is a low surrogate.
        std::string_view next = s_.substr(i_, 6);
        int pair = -1;
        if (next.size() == 6 && next[0] == '\\' && next[1] == 'u') {
          pair = 0;
          for (int k = 2; k < 6 && pair >= 0; ++k) {
            int h = hexValue(static_cast<unsigned char>(next[k]));
            pair = h < 0 ? -1 : pair * 16 + h;
          }
        }
        if (pair >= 0xDC00 && pair < 0xE000) {
          lowExpected = true;
        } else {
          needsRepair_ = true;
        }
      }
      continue;
    }
    lowExpected = false;
    switch (c) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++i_;
        break;
      default:
        return invalid(c, "in string escape code");
    }
  }
}

std::optional<Error> Scanner::number() {
  if (at(i_) == '-') {
    ++i_;
    if (!isDigit(at(i_))) return invalid(at(i_), "in numeric literal");
  }
  if (at(i_) == '0') {
    ++i_;
  } else {
    while (isDigit(at(i_))) ++i_;
  }
  if (at(i_) == '.') {
    ++i_;
    if (!isDigit(at(i_))) return invalid(at(i_), "after decimal point in numeric literal");
    while (isDigit(at(i_))) ++i_;
  }
  if (at(i_) == 'e' || at(i_) == 'E') {
    ++i_;
    if (at(i_) == '+' || at(i_) == '-') ++i_;
    if (!isDigit(at(i_))) return invalid(at(i_), "in exponent of numeric literal");
    while (isDigit(at(i_))) ++i_;
  }
  return std::nullopt;
}

std::optional<Error> Scanner::literal(std::string_view word) {
  ++i_;
  for (size_t k = 1; k < word.size(); ++k, ++i_) {
    if (at(i_) != word[k]) {
      std::string context = "in literal ";
      context += word;
      context += " (expecting '";
      context += word[k];
      context += "')";
      return invalid(at(i_), context);
    }
  }
  return std::nullopt;
}

// Rewrites what Go's unquoting replaces with U+FFFD, so nlohmann accepts it: each byte of
// invalid UTF-8, and each \u escape of a surrogate that is not half of a pair. Only scanned
// text comes here, so every non-ASCII byte and backslash sits inside a string.
std::string repair(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  auto escapeAt = [&](size_t i) -> int {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    int v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) v = v * 16 + hexValue(static_cast<unsigned char>(s[k]));
    return v;
  };
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      int v = escapeAt(i);
      if (v < 0) {  // a two-character escape
        out.append(s.substr(i, 2));
        i += 2;
      } else if (v >= 0xD800 && v < 0xDC00 && escapeAt(i + 6) >= 0xDC00 &&
                 escapeAt(i + 6) < 0xE000) {
        out.append(s.substr(i, 12));
        i += 12;
      } else if (v >= 0xD800 && v < 0xE000) {
        out += "\\ufffd";
        i += 6;
      } else {
        out.append(s.substr(i, 6));
        i += 6;
      }
    } else if (c >= 0x80) {
      DecodedRune d = DecodeRune(s.substr(i));
      if (d.rune == kRuneError && d.size == 1) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s.substr(i, d.size));
      }
      i += d.size;
    } else {
      out += static_cast<char>(c);
      ++i;
    }
  }
  return out;
}

// Builds the tree from nlohmann's events; unlike nlohmann's own builder it moves a repeated key
// to its last place, so document order survives for readers.
class TreeBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  // Only a literal with a minus sign arrives here, so a zero was "-0". Go reads it as the float
  // -0 and writes it back so; kept as the integer 0, a -0 that went out as text came back as 0
  // and the canonical text of a parsed canonical text changed.
  bool number_integer(number_integer_t v) { return put(v == 0 ? Json(-0.0) : Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (!put(Json::object())) return false;
    stack_.push_back(last_);
    return true;
  }
  bool key(string_t& k) {
    Json::object_t& object = *stack_.back()->get_ptr<Json::object_t*>();
    object.erase(k);
    pending_ = &object[std::move(k)];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!put(Json::array())) return false;
    stack_.push_back(last_);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& e) {
    // The scanner has passed the text, so what is left is a number float64 cannot hold,
    // which Go's decoding into `any` reports like this.
    error_ = e.id == 406
                 ? "json: cannot unmarshal number " + token + " into Go value of type float64"
                 : std::string("json: ") + e.what();
    return false;
  }

  Json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  bool put(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      last_ = &root_;
    } else if (stack_.back()->is_array()) {
      stack_.back()->get_ptr<Json::array_t*>()->push_back(std::move(v));
      last_ = &stack_.back()->get_ptr<Json::array_t*>()->back();
    } else {
      *pending_ = std::move(v);
      last_ = pending_;
    }
    return true;
  }

  Json root_;
  std::vector<Json*> stack_;
  Json* pending_ = nullptr;
  Json* last_ = nullptr;
  std::string error_;
};

// Go's float64 text in JSON: shortest digits that read back the same, in plain notation for
// 1e-6 <= |f| < 1e21 and exponent notation otherwise, with "e-07" cut to "e-7".
void appendFloat(std::string& out, double f) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out += sci[n - 1];
    } else {
      out.append(sci);
    }
    return;
  }
  // Lay the shortest digits out in plain notation: d.ddde±x → digits and exponent.
  size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  size_t e = sci.find('e');
  std::string digits;
  for (size_t k = pos; k < e; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  size_t intDigits = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intDigits) {
    out += digits;
    out.append(intDigits - digits.size(), '0');
  } else {
    out.append(digits, 0, intDigits);
    out += '.';
    out.append(digits, intDigits);
  }
}

// How each byte enters a string's text: 0 as itself, 1 escaped, 2 starts a multi-byte rune.
constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80) {
      t[c] = 2;
    } else if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      t[c] = 1;
    }
  }
  return t;
}();

// Whether any of the kScanWidth bytes at p is one that appendString must look at: a control
// character, '"', '\\', '<', '>', '&', or the start or middle of a multi-byte rune. Long runs of
// plain text (base64 above all) are then skipped a block at a time.
#if defined(__SSE2__)
constexpr ptrdiff_t kScanWidth = 16;

inline bool needsEscapeScan(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // A signed compare: bytes of 0x80 and above are negative, so one test takes control
  // characters and every byte of a multi-byte rune.
  __m128i hit = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  for (char c : {'"', '\\', '<', '>', '&'}) {
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
  }
  return _mm_movemask_epi8(hit) != 0;
}
#else
constexpr ptrdiff_t kScanWidth = 8;

// The bit tricks answer "is there any such byte" exactly, which is all the caller asks.
inline bool needsEscapeScan(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  auto hasZero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const uint64_t below20 = (w - kOnes * 0x20) & ~w & kHigh;
  return ((w & kHigh) | below20 | hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\')) |
          hasZero(w ^ (kOnes * '<')) | hasZero(w ^ (kOnes * '>')) | hasZero(w ^ (kOnes * '&'))) !=
         0;
}
#endif

#if defined(__x86_64__)
// The same test 32 bytes at a time where the processor has AVX2: a megabyte of base64 in a
// record is then little more than a copy.
__attribute__((target("avx2"))) const char* skipPlainWide(const char* p, const char* end) {
  const __m256i space = _mm256_set1_epi8(0x20);
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\');
  const __m256i less = _mm256_set1_epi8('<'), greater = _mm256_set1_epi8('>');
  const __m256i amp = _mm256_set1_epi8('&');
  for (; end - p >= 32; p += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i hit = _mm256_cmpgt_epi8(space, v);
    hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, quote));
    hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, backslash));
    hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, less));
    hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, greater));
    hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, amp));
    if (_mm256_movemask_epi8(hit) != 0) break;
  }
  return p;
}
#endif

// Past the plain bytes from p on, a block at a time; what is left for the byte-wise loop is
// shorter than a block or holds a byte that needs a look.
inline const char* skipPlain(const char* p, const char* end) {
#if defined(__x86_64__)
  static const bool wide = [] {
    __builtin_cpu_init();  // valid even during static initialisation
    return __builtin_cpu_supports("avx2") != 0;
  }();
  if (wide) p = skipPlainWide(p, end);
#endif
  while (end - p >= kScanWidth && !needsEscapeScan(p)) p += kScanWidth;
  return p;
}

// The length of a well-formed two- to four-byte rune at p that is written as itself, or 0 when
// the rune needs a closer look (invalid, U+2028, U+2029). Most text takes this path, so it
// avoids a call per rune.
inline size_t plainRuneSize(const char* p, const char* end) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(p[i]); };
  auto cont = [&](size_t i) { return (at(i) & 0xC0) == 0x80; };
  const size_t left = static_cast<size_t>(end - p);
  const unsigned char c = at(0);
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if ((c == 0xE0 && at(1) < 0xA0) || (c == 0xED && at(1) >= 0xA0))
      return 0;  // overlong, surrogate
    if (c == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) return 0;  // U+2028/9
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if ((c == 0xF0 && at(1) < 0x90) || (c == 0xF4 && at(1) >= 0x90))
      return 0;  // overlong, > U+10FFFF
    return 4;
  }
  return 0;
}

void appendString(std::string& out, std::string_view s) {
  // Headroom for escapes and what follows the string, so a large string is not copied again
  // by the next few bytes appended after it.
  out.reserve(out.size() + s.size() + s.size() / 16 + 64);
  out += '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;
  auto flush = [&] { out.append(run, static_cast<size_t>(p - run)); };
  // Eight plain bytes in a row suggest a long run (base64 above all), which is then skipped a
  // block at a time; mixed-script text rarely gets there and pays nothing for it.
  size_t plainRun = 0;
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    uint8_t kind = kByteClass[c];
    if (kind == 0) {
      ++p;
      if (++plainRun == 8) {
        p = skipPlain(p, end);
        plainRun = 0;
      }
      continue;
    }
    plainRun = 0;
    if (kind == 2) {
      if (size_t n = plainRuneSize(p, end)) {
        p += n;
        continue;
      }
      DecodedRune d = DecodeRune(std::string_view(p, static_cast<size_t>(end - p)));
      if (d.rune != 0x2028 && d.rune != 0x2029 && !(d.rune == kRuneError && d.size == 1)) {
        p += d.size;
        continue;
      }
      flush();
      out += d.rune == 0x2028 ? "\\u2028" : d.rune == 0x2029 ? "\\u2029" : "\\ufffd";
      p += d.size;
      run = p;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0xF];
    }
    ++p;
    run = p;
  }
  flush();
  out += '"';
}

template <class T>
void appendInteger(std::string& out, T v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(end - buf));
}

// Writes without recursion, so the deepest tree Go accepts is safe on any stack.
class Writer {
 public:
  explicit Writer(bool indent) : indent_(indent) {}

  std::optional<Error> Write(const Json& root) {
    struct Frame {
      const Json* container;
      size_t next;
    };
    std::vector<Frame> stack;
    const Json* v = &root;
    for (;;) {
      if (v->is_array() && !v->empty()) {
        out_ += '[';
        stack.push_back({v, 0});
      } else if (v->is_object() && !v->empty()) {
        out_ += '{';
        stack.push_back({v, 0});
      } else if (auto err = leaf(*v)) {
        return err;
      }
      // Step to the next value, closing the containers that are done.
      for (;;) {
        if (stack.empty()) return std::nullopt;
        Frame& f = stack.back();
        if (f.next == f.container->size()) {
          newline(stack.size() - 1);
          out_ += f.container->is_array() ? ']' : '}';
          stack.pop_back();
          continue;
        }
        if (f.next > 0) out_ += ',';
        newline(stack.size());
        if (f.container->is_array()) {
          v = &(*f.container->get_ptr<const Json::array_t*>())[f.next];
        } else {
          const auto& member = *(f.container->get_ptr<const Json::object_t*>()->begin() +
                                 static_cast<std::ptrdiff_t>(f.next));
          appendString(out_, member.first);
          out_ += indent_ ? ": " : ":";
          v = &member.second;
        }
        ++f.next;
        break;
      }
    }
  }

  std::string& out() { return out_; }

 private:
  std::optional<Error> leaf(const Json& v) {
    switch (v.type()) {
      case Json::value_t::null:
        out_ += "null";
        return std::nullopt;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return std::nullopt;
      case Json::value_t::number_integer:
        appendInteger(out_, v.get<int64_t>());
        return std::nullopt;
      case Json::value_t::number_unsigned:
        appendInteger(out_, v.get<uint64_t>());
        return std::nullopt;
      case Json::value_t::number_float: {
        double f = v.get<double>();
        if (std::isnan(f)) return NewError("json: unsupported value: NaN");
        if (std::isinf(f)) {
          return NewError(f > 0 ? "json: unsupported value: +Inf"
                                : "json: unsupported value: -Inf");
        }
        appendFloat(out_, f);
        return std::nullopt;
      }
      case Json::value_t::string:
        appendString(out_, v.get_ref<const std::string&>());
        return std::nullopt;
      case Json::value_t::array:
        out_ += "[]";
        return std::nullopt;
      case Json::value_t::object:
        out_ += "{}";
        return std::nullopt;
      case Json::value_t::binary:
        return NewError("json: unsupported value: binary data");
      case Json::value_t::discarded:
        break;
    }
    return NewError("json: unsupported value: discarded");
  }

  void newline(size_t depth) {
    if (!indent_) return;
    out_ += '\n';
    out_.append(2 * depth, ' ');
  }

  bool indent_;
  std::string out_;
};

Result<std::string> write(const Json& j, bool indent) {
  try {
    Writer w(indent);
    if (auto err = w.Write(j)) return Fail(*err);
    return std::move(w.out());
  } catch (const std::exception& e) {
    return Fail(Errorf("json: %s", e.what()));
  }
}

// Go's text for a number that does not fit an integer field. Go quotes the literal; the tree
// keeps only the value, which reads the same for every literal written the way Go writes it.
std::string numberText(const Json& v) {
  std::string s = "number ";
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    appendInteger(s, v.get<int64_t>());
  } else if (v.is_number_unsigned()) {
    appendInteger(s, v.get<uint64_t>());
  } else {
    appendFloat(s, v.get<double>());
  }
  return s;
}

struct Handoff {
  const json_detail::Place* place = nullptr;
  bool probing = false;
  std::string probedName;
};
thread_local Handoff tlsHandoff;

}  // namespace

Result<Json> ParseJSON(std::string_view text) {
  try {
    Scanner scanner(text);
    if (auto err = scanner.Run()) return Fail(*err);
    std::string repaired;
    if (scanner.NeedsRepair()) {
      repaired = repair(text);
      text = repaired;
    }
    TreeBuilder builder;
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
      return Fail(NewError(builder.error()));
    }
    return std::move(builder.root());
  } catch (const std::exception& e) {
    return Fail(Errorf("json: %s", e.what()));
  }
}

Result<std::string> CanonicalJSON(const Json& j) { return write(j, false); }

void AppendJSONString(std::string& out, std::string_view s) { appendString(out, s); }

Result<std::string> IndentJSON(const Json& j) { return write(j, true); }

void SetOptional(Json& j, std::string_view key, std::string_view value) {
  if (!value.empty()) j[std::string(key)] = std::string(value);
}

namespace json_detail {

std::string Place::Path() const {
  if (parentPath.empty()) return std::string(key);
  std::string p(parentPath);
  p += '.';
  p += key;
  return p;
}

Error TypeError(std::string_view value, std::string_view goType, const Place& at) {
  std::string text = "json: cannot unmarshal ";
  text += value;
  if (at.InField()) {
    text += " into Go struct field ";
    text += at.structName;
    text += '.';
    text += at.Path();
  } else {
    text += " into Go value";
  }
  text += " of type ";
  text += goType;
  return NewError(std::move(text));
}

std::string_view KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

NestedScope::NestedScope(const Place& at) : previous_(tlsHandoff.place) { tlsHandoff.place = &at; }
NestedScope::~NestedScope() { tlsHandoff.place = previous_; }

NameProbe::NameProbe() {
  tlsHandoff.probing = true;
  tlsHandoff.probedName.clear();
}
NameProbe::~NameProbe() { tlsHandoff.probing = false; }
std::string NameProbe::Name() const { return tlsHandoff.probedName; }

std::optional<Error> Decode(const Json& v, std::string& out, const Place& at) {
  if (v.is_string()) {
    out = v.get_ref<const std::string&>();
  } else if (!v.is_null()) {
    return TypeError(KindName(v), "string", at);
  }
  return std::nullopt;
}

std::optional<Error> Decode(const Json& v, bool& out, const Place& at) {
  if (v.is_boolean()) {
    out = v.get<bool>();
  } else if (!v.is_null()) {
    return TypeError(KindName(v), "bool", at);
  }
  return std::nullopt;
}

std::optional<Error> Decode(const Json& v, double& out, const Place& at) {
  if (v.is_number()) {
    out = v.get<double>();
  } else if (!v.is_null()) {
    return TypeError(KindName(v), "float64", at);
  }
  return std::nullopt;
}

std::optional<Error> Decode(const Json& v, Json& out, const Place&) {
  out = v;
  return std::nullopt;
}

std::optional<Error> Decode(const Json& v, std::vector<uint8_t>& out, const Place& at) {
  if (v.is_null()) {
    out.clear();
  } else if (v.is_string()) {
    Result<std::vector<uint8_t>> bytes = Base64StdDecode(v.get_ref<const std::string&>());
    if (!bytes) return bytes.error();
    out = std::move(*bytes);
  } else if (v.is_array()) {
    // Go decodes a []byte from an array of numbers too, element by element.
    out.resize(v.size());
    std::optional<Error> first;
    for (size_t i = 0; i < v.size(); ++i) {
      uint64_t n = out[i];
      auto err = DecodeUnsigned(v[i], 0xFF, "uint8", at, n);
      if (!err) out[i] = static_cast<uint8_t>(n);
      if (err && !first) first = std::move(err);
    }
    return first;
  } else {
    return TypeError(KindName(v), "[]uint8", at);
  }
  return std::nullopt;
}

std::optional<Error> DecodeSigned(const Json& v, int64_t lo, int64_t hi, std::string_view goType,
                                  const Place& at, int64_t& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number()) return TypeError(KindName(v), goType, at);
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(hi)) return TypeError(numberText(v), goType, at);
    out = static_cast<int64_t>(n);
  } else if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < lo || n > hi) return TypeError(numberText(v), goType, at);
    out = n;
  } else if (v.get<double>() == 0 && std::signbit(v.get<double>())) {
    out = 0;  // "-0", which Go reads into an integer
  } else {
    return TypeError(numberText(v), goType, at);
  }
  return std::nullopt;
}

std::optional<Error> DecodeUnsigned(const Json& v, uint64_t hi, std::string_view goType,
                                    const Place& at, uint64_t& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number()) return TypeError(KindName(v), goType, at);
  if (!v.is_number_unsigned()) return TypeError(numberText(v), goType, at);
  uint64_t n = v.get<uint64_t>();
  if (n > hi) return TypeError(numberText(v), goType, at);
  out = n;
  return std::nullopt;
}

}  // namespace json_detail

JSONObjectReader::JSONObjectReader(const Json& j, std::string_view typeName) {
  if (tlsHandoff.probing) {
    tlsHandoff.probedName = typeName;
    return;
  }
  const json_detail::Place* outer = tlsHandoff.place;
  tlsHandoff.place = nullptr;
  // Go names the struct without its package, the type with it.
  size_t dot = typeName.rfind('.');
  structName_ = dot == std::string_view::npos ? typeName : typeName.substr(dot + 1);
  if (outer != nullptr) path_ = outer->Path();
  if (j.is_object()) {
    object_ = j.get_ptr<const Json::object_t*>();
  } else if (!j.is_null()) {
    error_ = json_detail::TypeError(json_detail::KindName(j), typeName,
                                    outer != nullptr ? *outer : json_detail::Place{});
  }
}

bool JSONObjectReader::KeyMatches(std::string_view key, std::string_view field) {
  return key == field || EqualFold(key, field);
}

void JSONObjectReader::Keep(std::optional<Error> err, size_t position) {
  if (!err) return;
  if (!error_ || position < errorPosition_) {
    error_ = std::move(err);
    errorPosition_ = position;
  }
}

Result<void> JSONObjectReader::Finish() const {
  if (error_) return Fail(*error_);
  return {};
}

}  // namespace norvex
