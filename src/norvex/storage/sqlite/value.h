#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "norvex/base/bytes.h"

namespace norvex::sqlite {

// One SQL value, as bound to a statement's parameter or read from a result column. It borrows
// text and blobs: whatever it was made from must outlive the call it is passed to.
//
// Every statement of the store takes its values through this type, so values are always bound
// as parameters and never become part of the SQL text.
class Value {
 public:
  // SQLite's storage classes.
  enum class Type { kNull, kInteger, kReal, kText, kBlob };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}

  // Only a real bool binds as a boolean (0 or 1); a stray pointer must not turn into one.
  template <class B>
  requires std::same_as<B, bool> Value(B v) : type_(Type::kInteger), int_(v ? 1 : 0) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T v)
      : type_(Type::kInteger), int_(static_cast<int64_t>(v)) {}
  // SQLite integers are signed 64 bits; a larger unsigned value fails when it is bound.
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T v)
      : type_(Type::kInteger), int_(static_cast<int64_t>(v)) {
    if (static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      type_ = Type::kNull;
      outOfRange_ = true;
    }
  }
  Value(double v) : type_(Type::kReal), real_(v) {}
  Value(float v) : type_(Type::kReal), real_(v) {}

  Value(std::string_view v) : type_(Type::kText), data_(v.data()), size_(v.size()) {}
  Value(const std::string& v) : Value(std::string_view(v)) {}
  // A null pointer binds as NULL.
  Value(const char* v) : type_(v ? Type::kText : Type::kNull), data_(v) {
    if (v) size_ = std::char_traits<char>::length(v);
  }

  Value(ByteView v)
      : type_(Type::kBlob), data_(reinterpret_cast<const char*>(v.data())), size_(v.size()) {}
  Value(const Bytes& v) : Value(ByteView(v)) {}

  // An empty optional binds as NULL.
  template <class T>
  requires std::constructible_from<Value, const T&> Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  // A value of the given storage class over borrowed bytes (text or blob).
  static Value Borrowed(Type type, const void* data, size_t size) {
    Value v;
    v.type_ = type;
    v.data_ = static_cast<const char*>(data);
    v.size_ = size;
    return v;
  }

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::kNull; }
  int64_t Int() const { return int_; }
  double Real() const { return real_; }
  // The bytes of a text or blob value.
  std::string_view Text() const { return std::string_view(data_ ? data_ : "", size_); }
  ByteView Blob() const { return AsBytes(Text()); }

  // True for an unsigned integer that SQLite cannot hold.
  bool OutOfRange() const { return outOfRange_; }

 private:
  Type type_ = Type::kNull;
  bool outOfRange_ = false;
  int64_t int_ = 0;
  double real_ = 0;
  const char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace norvex::sqlite
