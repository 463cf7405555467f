#include "norvex/base/duration.h"

#include <cstdint>

#include "norvex/base/text.h"

namespace norvex {

namespace detail {

std::string QuoteTimeText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    if (d.rune >= 0x80 || d.rune < ' ') {
      // An invalid byte decodes as U+FFFD of size 1, a real U+FFFD as size 3: either way every
      // byte the rune took is escaped.
      for (int i = 0; i < d.size; ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
    } else {
      if (d.rune == '"' || d.rune == '\\') out += '\\';
      out += static_cast<char>(d.rune);
    }
    text.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

}  // namespace detail

namespace {

constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// Writes the fraction v / 10^prec backwards ending at *w, dropping trailing zeros, and returns
// what is left of v.
uint64_t putFraction(char* buf, int* w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--*w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--*w] = '.';
  return v;
}

void putInt(char* buf, int* w, uint64_t v) {
  if (v == 0) {
    buf[--*w] = '0';
    return;
  }
  for (; v > 0; v /= 10) buf[--*w] = static_cast<char>('0' + v % 10);
}

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
constexpr Unit kUnits[] = {
    {"ns", 1},          {"us", 1'000},  {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},                                      // Greek small letter mu
    {"ms", 1'000'000},  {"s", kSecond}, {"m", 60 * kSecond}, {"h", 3600 * kSecond},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error invalidDuration(std::string_view orig) {
  return NewError("time: invalid duration " + detail::QuoteTimeText(orig));
}

}  // namespace

std::string FormatDuration(Duration d) {
  // Filled from the end, as the units come out smallest first.
  char buf[32];
  int w = sizeof buf;
  int64_t count = d.count();
  bool neg = count < 0;
  // Unsigned negation keeps the minimum value representable.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 in UTF-8 is C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = putFraction(buf, &w, u, prec);
    putInt(buf, &w, u);
  } else {
    buf[--w] = 's';
    u = putFraction(buf, &w, u, 9);
    putInt(buf, &w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      putInt(buf, &w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        putInt(buf, &w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(invalidDuration(orig));

  // Magnitudes are kept unsigned so that exactly 2^63 can still become the negative minimum.
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return Fail(invalidDuration(orig));

    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > kTwo63 / 10) return Fail(invalidDuration(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kTwo63) return Fail(invalidDuration(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);

    // Digits past what 63 bits hold are read and ignored, as in Go.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kTwo63 - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kTwo63) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Fail(invalidDuration(orig));

    size_t n = 0;
    while (n < s.size() && s[n] != '.' && !isDigit(s[n])) ++n;
    if (n == 0)
      return Fail(NewError("time: missing unit in duration " + detail::QuoteTimeText(orig)));
    std::string_view name = s.substr(0, n);
    s.remove_prefix(n);
    uint64_t unit = 0;
    for (const Unit& u : kUnits) {
      if (u.name == name) unit = u.nanos;
    }
    if (unit == 0) {
      return Fail(NewError("time: unknown unit " + detail::QuoteTimeText(name) + " in duration " +
                           detail::QuoteTimeText(orig)));
    }

    if (v > kTwo63 / unit) return Fail(invalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // The same double arithmetic as Go, so fractions of hours round to the same nanosecond;
      // the product stays below one unit, far inside uint64.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return Fail(invalidDuration(orig));
    }
    total += v;
    if (total > kTwo63) return Fail(invalidDuration(orig));
  }
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kTwo63 - 1) return Fail(invalidDuration(orig));
  return Duration(static_cast<int64_t>(total));
}

}  // namespace norvex
