#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"

namespace p2p::kad {

// Decides which values the DHT may hold under the keys of one namespace.
class Validator {
 public:
  virtual ~Validator() = default;
  // No error when value may be stored under key; called with the whole key.
  virtual norvex::Result<void> Validate(std::string_view key, norvex::ByteView value) const = 0;
  // The index of the current value among several for one key.
  virtual norvex::Result<size_t> Select(std::string_view key,
                                        std::span<const norvex::Bytes> values) const = 0;
};

inline const norvex::Error ErrInvalidRecordKey = norvex::NewError("kad: invalid record key");
inline const norvex::Error ErrUnknownNamespace =
    norvex::NewError("kad: no validator for namespace");

// The namespace of a key "/<namespace>/<rest>"; a key without both slashes has none.
norvex::Result<std::string_view> KeyNamespace(std::string_view key);

// The validators by namespace. A key whose namespace has no validator is refused, so nothing
// unchecked is ever stored or returned.
class Validators {
 public:
  // Replaces any validator registered before for the namespace.
  void Register(std::string ns, std::shared_ptr<const Validator> validator);

  norvex::Result<void> Validate(std::string_view key, norvex::ByteView value) const;
  norvex::Result<size_t> Select(std::string_view key, std::span<const norvex::Bytes> values) const;

 private:
  norvex::Result<const Validator*> lookup(std::string_view key) const;

  std::map<std::string, std::shared_ptr<const Validator>, std::less<>> byNamespace_;
};

}  // namespace p2p::kad
