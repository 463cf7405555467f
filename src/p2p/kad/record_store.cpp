#include "p2p/kad/record_store.h"

#include <array>
#include <iterator>

#include "norvex/base/format.h"

namespace p2p::kad {

RecordStore::RecordStore(const Validators& validators, norvex::Duration maxAge, size_t maxRecords)
    : validators_(validators), maxAge_(maxAge), maxRecords_(maxRecords) {}

bool RecordStore::expired(const StoredRecord& rec, norvex::Time now) const {
  return now.Sub(rec.received) >= maxAge_;
}

norvex::Result<void> RecordStore::Put(std::string_view key, norvex::Bytes value, norvex::Time now) {
  if (auto valid = validators_.Validate(key, value); !valid) return valid;
  std::string k(key);
  auto it = records_.find(k);
  if (it != records_.end() && expired(it->second, now)) {
    records_.erase(it);
    it = records_.end();
  }
  if (it != records_.end()) {
    if (it->second.value != value) {
      std::array<norvex::Bytes, 2> values = {value, it->second.value};
      auto index = validators_.Select(key, values);
      if (!index) return norvex::Fail(index.error());
      if (*index != 0) return norvex::Fail(ErrOlderRecord);
    }
    it->second = {std::move(value), now};
    return {};
  }
  if (records_.size() >= maxRecords_) {
    Expire(now);
    if (records_.size() >= maxRecords_) return norvex::Fail(ErrStoreFull);
  }
  records_.emplace(std::move(k), StoredRecord{std::move(value), now});
  return {};
}

std::optional<StoredRecord> RecordStore::Get(std::string_view key, norvex::Time now) {
  auto it = records_.find(std::string(key));
  if (it == records_.end()) return std::nullopt;
  if (expired(it->second, now) || !validators_.Validate(key, it->second.value)) {
    records_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void RecordStore::Expire(norvex::Time now) {
  std::erase_if(records_, [&](const auto& entry) { return expired(entry.second, now); });
}

}  // namespace p2p::kad
