// Go's fmt.Sprintf, reproduced byte for byte for the argument kinds FormatArg knows. Stored
// texts and peers compare these strings, so every quirk of Go's printer is kept on purpose,
// including how it reports a verb that does not fit its argument.
#include "norvex/base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "norvex/base/text.h"

namespace norvex {
namespace {

using Kind = FormatArg::Kind;

// Index 16 is the letter of the 0x prefix, so one table serves digits and prefix.
constexpr const char* kLowerDigits = "0123456789abcdefx";
constexpr const char* kUpperDigits = "0123456789ABCDEFX";
// Go refuses widths, precisions and argument numbers past a million: a hostile format string
// (the catalog's translated texts come from outside) cannot ask for unbounded padding.
constexpr int kMaxNumber = 1000000;

bool validRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// Go's utf8.RuneCountInString: each invalid byte counts as one rune.
int64_t runeCount(std::string_view s) {
  int64_t n = 0;
  while (!s.empty()) {
    size_t size = 1;
    if (static_cast<unsigned char>(s[0]) >= 0x80) {
      size = static_cast<size_t>(std::max(DecodeRune(s).size, 1));
    }
    s.remove_prefix(std::min(size, s.size()));
    ++n;
  }
  return n;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += kLowerDigits[(v >> shift) & 0xF];
}

// strconv's escaping of one rune inside a quoted literal.
void appendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (asciiOnly) {
    if (r < 0x80 && IsPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
    return;
  }
  if (!validRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

// strconv.Quote, or strconv.QuoteToASCII when asciiOnly.
void appendQuoted(std::string& out, std::string_view s, bool asciiOnly) {
  out += '"';
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    char32_t r = c;
    size_t size = 1;
    if (c >= 0x80) {
      DecodedRune d = DecodeRune(s);
      r = d.rune;
      size = static_cast<size_t>(std::max(d.size, 1));
    }
    if (size == 1 && r == kRuneError) {
      // Each byte of broken UTF-8 stays visible as itself.
      out += "\\x";
      appendHex(out, c, 2);
    } else {
      appendEscapedRune(out, r, '"', asciiOnly);
    }
    s.remove_prefix(std::min(size, s.size()));
  }
  out += '"';
}

// strconv.QuoteRune / QuoteRuneToASCII.
void appendQuotedRune(std::string& out, char32_t r, bool asciiOnly) {
  if (!validRune(r)) r = kRuneError;
  out += '\'';
  appendEscapedRune(out, r, '\'', asciiOnly);
  out += '\'';
}

// strconv.CanBackquote.
bool canBackquote(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    size_t size = static_cast<size_t>(std::max(d.size, 1));
    s.remove_prefix(std::min(size, s.size()));
    if (size > 1) {
      if (d.rune == 0xFEFF) return false;  // an invisible BOM would hide inside backquotes
      continue;
    }
    if (d.rune == kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

// Decimal digits of a float without trailing zeros, value 0.digits × 10^dp: the form strconv
// decides %g on. Zero has no digits.
struct Decimal {
  std::string digits;
  int dp = 0;
};

// Reads to_chars' "d.ddde±x" form.
Decimal parseScientific(std::string_view sci) {
  Decimal d;
  size_t e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  int exp = 0;
  if (e != std::string_view::npos) {
    std::string_view rest = sci.substr(e + 1);
    if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
    std::from_chars(rest.data(), rest.data() + rest.size(), exp);
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  d.dp = d.digits.empty() ? 0 : exp + 1;
  return d;
}

void appendExp(std::string& out, const Decimal& d, int prec, char e) {
  int nd = static_cast<int>(d.digits.size());
  out += nd > 0 ? d.digits[0] : '0';
  if (prec > 0) {
    out += '.';
    int m = std::min(nd, prec + 1);
    int i = 1;
    if (i < m) {
      out.append(d.digits, 1, static_cast<size_t>(m - 1));
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += e;
  int exp = nd > 0 ? d.dp - 1 : 0;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else if (exp < 100) {
    out += static_cast<char>('0' + exp / 10);
    out += static_cast<char>('0' + exp % 10);
  } else {
    out += static_cast<char>('0' + exp / 100);
    out += static_cast<char>('0' + exp / 10 % 10);
    out += static_cast<char>('0' + exp % 10);
  }
}

void appendFixed(std::string& out, const Decimal& d, int prec) {
  int nd = static_cast<int>(d.digits.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    out.append(d.digits, 0, static_cast<size_t>(m));
    out.append(static_cast<size_t>(d.dp - m), '0');
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      int j = d.dp + i - 1;
      out += (j >= 0 && j < nd) ? d.digits[static_cast<size_t>(j)] : '0';
    }
  }
}

// to_chars into a string; the caller sizes `room` for the longest possible answer.
template <class... Opts>
std::string toChars(size_t room, Opts... opts) {
  std::string s(room, '\0');
  auto res = std::to_chars(s.data(), s.data() + s.size(), opts...);
  if (res.ec != std::errc{}) return "0";
  s.resize(static_cast<size_t>(res.ptr - s.data()));
  return s;
}

// strconv.FormatFloat for 'e', 'E', 'f', 'g', 'G'; prec -1 (only with g) means shortest.
// to_chars is exact with ties to even, as strconv is, so fixed precisions agree digit for digit.
std::string formatFloat(double v, char fmt, int prec, int bitSize) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  // Digits before the point of a double and the exponent fit in this.
  const size_t room = static_cast<size_t>(std::max(prec, 0)) + 400;
  if (fmt == 'f') {
    out += toChars(room, v, std::chars_format::fixed, prec);
    return out;
  }
  if (fmt == 'e' || fmt == 'E') {
    std::string s = toChars(room, v, std::chars_format::scientific, prec);
    if (fmt == 'E') std::replace(s.begin(), s.end(), 'e', 'E');
    out += s;
    return out;
  }
  const bool shortest = prec < 0;
  Decimal d;
  if (shortest) {
    d = parseScientific(bitSize == 32
                            ? toChars(64, static_cast<float>(v), std::chars_format::scientific)
                            : toChars(64, v, std::chars_format::scientific));
  } else {
    if (prec == 0) prec = 1;
    d = parseScientific(toChars(room, v, std::chars_format::scientific, prec - 1));
  }
  const int nd = static_cast<int>(d.digits.size());
  if (shortest) prec = nd;
  int eprec = prec;
  if (eprec > nd && nd >= d.dp) eprec = nd;
  // The shortest form switches to an exponent as %e would with the default precision.
  if (shortest) eprec = 6;
  const int exp = d.dp - 1;
  if (exp < -4 || exp >= eprec) {
    appendExp(out, d, std::min(prec, nd) - 1, fmt == 'G' ? 'E' : 'e');
  } else {
    if (prec > d.dp) prec = nd;
    appendFixed(out, d, std::max(prec - d.dp, 0));
  }
  return out;
}

// A time.Duration is an int64 in Go: verbs that do not take a string print its nanoseconds.
bool isDuration(const FormatArg& a) {
  return a.kind() == Kind::kStringer && a.typeName() == "time.Duration";
}

struct Flags {
  bool widPresent = false;
  bool precPresent = false;
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  // %+v and %#v are formats of their own, so their flags are kept apart from + and #.
  bool plusV = false;
  bool sharpV = false;
};

class Printer {
 public:
  Printer(std::span<const FormatArg> args, bool wrapErrs)
      : args_(args), numArgs_(static_cast<int>(args.size())), wrapErrs_(wrapErrs) {}

  void doPrintf(std::string_view format);
  void collectWrapped(std::vector<Error>& out) const;
  std::string take() { return std::move(buf_); }

 private:
  void clearFlags() {
    f_ = Flags{};
    wid_ = 0;
    prec_ = 0;
  }
  void writePadding(int64_t n);
  void pad(std::string_view s);
  void fmtBoolean(bool v) { pad(v ? "true" : "false"); }
  void fmtUnicode(uint64_t u);
  void fmtInt(uint64_t u, int base, bool isSigned, char32_t verb, const char* digits);
  void fmt0x64(uint64_t v, bool leading0x);
  std::string_view truncate(std::string_view s) const;
  void fmtS(std::string_view s) { pad(truncate(s)); }
  void fmtSbx(std::string_view s, const char* digits);
  void fmtQ(std::string_view s);
  void fmtC(uint64_t c);
  void fmtQc(uint64_t c);
  void fmtFloat(double v, int size, char verb, int prec);

  void badVerb(char32_t verb);
  void printBool(bool v, char32_t verb);
  void printInteger(uint64_t v, bool isSigned, char32_t verb);
  void printFloat(double v, int size, char32_t verb);
  void printString(std::string_view s, char32_t verb);
  void printBytes(std::string_view b, char32_t verb);
  void printMethods(const FormatArg& a, char32_t verb);
  void printArg(const FormatArg& a, char32_t verb);

  int argNumber(int argNum, std::string_view format, size_t& i, bool& found);
  bool intFromArg(int& argNum, int& num);
  void printVerb(int argNum, char32_t verb);

  std::span<const FormatArg> args_;
  int numArgs_;
  bool wrapErrs_;
  std::string buf_;
  Flags f_;
  int wid_ = 0;
  int prec_ = 0;
  const FormatArg* arg_ = nullptr;  // the argument being printed, named in markers
  bool erroring_ = false;           // inside a marker, where String/Error are not consulted
  bool reordered_ = false;
  bool goodArgNum_ = true;
  std::vector<int> wrappedArgs_;
};

void Printer::writePadding(int64_t n) {
  if (n <= 0) return;
  // Zeros only ever pad on the left.
  buf_.append(static_cast<size_t>(n), f_.zero && !f_.minus ? '0' : ' ');
}

void Printer::pad(std::string_view s) {
  if (!f_.widPresent || wid_ == 0) {
    buf_ += s;
    return;
  }
  int64_t width = wid_ - runeCount(s);
  if (!f_.minus) {
    writePadding(width);
    buf_ += s;
  } else {
    buf_ += s;
    writePadding(width);
  }
}

void Printer::fmtUnicode(uint64_t u) {
  int prec = 4;
  if (f_.precPresent && prec_ > 4) prec = prec_;
  std::string digits;
  for (uint64_t v = u;; v >>= 4) {
    digits += kUpperDigits[v & 0xF];
    if (v < 16) break;
  }
  if (static_cast<int>(digits.size()) < prec) digits.append(prec - digits.size(), '0');
  std::string s = "U+";
  s.append(digits.rbegin(), digits.rend());
  if (f_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    s += " '";
    AppendRune(s, static_cast<char32_t>(u));
    s += '\'';
  }
  bool zero = f_.zero;
  f_.zero = false;
  pad(s);
  f_.zero = zero;
}

void Printer::fmtInt(uint64_t u, int base, bool isSigned, char32_t verb, const char* digits) {
  const bool negative = isSigned && static_cast<int64_t>(u) < 0;
  if (negative) u = 0 - u;
  // %.3d and %03d both ask for leading zeros; an explicit precision wins and pads with spaces.
  int prec = 0;
  if (f_.precPresent) {
    prec = prec_;
    if (prec == 0 && u == 0) {
      bool zero = f_.zero;
      f_.zero = false;
      writePadding(wid_);
      f_.zero = zero;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.widPresent) {
    prec = wid_;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }
  // Built backwards, then reversed.
  std::string s;
  const auto b = static_cast<uint64_t>(base);
  do {
    s += digits[u % b];
    u /= b;
  } while (u != 0);
  if (static_cast<int>(s.size()) < prec) s.append(prec - s.size(), '0');
  if (f_.sharp) {
    if (base == 2) {
      s += "b0";
    } else if (base == 8) {
      if (s.back() != '0') s += '0';
    } else if (base == 16) {
      s += digits[16];
      s += '0';
    }
  }
  if (verb == 'O') s += "o0";
  if (negative) {
    s += '-';
  } else if (f_.plus) {
    s += '+';
  } else if (f_.space) {
    s += ' ';
  }
  std::reverse(s.begin(), s.end());
  bool zero = f_.zero;
  f_.zero = false;
  pad(s);
  f_.zero = zero;
}

void Printer::fmt0x64(uint64_t v, bool leading0x) {
  bool sharp = f_.sharp;
  f_.sharp = leading0x;
  fmtInt(v, 16, false, 'v', kLowerDigits);
  f_.sharp = sharp;
}

// A precision limits a string to that many runes.
std::string_view Printer::truncate(std::string_view s) const {
  if (!f_.precPresent) return s;
  int n = prec_;
  size_t i = 0;
  while (i < s.size()) {
    if (--n < 0) return s.substr(0, i);
    size_t size = 1;
    if (static_cast<unsigned char>(s[i]) >= 0x80) {
      size = static_cast<size_t>(std::max(DecodeRune(s.substr(i)).size, 1));
    }
    i += size;
  }
  return s;
}

void Printer::fmtSbx(std::string_view s, const char* digits) {
  int64_t length = static_cast<int64_t>(s.size());
  if (f_.precPresent && prec_ < length) length = prec_;
  int64_t width = 2 * length;
  if (width == 0) {
    if (f_.widPresent) writePadding(wid_);
    return;
  }
  if (f_.space) {
    if (f_.sharp) width *= 2;  // every byte gets its own 0x
    width += length - 1;
  } else if (f_.sharp) {
    width += 2;
  }
  if (f_.widPresent && wid_ > width && !f_.minus) writePadding(wid_ - width);
  if (f_.sharp) {
    buf_ += '0';
    buf_ += digits[16];
  }
  for (int64_t i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf_ += ' ';
      if (f_.sharp) {
        buf_ += '0';
        buf_ += digits[16];
      }
    }
    auto c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    buf_ += digits[c >> 4];
    buf_ += digits[c & 0xF];
  }
  if (f_.widPresent && wid_ > width && f_.minus) writePadding(wid_ - width);
}

void Printer::fmtQ(std::string_view s) {
  s = truncate(s);
  std::string q;
  if (f_.sharp && canBackquote(s)) {
    q += '`';
    q += s;
    q += '`';
  } else {
    appendQuoted(q, s, f_.plus);
  }
  pad(q);
}

void Printer::fmtC(uint64_t c) {
  std::string s;
  AppendRune(s, c > kMaxRune ? kRuneError : static_cast<char32_t>(c));
  pad(s);
}

void Printer::fmtQc(uint64_t c) {
  std::string s;
  appendQuotedRune(s, c > kMaxRune ? kRuneError : static_cast<char32_t>(c), f_.plus);
  pad(s);
}

void Printer::fmtFloat(double v, int size, char verb, int prec) {
  if (f_.precPresent) prec = prec_;
  // num always starts with its sign so the flags can decide whether to show it.
  std::string num = formatFloat(v, verb, prec, size);
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinities and NaN are not numbers to pad with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    bool zero = f_.zero;
    f_.zero = false;
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    pad(num);
    f_.zero = zero;
    return;
  }
  // # keeps the decimal point and, for %g, the trailing zeros up to the precision.
  if (f_.sharp) {
    int digits = 0;
    if (verb == 'g' || verb == 'G') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool hasPoint = false;
    bool sawNonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      char c = num[i];
      if (c == '.') {
        hasPoint = true;
      } else if (c == 'e' || c == 'E') {
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') sawNonzero = true;
        if (sawNonzero) --digits;
      }
    }
    if (!hasPoint) {
      if (num.size() == 2 && num[1] == '0') --digits;  // a lone 0 is one significant digit
      num += '.';
    }
    if (digits > 0) num.append(static_cast<size_t>(digits), '0');
    num += tail;
  }
  if (f_.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (f_.zero && !f_.minus && f_.widPresent && wid_ > static_cast<int64_t>(num.size())) {
      buf_ += num[0];
      writePadding(wid_ - static_cast<int64_t>(num.size()));
      buf_.append(num, 1);
      return;
    }
    pad(num);
    return;
  }
  pad(std::string_view(num).substr(1));
}

void Printer::badVerb(char32_t verb) {
  erroring_ = true;
  buf_ += "%!";
  AppendRune(buf_, verb);
  buf_ += '(';
  if (arg_ != nullptr) {
    const FormatArg* arg = arg_;
    buf_ += arg->typeName();
    buf_ += '=';
    printArg(*arg, 'v');
    arg_ = arg;
  } else {
    buf_ += "<nil>";
  }
  buf_ += ')';
  erroring_ = false;
}

void Printer::printBool(bool v, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    fmtBoolean(v);
  } else {
    badVerb(verb);
  }
}

void Printer::printInteger(uint64_t v, bool isSigned, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharpV && !isSigned) {
        fmt0x64(v, true);
      } else {
        fmtInt(v, 10, isSigned, verb, kLowerDigits);
      }
      break;
    case 'd':
      fmtInt(v, 10, isSigned, verb, kLowerDigits);
      break;
    case 'b':
      fmtInt(v, 2, isSigned, verb, kLowerDigits);
      break;
    case 'o':
    case 'O':
      fmtInt(v, 8, isSigned, verb, kLowerDigits);
      break;
    case 'x':
      fmtInt(v, 16, isSigned, verb, kLowerDigits);
      break;
    case 'X':
      fmtInt(v, 16, isSigned, verb, kUpperDigits);
      break;
    case 'c':
      fmtC(v);
      break;
    case 'q':
      fmtQc(v);
      break;
    case 'U':
      fmtUnicode(v);
      break;
    default:
      badVerb(verb);
      break;
  }
}

void Printer::printFloat(double v, int size, char32_t verb) {
  switch (verb) {
    case 'v':
      fmtFloat(v, size, 'g', -1);
      break;
    case 'g':
    case 'G':
      fmtFloat(v, size, static_cast<char>(verb), -1);
      break;
    case 'f':
    case 'e':
    case 'E':
      fmtFloat(v, size, static_cast<char>(verb), 6);
      break;
    case 'F':
      fmtFloat(v, size, 'f', 6);
      break;
    default:
      badVerb(verb);
      break;
  }
}

void Printer::printString(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharpV) {
        fmtQ(s);
      } else {
        fmtS(s);
      }
      break;
    case 's':
      fmtS(s);
      break;
    case 'x':
      fmtSbx(s, kLowerDigits);
      break;
    case 'X':
      fmtSbx(s, kUpperDigits);
      break;
    case 'q':
      fmtQ(s);
      break;
    default:
      badVerb(verb);
      break;
  }
}

void Printer::printBytes(std::string_view b, char32_t verb) {
  switch (verb) {
    case 'v':
    case 'd':
      if (f_.sharpV) {
        buf_ += "[]byte{";
        for (size_t i = 0; i < b.size(); ++i) {
          if (i > 0) buf_ += ", ";
          fmt0x64(static_cast<unsigned char>(b[i]), true);
        }
        buf_ += '}';
      } else {
        buf_ += '[';
        for (size_t i = 0; i < b.size(); ++i) {
          if (i > 0) buf_ += ' ';
          fmtInt(static_cast<unsigned char>(b[i]), 10, false, verb, kLowerDigits);
        }
        buf_ += ']';
      }
      return;
    case 's':
      fmtS(b);
      return;
    case 'x':
      fmtSbx(b, kLowerDigits);
      return;
    case 'X':
      fmtSbx(b, kUpperDigits);
      return;
    case 'q':
      fmtQ(b);
      return;
    default:
      break;
  }
  // Any other verb applies to each byte as a uint8, markers included.
  const FormatArg* outer = arg_;
  buf_ += '[';
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) buf_ += ' ';
    const FormatArg element(static_cast<uint8_t>(b[i]));
    arg_ = &element;
    printInteger(static_cast<unsigned char>(b[i]), false, verb);
  }
  buf_ += ']';
  arg_ = outer;
}

// Errors and stringers: Go prints their text for the verbs that take a string.
void Printer::printMethods(const FormatArg& a, char32_t verb) {
  const bool duration = isDuration(a);
  const auto nanos = static_cast<uint64_t>(a.intValue());
  if (erroring_) {
    // Go's marker shows the value beneath the method, so a duration shows its nanoseconds.
    if (duration) {
      printInteger(nanos, true, 'v');
    } else {
      printString(a.text(), 'v');
    }
    return;
  }
  if (verb == 'w') {
    if (a.kind() != Kind::kError) {
      badVerb(verb);
      return;
    }
    verb = 'v';
  }
  if (f_.sharpV && duration) {
    printInteger(nanos, true, 'v');
    return;
  }
  switch (verb) {
    case 'v':
    case 's':
    case 'x':
    case 'X':
    case 'q':
      printString(a.text(), verb);
      return;
    default:
      break;
  }
  if (duration) {
    printInteger(nanos, true, verb);
  } else {
    badVerb(verb);
  }
}

void Printer::printArg(const FormatArg& a, char32_t verb) {
  arg_ = &a;
  switch (a.kind()) {
    case Kind::kBool:
      printBool(a.boolValue(), verb);
      return;
    case Kind::kInt:
      printInteger(static_cast<uint64_t>(a.intValue()), true, verb);
      return;
    case Kind::kUint:
      printInteger(a.uintValue(), false, verb);
      return;
    case Kind::kFloat:
      printFloat(a.floatValue(), a.typeName() == "float32" ? 32 : 64, verb);
      return;
    case Kind::kString:
      printString(a.text(), verb);
      return;
    case Kind::kBytes:
      printBytes(a.text(), verb);
      return;
    case Kind::kError:
    case Kind::kStringer:
      printMethods(a, verb);
      return;
  }
}

// Go's parsenum: digits from start, refusing numbers past kMaxNumber by consuming up to end.
bool parseNum(std::string_view s, size_t start, size_t end, int& num, size_t& next) {
  num = 0;
  next = start;
  bool isNum = false;
  if (start >= end) {
    next = end;
    return false;
  }
  for (; next < end && s[next] >= '0' && s[next] <= '9'; ++next) {
    if (num > kMaxNumber) {
      num = 0;
      next = end;
      return false;
    }
    num = num * 10 + (s[next] - '0');
    isNum = true;
  }
  return isNum;
}

// An explicit argument index "[n]" at format[i]: moves i past it and returns the argument to
// use next. `found` says an index was well formed, even when out of range.
int Printer::argNumber(int argNum, std::string_view format, size_t& i, bool& found) {
  found = false;
  if (i >= format.size() || format[i] != '[') return argNum;
  reordered_ = true;
  std::string_view rest = format.substr(i);
  size_t consumed = 1;
  bool ok = false;
  int index = 0;
  if (rest.size() >= 3) {
    size_t close = rest.find(']', 1);
    if (close != std::string_view::npos) {
      consumed = close + 1;
      int n = 0;
      size_t next = 0;
      if (parseNum(rest, 1, close, n, next) && next == close) {
        ok = true;
        index = n - 1;
      }
    }
  }
  i += consumed;
  found = ok;
  if (ok && index >= 0 && index < numArgs_) return index;
  goodArgNum_ = false;
  return argNum;
}

// A '*' width or precision: the next argument, which must be an integer of sane size.
bool Printer::intFromArg(int& argNum, int& num) {
  num = 0;
  if (argNum >= numArgs_) return false;
  const FormatArg& a = args_[static_cast<size_t>(argNum)];
  ++argNum;
  int64_t v = 0;
  if (a.kind() == Kind::kInt || isDuration(a)) {
    v = a.intValue();
  } else if (a.kind() == Kind::kUint && a.uintValue() <= static_cast<uint64_t>(INT64_MAX)) {
    v = static_cast<int64_t>(a.uintValue());
  } else {
    return false;
  }
  if (v > kMaxNumber || v < -kMaxNumber) return false;
  num = static_cast<int>(v);
  return true;
}

void Printer::printVerb(int argNum, char32_t verb) {
  if (verb == 'w') wrappedArgs_.push_back(argNum);
  if (verb == 'w' || verb == 'v') {
    f_.sharpV = f_.sharp;
    f_.sharp = false;
    f_.plusV = f_.plus;
    f_.plus = false;
  }
  printArg(args_[static_cast<size_t>(argNum)], verb);
}

void Printer::doPrintf(std::string_view format) {
  const size_t end = format.size();
  int argNum = 0;
  bool afterIndex = false;
  size_t i = 0;
  while (i < end) {
    goodArgNum_ = true;
    size_t start = i;
    while (i < end && format[i] != '%') ++i;
    buf_ += format.substr(start, i - start);
    if (i >= end) break;
    ++i;  // the '%'

    clearFlags();
    bool printed = false;
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = true;
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        // The common case: flags then a lower-case verb, nothing to parse.
        if (c >= 'a' && c <= 'z' && argNum < numArgs_) {
          printVerb(argNum, static_cast<char32_t>(c));
          ++argNum;
          ++i;
          printed = true;
        }
        break;
      }
    }
    if (printed) continue;

    argNum = argNumber(argNum, format, i, afterIndex);

    if (i < end && format[i] == '*') {
      ++i;
      f_.widPresent = intFromArg(argNum, wid_);
      if (!f_.widPresent) buf_ += "%!(BADWIDTH)";
      if (wid_ < 0) {  // a negative width means left alignment
        wid_ = -wid_;
        f_.minus = true;
        f_.zero = false;
      }
      afterIndex = false;
    } else {
      f_.widPresent = parseNum(format, i, end, wid_, i);
      if (afterIndex && f_.widPresent) goodArgNum_ = false;  // "%[3]2d"
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (afterIndex) goodArgNum_ = false;  // "%[3].2d"
      argNum = argNumber(argNum, format, i, afterIndex);
      if (i < end && format[i] == '*') {
        ++i;
        f_.precPresent = intFromArg(argNum, prec_);
        if (prec_ < 0) {
          prec_ = 0;
          f_.precPresent = false;
        }
        if (!f_.precPresent) buf_ += "%!(BADPREC)";
        afterIndex = false;
      } else {
        f_.precPresent = parseNum(format, i, end, prec_, i);
        if (!f_.precPresent) {  // "%.f" means precision 0
          prec_ = 0;
          f_.precPresent = true;
        }
      }
    }

    if (!afterIndex) argNum = argNumber(argNum, format, i, afterIndex);

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }

    DecodedRune d = DecodeRune(format.substr(i));
    char32_t verb = d.rune;
    i += static_cast<size_t>(std::max(d.size, 1));

    if (verb == '%') {  // takes no argument and ignores width and precision
      buf_ += '%';
    } else if (!goodArgNum_) {
      buf_ += "%!";
      AppendRune(buf_, verb);
      buf_ += "(BADINDEX)";
    } else if (argNum >= numArgs_) {
      buf_ += "%!";
      AppendRune(buf_, verb);
      buf_ += "(MISSING)";
    } else {
      printVerb(argNum, verb);
      ++argNum;
    }
  }

  // With explicit indexes, unused arguments are allowed, as in Go.
  if (!reordered_ && argNum < numArgs_) {
    clearFlags();
    buf_ += "%!(EXTRA ";
    for (int k = argNum; k < numArgs_; ++k) {
      if (k > argNum) buf_ += ", ";
      const FormatArg& a = args_[static_cast<size_t>(k)];
      buf_ += a.typeName();
      buf_ += '=';
      printArg(a, 'v');
    }
    buf_ += ')';
  }
}

void Printer::collectWrapped(std::vector<Error>& out) const {
  if (!wrapErrs_) return;
  std::vector<int> indexes = wrappedArgs_;
  // Reordered verbs may name one argument twice; Go keeps each once, in argument order.
  if (reordered_) std::sort(indexes.begin(), indexes.end());
  for (size_t k = 0; k < indexes.size(); ++k) {
    if (k > 0 && indexes[k] == indexes[k - 1]) continue;
    const FormatArg& a = args_[static_cast<size_t>(indexes[k])];
    if (a.kind() == Kind::kError && a.error() != nullptr) out.push_back(*a.error());
  }
}

}  // namespace

std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args,
                        std::vector<Error>* wrapped) {
  Printer p(args, wrapped != nullptr);
  p.doPrintf(format);
  if (wrapped != nullptr) p.collectWrapped(*wrapped);
  return p.take();
}

}  // namespace norvex
