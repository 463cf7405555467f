/*
 * Stores records in a hash map, with one time-ordered index for local records, one for remote
 * records, and a count per remote peer. link and unlink keep these in step with the map, so an
 * entry's time or origin may change only between an unlink and a link. Both public puts run
 * through put, which clears expired records, applies the quota and validates before it replaces or
 * adds.
 */
#include "p2p/kad/record_store.h"

#include <array>
#include <iterator>

#include "norvex/base/format.h"

namespace p2p::kad {

using multiformats::PeerID;

RecordStore::RecordStore(const Validators& validators, norvex::Duration maxAge, size_t maxRecords,
                         size_t maxPerPeer)
    : validators_(validators), maxAge_(maxAge), maxRecords_(maxRecords), maxPerPeer_(maxPerPeer) {}

bool RecordStore::expired(const StoredRecord& rec, norvex::Time now) const {
  // The bound itself counts as expired: with 36 hours, a record received at t0 is gone at t0 +
  // 36h.
  return now.Sub(rec.received) >= maxAge_;
}

void RecordStore::link(Records::iterator it) {
  indexOf(it->second).emplace(it->second.record.received, it->first);
  if (it->second.from) ++perPeer_[*it->second.from];
}

// Must run while received and from still hold what link saw: the index entry is found by that
// time, and that peer's count falls. A count reaching zero is removed, so perPeer_ lists only
// peers that hold records.
void RecordStore::unlink(Records::iterator it) {
  indexOf(it->second).erase({it->second.record.received, it->first});
  if (const auto& from = it->second.from) {
    auto count = perPeer_.find(*from);
    if (--count->second == 0) perPeer_.erase(count);
  }
}

void RecordStore::erase(Records::iterator it) {
  // Unlink first, because the index compares views into the key that records_.erase frees.
  unlink(it);
  records_.erase(it);
}

size_t RecordStore::CountFrom(const PeerID& peer) const {
  auto it = perPeer_.find(peer);
  return it == perPeer_.end() ? 0 : it->second;
}

bool RecordStore::overQuota(const PeerID& peer) const { return CountFrom(peer) >= maxPerPeer_; }

norvex::Result<void> RecordStore::Put(std::string_view key, norvex::Bytes value, norvex::Time now) {
  return put(std::nullopt, key, std::move(value), now);
}

norvex::Result<void> RecordStore::PutFrom(const PeerID& from, std::string_view key,
                                          norvex::Bytes value, norvex::Time now) {
  return put(from, key, std::move(value), now);
}

norvex::Result<void> RecordStore::put(const std::optional<PeerID>& from, std::string_view key,
                                      norvex::Bytes value, norvex::Time now) {
  if (key.size() > kMaxRecordKeySize) {
    return norvex::Fail(
        norvex::Errorf("%w: %d bytes, at most %d", ErrKeyTooLarge, key.size(), kMaxRecordKeySize));
  }
  if (value.size() > kMaxRecordValueSize) {
    return norvex::Fail(norvex::Errorf("%w: %d bytes, at most %d", ErrValueTooLarge, value.size(),
                                       kMaxRecordValueSize));
  }
  // Runs before the lookup so that an expired record neither competes in Select nor uses up quota
  // or room.
  Expire(now);
  auto it = records_.find(key);
  // The peer the record will count against: none when it is local or stays local.
  std::optional<PeerID> owner = from;
  if (it != records_.end() && !it->second.from) owner.reset();
  // The quota matters only if the peer's count would grow. At 256 of 256 it may renew its own key,
  // but not add one or take over another peer's.
  if (owner && (it == records_.end() || it->second.from != owner) && overQuota(*owner)) {
    return norvex::Fail(norvex::Errorf("%w: %s holds %d records", ErrRecordQuota, owner->String(),
                                       CountFrom(*owner)));
  }
  if (auto valid = validators_.Validate(key, value); !valid) return valid;
  if (it != records_.end()) {
    // An equal value skips Select and just renews the time and owner. Otherwise the new value goes
    // in first, so index 0 means it wins.
    if (it->second.record.value != value) {
      std::array<norvex::Bytes, 2> values = {value, it->second.record.value};
      auto index = validators_.Select(key, values);
      if (!index) return norvex::Fail(index.error());
      if (*index != 0) return norvex::Fail(ErrOlderRecord);
    }
    unlink(it);
    it->second = {{std::move(value), now}, std::move(owner)};
    link(it);
    return {};
  }
  // Evicting one record is enough, as records are added one at a time. It waits until after
  // validation so that a refused value costs no held record.
  if (records_.size() >= maxRecords_) {
    if (remoteByAge_.empty()) return norvex::Fail(ErrStoreFull);
    erase(records_.find(remoteByAge_.begin()->second));
  }
  auto [added, _] = records_.emplace(std::string(key), Entry{{std::move(value), now}, owner});
  link(added);
  return {};
}

std::optional<StoredRecord> RecordStore::Get(std::string_view key, norvex::Time now) {
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  if (expired(it->second.record, now) || !validators_.Validate(key, it->second.record.value)) {
    erase(it);
    return std::nullopt;
  }
  return it->second.record;
}

void RecordStore::Expire(norvex::Time now) {
  for (AgeIndex* index : {&localByAge_, &remoteByAge_}) {
    // The oldest come first, so the loop can stop at the first live record. erase also takes the
    // front out of this index, which moves the loop on.
    while (!index->empty() && now.Sub(index->begin()->first) >= maxAge_) {
      erase(records_.find(index->begin()->second));
    }
  }
}

}  // namespace p2p::kad
