/*
 * Turns one SQLite column value into a C++ destination and builds the error texts for values that
 * do not fit. ScanColumns picks an overload of ScanValue by destination type for each column in
 * turn, and wraps a failure with ScanColumnError. When the storage class differs from the
 * destination, the value is first rendered as text by asString and then parsed, so range and
 * syntax checks sit in the parsers. A failed ScanValue leaves its own destination untouched,
 * though columns scanned earlier in the same call keep their new values.
 */
#include "norvex/storage/sqlite/scan.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "norvex/base/strconv.h"

namespace norvex::sqlite {

namespace {

// Go's name for the type a driver hands over for each storage class.
const char* goTypeName(const Value& v) {
  switch (v.type()) {
    case Value::Type::kInteger:
      return "int64";
    case Value::Type::kReal:
      return "float64";
    case Value::Type::kText:
      return "string";
    case Value::Type::kBlob:
      // Go spells the type of a byte slice this way, since byte is an alias of uint8.
      return "[]uint8";
    case Value::Type::kNull:
      break;
  }
  return "<nil>";
}

// The text form that Go converts through when source and destination differ.
std::string asString(const Value& v) {
  switch (v.type()) {
    case Value::Type::kInteger:
      return std::to_string(v.Int());
    case Value::Type::kReal:
      return Sprintf("%v", v.Real());
    case Value::Type::kText:
    case Value::Type::kBlob:
      return std::string(v.Text());
    case Value::Type::kNull:
      break;
  }
  // Callers here test for NULL first, because this result could not be told from an empty text.
  return "";
}

// strconv.ParseFloat(s, 64) for decimal forms, infinities and NaN.
std::optional<std::string_view> parseFloat(std::string_view s, double& out) {
  // Returns nullopt on success and otherwise the reason, a view of a literal that cannot dangle;
  // out is written only on success.
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // std::from_chars takes a leading minus itself, so without this test "+-1" would pass as -1.
  if (body.empty() || body.front() == '+' || body.front() == '-') return "invalid syntax";
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Trailing characters are refused, as in "1.5x"; on a range error end still points past the
  // whole number, so this test can come first.
  if (end != body.data() + body.size()) return "invalid syntax";
  if (ec == std::errc::result_out_of_range) {
    // Go reports only overflow; a value too small to hold becomes zero or a denormal.
    value = std::strtod(std::string(body).c_str(), nullptr);
    // "1e400" becomes infinite here and fails, while "1e-400" goes on as zero.
    if (std::isinf(value)) return "value out of range";
  } else if (ec != std::errc()) {
    return "invalid syntax";
  }
  out = negative ? -value : value;
  return std::nullopt;
}

Error conversionError(const Value& v, const std::string& text, const char* kind,
                      std::string_view why) {
  // For the text abc and a double destination this reads: converting driver.Value type string
  // ("abc") to a float64: invalid syntax.
  return Errorf("converting driver.Value type %s (%q) to a %s: %s", goTypeName(v), text, kind, why);
}

Result<void> scanInteger(const Value& v, int bits, const char* kind, int64_t& out) {
  if (v.IsNull()) return Fail(Errorf("converting NULL to %s is unsupported", kind));
  // Only the 64-bit case may skip the parser; an integer bound for 32 bits goes through text so
  // that ParseInt checks its range.
  if (bits == 64 && v.type() == Value::Type::kInteger) {
    out = v.Int();
    return {};
  }
  const std::string text = asString(v);
  Result<int64_t> n = ParseInt(text, bits);
  if (!n) {
    // Go reports the reason alone, without strconv's own prefix.
    const Error& why = IsError(n.error(), ErrRange) ? ErrRange : ErrSyntax;
    return Fail(conversionError(v, text, kind, why.Text()));
  }
  out = *n;
  return {};
}

}  // namespace

Result<void> ScanValue(const Value& v, std::string& dest) {
  if (v.IsNull()) return Fail(NewError("converting NULL to string is unsupported"));
  dest = asString(v);
  return {};
}

Result<void> ScanValue(const Value& v, Bytes& dest) {
  if (v.IsNull()) {
    // NULL and an empty blob look alike afterwards; an optional destination keeps them apart.
    dest.clear();
    return {};
  }
  const std::string text = asString(v);
  dest.assign(text.begin(), text.end());
  return {};
}

Result<void> ScanValue(const Value& v, int64_t& dest) {
  int64_t out = 0;
  if (auto r = scanInteger(v, 64, "int64", out); !r) return r;
  dest = out;
  return {};
}

Result<void> ScanValue(const Value& v, int& dest) {
  int64_t out = 0;
  if (auto r = scanInteger(v, 32, "int", out); !r) return r;
  // The cast loses nothing, as scanInteger has already held the value to 32 bits.
  dest = static_cast<int>(out);
  return {};
}

Result<void> ScanValue(const Value& v, bool& dest) {
  switch (v.type()) {
    case Value::Type::kInteger:
      // Unlike C++, other nonzero integers are not true: 2 is an error.
      if (v.Int() != 0 && v.Int() != 1) {
        return Fail(Errorf("sql/driver: couldn't convert %d into type bool", v.Int()));
      }
      dest = v.Int() == 1;
      return {};
    case Value::Type::kText:
    case Value::Type::kBlob: {
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      for (auto t : kTrue) {
        // The match is exact, so "tRUE" or " true" falls through to the error.
        if (v.Text() == t) {
          dest = true;
          return {};
        }
      }
      for (auto f : kFalse) {
        if (v.Text() == f) {
          dest = false;
          return {};
        }
      }
      return Fail(Errorf("sql/driver: couldn't convert %q into type bool", v.Text()));
    }
    case Value::Type::kReal:
      // Reals are refused whatever their value, even 1.0.
      return Fail(Errorf("sql/driver: couldn't convert %v (float64) into type bool", v.Real()));
    case Value::Type::kNull:
      break;
  }
  return Fail(NewError("sql/driver: couldn't convert <nil> (<nil>) into type bool"));
}

Result<void> ScanValue(const Value& v, double& dest) {
  if (v.IsNull()) return Fail(NewError("converting NULL to float64 is unsupported"));
  if (v.type() == Value::Type::kReal) {
    dest = v.Real();
    return {};
  }
  const std::string text = asString(v);
  double out = 0;
  if (auto why = parseFloat(text, out)) return Fail(conversionError(v, text, "float64", *why));
  dest = out;
  return {};
}

Error ScanColumnError(int index, std::string_view name, const Error& cause) {
  // The index counts from zero, so the second column is reported as index 1.
  return Errorf("sql: Scan error on column index %d, name %q: %w", index, name, cause);
}

Error ScanCountError(int columns, int destinations) {
  // ScanColumns asks for this before converting anything, so no destination has changed; three
  // columns scanned into two give "expected 3 destination arguments in Scan, not 2".
  return Errorf("sql: expected %d destination arguments in Scan, not %d", columns, destinations);
}

}  // namespace norvex::sqlite
