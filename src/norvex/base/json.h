#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "norvex/base/error.h"

namespace norvex {

// JSON as Go's encoding/json reads and writes it. Records are plain structs with hand-written
//
//   nlohmann::ordered_json ToJSON(const Contact& c);
//   Result<void> FromJSON(const nlohmann::ordered_json& j, Contact& c);
//
// built from SetOptional and JSONObjectReader below, so that the bytes written and the errors
// reported are the ones the Go program produced.

// Parses one JSON value as Go's json.Unmarshal does: syntax errors carry Go's texts ("unexpected
// end of JSON input", "invalid character 'x' looking for beginning of value", ...), anything but
// white space after the value is an error, nesting deeper than 10000 is an error, invalid UTF-8
// and unpaired surrogate escapes inside strings become U+FFFD. When a key repeats, the last value
// wins and the key takes the place of its last occurrence, so readers see the document order of
// the value they get. A number outside float64's range fails as Go's decoding into `any` does.
Result<nlohmann::ordered_json> ParseJSON(std::string_view text);

// The compact text of json.Marshal: keys in insertion order, no white space, integers in
// decimal, floats as Go writes float64, strings escaped as Go does (including <, >, &, U+2028,
// U+2029, and U+FFFD for each byte of invalid UTF-8). Every signature, id and associated data is
// computed over this text. It fails, as Marshal does, on NaN and infinities, and on values JSON
// has no text for (binary, discarded).
Result<std::string> CanonicalJSON(const nlohmann::ordered_json& j);

// Appends s as CanonicalJSON writes a string, quotes included: for callers that assemble a
// large text around one string member and so spare a walk over a whole record.
void AppendJSONString(std::string& out, std::string_view s);

// json.MarshalIndent(v, "", "  "): the same text laid out one member per line, two spaces per
// level, empty containers as [] and {}, no final newline.
Result<std::string> IndentJSON(const nlohmann::ordered_json& j);

// Writes key only when value is not Go's "empty" for omitempty: "", false, 0, an empty vector.
// std::vector<uint8_t> is deliberately missing: Go writes []byte as base64 text, so pass the
// encoded string instead.
void SetOptional(nlohmann::ordered_json& j, std::string_view key, std::string_view value);
inline void SetOptional(nlohmann::ordered_json& j, std::string_view key, const char* value) {
  SetOptional(j, key, std::string_view(value));
}
template <class T>
requires std::is_arithmetic_v<T>
void SetOptional(nlohmann::ordered_json& j, std::string_view key, T value) {
  if (value != T{}) j[std::string(key)] = value;
}
template <class T>
void SetOptional(nlohmann::ordered_json& j, std::string_view key, const std::vector<T>& values);
void SetOptional(nlohmann::ordered_json& j, std::string_view key,
                 const std::vector<uint8_t>& values) = delete;

namespace json_detail {

using Json = nlohmann::ordered_json;

// A record type: one with FromJSON found by argument-dependent lookup.
template <class T>
concept Record = requires(const Json& j, T& t) {
  { FromJSON(j, t) } -> std::same_as<Result<void>>;
};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
concept StringMap = requires(T& m, std::string k, typename T::mapped_type v) {
  requires std::same_as<typename T::key_type, std::string>;
  m.insert_or_assign(std::move(k), std::move(v));
  m.clear();
};

// Where a value being decoded sits, for Go's "into Go struct field Contact.peer.name" texts:
// the innermost record, the key path of its enclosing records, and the field's own key.
struct Place {
  std::string_view structName;
  std::string_view parentPath;
  std::string_view key;

  bool InField() const { return !structName.empty() || !key.empty(); }
  std::string Path() const;
};

// Go's UnmarshalTypeError text; value is "string", "number", "number 1.5", ...
Error TypeError(std::string_view value, std::string_view goType, const Place& at);
// The JSON kind of v as Go's errors name it: string, number, bool, array, object.
std::string_view KindName(const Json& v);

// How a nested record's reader learns where it sits: the caller decoding a field publishes the
// field's place for the duration of the nested FromJSON call, and the reader takes it.
class NestedScope {
 public:
  explicit NestedScope(const Place& at);
  ~NestedScope();
  NestedScope(const NestedScope&) = delete;
  NestedScope& operator=(const NestedScope&) = delete;

 private:
  const Place* previous_;
};

// Learns a record's Go type name, for texts such as "of type []Peer", by running its FromJSON
// on null with readers that only report their name.
class NameProbe {
 public:
  NameProbe();
  ~NameProbe();
  NameProbe(const NameProbe&) = delete;
  NameProbe& operator=(const NameProbe&) = delete;
  std::string Name() const;
};

// Each Decode leaves out unchanged where Go would (null into a scalar or record) and returns
// the first error, having decoded everything it could, as Go does.
std::optional<Error> Decode(const Json& v, std::string& out, const Place& at);
std::optional<Error> Decode(const Json& v, bool& out, const Place& at);
std::optional<Error> Decode(const Json& v, double& out, const Place& at);
std::optional<Error> Decode(const Json& v, Json& out, const Place& at);
std::optional<Error> Decode(const Json& v, std::vector<uint8_t>& out, const Place& at);
std::optional<Error> DecodeSigned(const Json& v, int64_t lo, int64_t hi, std::string_view goType,
                                  const Place& at, int64_t& out);
std::optional<Error> DecodeUnsigned(const Json& v, uint64_t hi, std::string_view goType,
                                    const Place& at, uint64_t& out);

template <Integer T>
std::optional<Error> Decode(const Json& v, T& out, const Place& at);
template <class T>
std::optional<Error> Decode(const Json& v, std::vector<T>& out, const Place& at);
template <StringMap M>
std::optional<Error> Decode(const Json& v, M& out, const Place& at);
template <Record T>
std::optional<Error> Decode(const Json& v, T& out, const Place& at);

// Go's name of the type a C++ field stands for. Integers follow the formatter's convention:
// a 4-byte signed integer is Go's int, an 8-byte one int64.
template <class T>
std::string GoTypeName() {
  if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (std::same_as<T, double>) {
    return "float64";
  } else if constexpr (std::same_as<T, Json>) {
    return "json.RawMessage";
  } else if constexpr (Integer<T>) {
    constexpr bool kSigned = std::is_signed_v<T>;
    if constexpr (sizeof(T) == 1) return kSigned ? "int8" : "uint8";
    if constexpr (sizeof(T) == 2) return kSigned ? "int16" : "uint16";
    if constexpr (sizeof(T) == 4) return kSigned ? "int" : "uint32";
    return kSigned ? "int64" : "uint64";
  } else if constexpr (StringMap<T>) {
    return "map[string]" + GoTypeName<typename T::mapped_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + GoTypeName<typename T::value_type>();
  } else {
    static_assert(Record<T>, "no JSON decoding for this type");
    NameProbe probe;
    T scratch{};
    (void)FromJSON(Json(), scratch);
    return probe.Name();
  }
}

template <Integer T>
std::optional<Error> Decode(const Json& v, T& out, const Place& at) {
  if constexpr (std::is_signed_v<T>) {
    int64_t n = out;
    auto err = DecodeSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                            GoTypeName<T>(), at, n);
    if (!err) out = static_cast<T>(n);
    return err;
  } else {
    uint64_t n = out;
    auto err = DecodeUnsigned(v, std::numeric_limits<T>::max(), GoTypeName<T>(), at, n);
    if (!err) out = static_cast<T>(n);
    return err;
  }
}

// Like Go's slices: null empties, an array replaces, elements decode into what is there.
template <class T>
std::optional<Error> Decode(const Json& v, std::vector<T>& out, const Place& at) {
  if (v.is_null()) {
    out.clear();
    return std::nullopt;
  }
  if (!v.is_array()) return TypeError(KindName(v), GoTypeName<std::vector<T>>(), at);
  out.resize(v.size());
  std::optional<Error> first;
  for (size_t i = 0; i < v.size(); ++i) {
    std::optional<Error> err;
    if constexpr (std::same_as<T, bool>) {
      bool b = out[i];
      err = Decode(v[i], b, at);
      out[i] = b;
    } else {
      err = Decode(v[i], out[i], at);
    }
    if (err && !first) first = std::move(err);
  }
  return first;
}

// Like Go's maps: null empties, an object adds its members, each decoded from a zero value.
template <StringMap M>
std::optional<Error> Decode(const Json& v, M& out, const Place& at) {
  if (v.is_null()) {
    out.clear();
    return std::nullopt;
  }
  if (!v.is_object()) return TypeError(KindName(v), GoTypeName<M>(), at);
  std::optional<Error> first;
  for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
    typename M::mapped_type element{};
    auto err = Decode(value, element, at);
    if (err && !first) first = std::move(err);
    out.insert_or_assign(key, std::move(element));
  }
  return first;
}

template <Record T>
std::optional<Error> Decode(const Json& v, T& out, const Place& at) {
  if (v.is_null()) return std::nullopt;
  NestedScope scope(at);
  Result<void> r = FromJSON(v, out);
  if (!r) return r.error();
  return std::nullopt;
}

template <class T>
nlohmann::ordered_json EncodeElement(const T& value) {
  if constexpr (requires { ToJSON(value); }) {
    return ToJSON(value);
  } else {
    return nlohmann::ordered_json(value);
  }
}

}  // namespace json_detail

// Reads one record's fields by Go's decoding rules. Unknown keys are ignored; a key matches a
// field exactly or under case folding, and every matching key is decoded into the field in
// document order, so the last one wins (field names of one record must therefore differ under
// case folding, which Go would otherwise resolve in favour of the exact match). Null leaves a
// scalar or record unchanged and empties a vector or map. A value of the wrong type, a
// fraction or exponent or out-of-range number for an integer, or bad base64 for bytes is an
// error; reading goes on past it and Finish returns the one earliest in the document.
//
// Field types: std::string, bool, integers, double, std::vector<uint8_t> (base64, as Go's
// []byte), nlohmann::ordered_json (kept as is, Go's json.RawMessage), records with FromJSON,
// and std::vector / string-keyed maps of these.
class JSONObjectReader {
 public:
  // typeName is the record's Go type as reflect prints it ("Contact", or "config.Contact" to
  // match Go's package-qualified texts exactly); it must outlive the reader, as a literal does.
  JSONObjectReader(const nlohmann::ordered_json& j, std::string_view typeName);
  JSONObjectReader(const JSONObjectReader&) = delete;
  JSONObjectReader& operator=(const JSONObjectReader&) = delete;

  template <class T>
  JSONObjectReader& Read(std::string_view key, T& field) {
    if (object_ == nullptr) return *this;
    const json_detail::Place at{structName_, path_, key};
    size_t position = 0;
    for (const auto& member : *object_) {
      if (KeyMatches(member.first, key))
        Keep(json_detail::Decode(member.second, field, at), position);
      ++position;
    }
    return *this;
  }

  Result<void> Finish() const;

 private:
  static bool KeyMatches(std::string_view key, std::string_view field);
  void Keep(std::optional<Error> err, size_t position);

  const nlohmann::ordered_json::object_t* object_ = nullptr;
  std::string_view structName_;
  std::string path_;
  std::optional<Error> error_;
  size_t errorPosition_ = 0;
};

// Go's json.Unmarshal into out: ParseJSON, then out's decoding (FromJSON for a record).
template <class T>
Result<void> DecodeJSON(std::string_view text, T& out) {
  Result<nlohmann::ordered_json> j = ParseJSON(text);
  if (!j) return Fail(j.error());
  if (auto err = json_detail::Decode(*j, out, json_detail::Place{})) return Fail(*err);
  return {};
}

template <class T>
void SetOptional(nlohmann::ordered_json& j, std::string_view key, const std::vector<T>& values) {
  if (values.empty()) return;
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const T& v : values) array.push_back(json_detail::EncodeElement(v));
  j[std::string(key)] = std::move(array);
}

}  // namespace norvex
