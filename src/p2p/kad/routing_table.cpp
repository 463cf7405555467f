/*
 * Sorts peers into buckets by how many leading bits their KadID shares with ours. Position within
 * a bucket records recency: Add moves a known peer to the back, so the front is the one to check
 * when a full bucket makes a newcomer wait. Remove fills the gap from the waiting peers, and
 * NearestPeers ranks the entries of all buckets.
 */
#include "p2p/kad/routing_table.h"

#include <algorithm>

namespace p2p::kad {
namespace {

template <typename Entries, typename Peer>
auto findPeer(Entries& entries, const Peer& peer) {
  return std::find_if(entries.begin(), entries.end(),
                      [&](const auto& e) { return e.peer == peer; });
}

}  // namespace

RoutingTable::RoutingTable(const multiformats::PeerID& self, size_t bucketSize,
                           size_t replacementCacheSize)
    : self_(KadIDOf(self)),
      bucketSize_(bucketSize),
      replacementCacheSize_(replacementCacheSize),
      buckets_(kKeyBits) {}

AddResult RoutingTable::Add(const multiformats::PeerID& peer) {
  if (peer.ToBytes().empty()) return {};
  KadID id = KadIDOf(peer);
  size_t cpl = CommonPrefixLen(self_, id);
  // All bits shared means our own id. buckets_ has kKeyBits elements, so this index would run past
  // its end.
  if (cpl == kKeyBits) return {};
  Bucket& bucket = buckets_[cpl];

  if (auto it = findPeer(bucket.entries, peer); it != bucket.entries.end()) {
    // Moves the peer to the back and keeps the others in order: refreshing A in A B C leaves B C
    // A.
    std::rotate(it, it + 1, bucket.entries.end());
    return {AddResult::Kind::kRefreshed, std::nullopt};
  }
  // Room here means that nobody waits, since Remove refills a bucket while replacements last. The
  // peer therefore can't end up in both lists.
  if (bucket.entries.size() < bucketSize_) {
    bucket.entries.push_back({peer, id});
    ++size_;
    return {AddResult::Kind::kAdded, std::nullopt};
  }
  AddResult result{AddResult::Kind::kPending, bucket.entries.front().peer};
  if (auto it = findPeer(bucket.replacements, peer); it != bucket.replacements.end()) {
    std::rotate(it, it + 1, bucket.replacements.end());
    // checkLiveness stays set here too, although the kind is not kPending.
    result.kind = AddResult::Kind::kRefreshed;
    return result;
  }
  // With no cache the peer is not kept, though the result is still kPending. Going on would erase
  // from an empty vector.
  if (replacementCacheSize_ == 0) return result;
  if (bucket.replacements.size() >= replacementCacheSize_) {
    bucket.replacements.erase(bucket.replacements.begin());
  }
  bucket.replacements.push_back({peer, id});
  return result;
}

bool RoutingTable::Remove(const multiformats::PeerID& peer) {
  if (peer.ToBytes().empty()) return false;
  size_t cpl = CommonPrefixLen(self_, KadIDOf(peer));
  if (cpl == kKeyBits) return false;
  Bucket& bucket = buckets_[cpl];
  // A waiting peer was never counted in size_, so dropping it leaves the size alone.
  if (auto it = findPeer(bucket.replacements, peer); it != bucket.replacements.end()) {
    bucket.replacements.erase(it);
    return true;
  }
  auto it = findPeer(bucket.entries, peer);
  if (it == bucket.entries.end()) return false;
  bucket.entries.erase(it);
  --size_;
  // The peer heard from last is promoted. With 20 entries and 3 waiting, this leaves 20 and 2, and
  // size_ ends where it began.
  if (!bucket.replacements.empty()) {
    bucket.entries.push_back(std::move(bucket.replacements.back()));
    bucket.replacements.pop_back();
    ++size_;
  }
  return true;
}

bool RoutingTable::Contains(const multiformats::PeerID& peer) const {
  if (peer.ToBytes().empty()) return false;
  size_t cpl = CommonPrefixLen(self_, KadIDOf(peer));
  if (cpl == kKeyBits) return false;
  const auto& entries = buckets_[cpl].entries;
  return findPeer(entries, peer) != entries.end();
}

std::vector<multiformats::PeerID> RoutingTable::NearestPeers(const KadID& target,
                                                             size_t count) const {
  std::vector<const Entry*> all;
  all.reserve(size_);
  // Buckets are ordered by closeness to us, not to target, so every entry is a candidate.
  for (const auto& bucket : buckets_) {
    for (const auto& e : bucket.entries) all.push_back(&e);
  }
  count = std::min(count, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count), all.end(),
                    [&](const Entry* a, const Entry* b) { return Closer(target, a->id, b->id); });
  std::vector<multiformats::PeerID> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out.push_back(all[i]->peer);
  return out;
}

}  // namespace p2p::kad
