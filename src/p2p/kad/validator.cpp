/*
 * Splits the namespace out of a record key and passes the whole key to the validator registered
 * under it. Validate and Select both start in lookup, so a malformed key or an unregistered
 * namespace fails before a validator runs.
 */
#include "p2p/kad/validator.h"

#include "norvex/base/format.h"

namespace p2p::kad {

norvex::Result<std::string_view> KeyNamespace(std::string_view key) {
  // The search starts at 1 to skip the leading slash: in "/norvex/peer/ab" it stops at 7, which
  // gives "norvex".
  size_t slash = key.empty() || key[0] != '/' ? std::string_view::npos : key.find('/', 1);
  if (slash == std::string_view::npos) {
    return norvex::Fail(norvex::Errorf("%w %q", ErrInvalidRecordKey, std::string(key)));
  }
  // The view points into key and lives no longer than the key's text.
  return key.substr(1, slash - 1);
}

void Validators::Register(std::string ns, std::shared_ptr<const Validator> validator) {
  byNamespace_[std::move(ns)] = std::move(validator);
}

norvex::Result<const Validator*> Validators::lookup(std::string_view key) const {
  auto ns = KeyNamespace(key);
  if (!ns) return norvex::Fail(ns.error());
  auto it = byNamespace_.find(*ns);
  if (it == byNamespace_.end() || !it->second) {
    return norvex::Fail(norvex::Errorf("%w %q", ErrUnknownNamespace, std::string(*ns)));
  }
  return it->second.get();
}

norvex::Result<void> Validators::Validate(std::string_view key, norvex::ByteView value) const {
  auto validator = lookup(key);
  if (!validator) return norvex::Fail(validator.error());
  return (*validator)->Validate(key, value);
}

norvex::Result<size_t> Validators::Select(std::string_view key,
                                          std::span<const norvex::Bytes> values) const {
  auto validator = lookup(key);
  if (!validator) return norvex::Fail(validator.error());
  auto index = (*validator)->Select(key, values);
  // Callers can index values with the result; when values is empty, every index is refused.
  if (index && *index >= values.size()) {
    return norvex::Fail(
        norvex::Errorf("kad: validator selected value %d of %d", *index, values.size()));
  }
  return index;
}

}  // namespace p2p::kad
