#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "p2p/kad/key.h"
#include "p2p/multiformats/peer_id.h"

namespace p2p::kad {

inline constexpr size_t kBucketSize = 20;           // k
inline constexpr size_t kReplacementCacheSize = 8;  // per bucket

// What Add did with a peer.
struct AddResult {
  enum class Kind {
    kAdded,      // placed in its bucket
    kRefreshed,  // already there (or already waiting), now marked as the most recently seen
    kPending,    // its bucket is full: the peer waits in the replacement cache
    kRejected,   // our own id or the empty id
  };
  Kind kind = Kind::kRejected;
  // With kPending: the bucket's least recently seen peer, whose liveness the caller should check.
  // Alive, the caller reports it through Add (which keeps it); dead, through Remove (which lets
  // the newest waiting peer take its place).
  std::optional<multiformats::PeerID> checkLiveness;
};

// The k-buckets around our own id: bucket i holds peers whose ids share exactly i leading bits
// with ours. Every bucket and replacement cache is bounded, so the table never exceeds
// 256 * (kBucketSize + kReplacementCacheSize) peers whatever it is fed.
class RoutingTable {
 public:
  explicit RoutingTable(const multiformats::PeerID& self, size_t bucketSize = kBucketSize,
                        size_t replacementCacheSize = kReplacementCacheSize);

  // Records that we heard from the peer.
  AddResult Add(const multiformats::PeerID& peer);
  // Drops the peer from its bucket (promoting the newest waiting peer) or from the cache.
  // Returns whether it was in either.
  bool Remove(const multiformats::PeerID& peer);

  bool Contains(const multiformats::PeerID& peer) const;
  // Up to count bucket peers (waiting peers are not offered), nearest to target first.
  std::vector<multiformats::PeerID> NearestPeers(const KadID& target, size_t count) const;
  // Peers in the buckets, not counting those waiting.
  size_t Size() const { return size_; }

 private:
  struct Entry {
    multiformats::PeerID peer;
    KadID id;
  };
  struct Bucket {
    std::vector<Entry> entries;       // least recently seen first
    std::vector<Entry> replacements;  // oldest first
  };

  KadID self_;
  size_t bucketSize_;
  size_t replacementCacheSize_;
  std::vector<Bucket> buckets_;
  size_t size_ = 0;
};

}  // namespace p2p::kad
