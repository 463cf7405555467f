#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "norvex/base/bytes.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "p2p/kad/validator.h"
#include "p2p/multiformats/peer_id.h"

namespace p2p::kad {

// How long a stored record is kept after it was last put.
inline constexpr norvex::Duration kRecordMaxAge = std::chrono::hours(36);
inline constexpr size_t kMaxStoredRecords = 4096;
// One remote peer holds at most this many records, so that it takes at most a sixteenth of the
// store.
inline constexpr size_t kMaxRecordsPerPeer = kMaxStoredRecords / 16;
// Far above the signed records the DHT carries; with the key bound it caps the store at
// kMaxStoredRecords * (kMaxRecordKeySize + kMaxRecordValueSize) bytes of records.
inline constexpr size_t kMaxRecordValueSize = 64 * 1024;
inline constexpr size_t kMaxRecordKeySize = 1024;

inline const norvex::Error ErrOlderRecord =
    norvex::NewError("can't replace a newer value with an older value");
inline const norvex::Error ErrStoreFull = norvex::NewError("kad: record store full");
inline const norvex::Error ErrRecordQuota = norvex::NewError("kad: record quota of peer reached");
inline const norvex::Error ErrValueTooLarge = norvex::NewError("kad: record value too large");
inline const norvex::Error ErrKeyTooLarge = norvex::NewError("kad: record key too large");

struct StoredRecord {
  norvex::Bytes value;
  norvex::Time received;
};

// The records this node holds, by key. Time is passed in, so expiry needs no clock here.
//
// Every record has an origin: local (put by this node through Put: the router's PutValue, and
// GetValue when it finds a newer value for a key held here) or the remote peer whose PUT_VALUE
// stored it (PutFrom). The rules that keep one peer from taking the store:
//   - A remote peer holds at most maxPerPeer records (ErrRecordQuota past that). A put of a key
//     it already holds replaces its record and does not count twice; a put that replaces
//     another peer's record moves that record to the new peer.
//   - Local records count against no peer and are never evicted, only expired. A remote put to
//     a key held locally (a newer value of our own record) leaves the record local.
//   - A new key in a full store first drops the expired records, then evicts the remote record
//     received longest ago; only a store full of local records refuses it (ErrStoreFull).
class RecordStore {
 public:
  // validators must outlive the store.
  explicit RecordStore(const Validators& validators, norvex::Duration maxAge = kRecordMaxAge,
                       size_t maxRecords = kMaxStoredRecords,
                       size_t maxPerPeer = kMaxRecordsPerPeer);

  // Validates the value and stores it as a local record, unless a different unexpired record is
  // held for the key and Select does not prefer the new one (ErrOlderRecord). A key or value
  // over its bound is refused before anything else (ErrKeyTooLarge, ErrValueTooLarge).
  norvex::Result<void> Put(std::string_view key, norvex::Bytes value, norvex::Time now);
  // Put for a record that the remote peer from sent, under the rules above.
  norvex::Result<void> PutFrom(const multiformats::PeerID& from, std::string_view key,
                               norvex::Bytes value, norvex::Time now);
  // The unexpired record under key, validated again since a validator may judge by time; an
  // expired or no longer valid record is dropped.
  std::optional<StoredRecord> Get(std::string_view key, norvex::Time now);
  // Drops every expired record.
  void Expire(norvex::Time now);
  size_t Size() const { return records_.size(); }
  // The records that the remote peer holds here.
  size_t CountFrom(const multiformats::PeerID& peer) const;

 private:
  struct Entry {
    StoredRecord record;
    std::optional<multiformats::PeerID> from;  // nullopt: local
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  using Records = std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>>;
  // By received time, then key; the views point into the keys of records_, which stay put.
  using AgeIndex = std::set<std::pair<norvex::Time, std::string_view>>;

  norvex::Result<void> put(const std::optional<multiformats::PeerID>& from, std::string_view key,
                           norvex::Bytes value, norvex::Time now);
  bool expired(const StoredRecord& rec, norvex::Time now) const;
  AgeIndex& indexOf(const Entry& e) { return e.from ? remoteByAge_ : localByAge_; }
  void link(Records::iterator it);    // into its index and its peer's count
  void unlink(Records::iterator it);  // out of both
  void erase(Records::iterator it);
  bool overQuota(const multiformats::PeerID& peer) const;

  const Validators& validators_;
  norvex::Duration maxAge_;
  size_t maxRecords_;
  size_t maxPerPeer_;
  Records records_;
  AgeIndex localByAge_;
  AgeIndex remoteByAge_;
  std::unordered_map<multiformats::PeerID, size_t> perPeer_;
};

}  // namespace p2p::kad
