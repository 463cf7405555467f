#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "norvex/base/bytes.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "p2p/kad/validator.h"

namespace p2p::kad {

// How long a stored record is kept after it was last put.
inline constexpr norvex::Duration kRecordMaxAge = std::chrono::hours(36);
inline constexpr size_t kMaxStoredRecords = 4096;

inline const norvex::Error ErrOlderRecord =
    norvex::NewError("can't replace a newer value with an older value");
inline const norvex::Error ErrStoreFull = norvex::NewError("kad: record store full");

struct StoredRecord {
  norvex::Bytes value;
  norvex::Time received;
};

// The records this node holds, by key. Time is passed in, so expiry needs no clock here.
class RecordStore {
 public:
  // validators must outlive the store.
  explicit RecordStore(const Validators& validators, norvex::Duration maxAge = kRecordMaxAge,
                       size_t maxRecords = kMaxStoredRecords);

  // Validates the value and stores it, unless a different unexpired record is held for the key
  // and Select does not prefer the new one (ErrOlderRecord).
  norvex::Result<void> Put(std::string_view key, norvex::Bytes value, norvex::Time now);
  // The unexpired record under key, validated again since a validator may judge by time; an
  // expired or no longer valid record is dropped.
  std::optional<StoredRecord> Get(std::string_view key, norvex::Time now);
  // Drops every expired record.
  void Expire(norvex::Time now);
  size_t Size() const { return records_.size(); }

 private:
  bool expired(const StoredRecord& rec, norvex::Time now) const;

  const Validators& validators_;
  norvex::Duration maxAge_;
  size_t maxRecords_;
  std::unordered_map<std::string, StoredRecord> records_;
};

}  // namespace p2p::kad
