#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "norvex/base/error.h"

namespace norvex {

std::string FormatDuration(std::chrono::nanoseconds d);

// One argument of Sprintf, reduced to the kinds Go's fmt tells apart. Building one never
// allocates for numbers and borrows strings, so an argument must outlive the call it is in.
class FormatArg {
 public:
  enum class Kind { kBool, kInt, kUint, kFloat, kString, kBytes, kError, kStringer };

  FormatArg(bool v) : kind_(Kind::kBool), type_("bool") { u_.b = v; }
  template <std::signed_integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>) FormatArg(T v)
      : kind_(Kind::kInt), type_(signedName<T>()) {
    u_.i = static_cast<int64_t>(v);
  }
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char32_t>)
      FormatArg(T v)
      : kind_(Kind::kUint), type_(unsignedName<T>()) {
    u_.u = static_cast<uint64_t>(v);
  }
  // A char32_t is a code point, Go's rune (int32), so %c and %q print it as a character.
  FormatArg(char32_t v) : kind_(Kind::kInt), type_("int32") { u_.i = static_cast<int64_t>(v); }
  // A char is one byte of text, as it nearly always is in this code.
  FormatArg(char v) : kind_(Kind::kString), type_("string"), owned_(1, v) { str_ = owned_; }
  FormatArg(float v) : kind_(Kind::kFloat), type_("float32") { u_.f = v; }
  FormatArg(double v) : kind_(Kind::kFloat), type_("float64") { u_.f = v; }
  FormatArg(const char* v) : kind_(Kind::kString), type_("string"), str_(v ? v : "") {}
  // Any other pointer would silently become a bool; make it a compile error instead.
  template <class T>
  FormatArg(const T*) = delete;
  FormatArg(std::string_view v) : kind_(Kind::kString), type_("string"), str_(v) {}
  FormatArg(const std::string& v) : kind_(Kind::kString), type_("string"), str_(v) {}
  // Raw bytes print like Go's []byte: %s as text, %x as hex, %v as a list of numbers.
  FormatArg(std::span<const uint8_t> v)
      : kind_(Kind::kBytes),
        type_("[]uint8"),
        str_(reinterpret_cast<const char*>(v.data()), v.size()) {}
  FormatArg(const std::vector<uint8_t>& v) : FormatArg(std::span<const uint8_t>(v)) {}
  FormatArg(const Error& e) : kind_(Kind::kError), type_("error"), error_(&e), str_(e.Text()) {}
  template <class Rep, class Period>
  FormatArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kStringer),
        type_("time.Duration"),
        owned_(FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {
    str_ = owned_;
    u_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  // Anything with a String() method prints as that text under %s, %v and %q (Go's Stringer).
  template <class T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  }
  FormatArg(const T& v) : kind_(Kind::kStringer), type_("fmt.Stringer"), owned_(v.String()) {
    str_ = owned_;
  }

  FormatArg(const FormatArg& other) { *this = other; }
  FormatArg& operator=(const FormatArg& other) {
    kind_ = other.kind_;
    type_ = other.type_;
    u_ = other.u_;
    error_ = other.error_;
    owned_ = other.owned_;
    str_ = other.str_.data() == other.owned_.data() ? std::string_view(owned_) : other.str_;
    return *this;
  }

  Kind kind() const { return kind_; }
  // The Go type name used in fmt's error markers, such as "%!d(string=x)".
  std::string_view typeName() const { return type_; }
  bool boolValue() const { return u_.b; }
  int64_t intValue() const { return u_.i; }
  uint64_t uintValue() const { return u_.u; }
  double floatValue() const { return u_.f; }
  // The text of a string, bytes, error or stringer argument.
  std::string_view text() const { return str_; }
  const Error* error() const { return error_; }

 private:
  template <class T>
  static constexpr const char* signedName() {
    if constexpr (sizeof(T) == 1) return "int8";
    if constexpr (sizeof(T) == 2) return "int16";
    if constexpr (sizeof(T) == 4) return "int";
    return "int64";
  }
  template <class T>
  static constexpr const char* unsignedName() {
    if constexpr (sizeof(T) == 1) return "uint8";
    if constexpr (sizeof(T) == 2) return "uint16";
    if constexpr (sizeof(T) == 4) return "uint32";
    return "uint64";
  }

  Kind kind_;
  const char* type_;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
  } u_{.i = 0};
  const Error* error_ = nullptr;
  std::string owned_;
  std::string_view str_;
};

// Go's fmt.Sprintf over erased arguments. `wrapped`, when given, receives the error argument of
// every %w verb, in order (an argument named twice through %[n]w once). Without it an error under
// %w prints its text, where Go would print a %!w marker.
std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args,
                        std::vector<Error>* wrapped = nullptr);

// Go's fmt.Sprintf for the verbs this program uses (%s %d %v %q %w %x %X %t %f %e %g %c %%, also
// %b %o %O %U %E %G %F; flags, widths, precisions, `*` and explicit argument indexes like %[2]s).
// A verb that does not fit its argument prints Go's marker, such as "%!d(string=hello)", and
// never fails; so do missing and surplus arguments and any malformed format.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return SprintfArgs(format, {});
  } else {
    const FormatArg erased[] = {FormatArg(args)...};
    return SprintfArgs(format, erased);
  }
}

// Go's fmt.Errorf: the formatted text, wrapping the error of every %w verb.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::vector<Error> wrapped;
  std::string text;
  if constexpr (sizeof...(Args) == 0) {
    text = SprintfArgs(format, {}, &wrapped);
  } else {
    const FormatArg erased[] = {FormatArg(args)...};
    text = SprintfArgs(format, erased, &wrapped);
  }
  return WrapError(std::move(text), std::move(wrapped));
}

}  // namespace norvex
