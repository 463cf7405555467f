#include "p2p/kad/routing_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "p2p/kad/kad_test_util.h"

namespace p2p::kad {
namespace {

using multiformats::PeerID;
using testing::peerN;

// A distinct peer id per n: an inlined Ed25519-shaped key with n in its bytes.
// Peers that fall into bucket cpl of self, found by trying ids in turn.
std::vector<PeerID> peersInBucket(const PeerID& self, size_t cpl, size_t count, uint32_t& next) {
  std::vector<PeerID> out;
  while (out.size() < count) {
    PeerID p = peerN(next++);
    if (CommonPrefixLen(KadIDOf(self), KadIDOf(p)) == cpl) out.push_back(p);
  }
  return out;
}

TEST(RoutingTableTest, AddRefusesSelfAndEmpty) {
  PeerID self = peerN(0);
  RoutingTable table(self);
  EXPECT_EQ(table.Add(self).kind, AddResult::Kind::kRejected);
  EXPECT_EQ(table.Add(PeerID()).kind, AddResult::Kind::kRejected);
  EXPECT_EQ(table.Add(peerN(1)).kind, AddResult::Kind::kAdded);
  EXPECT_EQ(table.Add(peerN(1)).kind, AddResult::Kind::kRefreshed);
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_FALSE(table.Remove(self));
  EXPECT_TRUE(table.Remove(peerN(1)));
  EXPECT_FALSE(table.Remove(peerN(1)));
  EXPECT_EQ(table.Size(), 0u);
}

TEST(RoutingTableTest, FullBucketKeepsLivePeersAndReplacesDeadOnes) {
  PeerID self = peerN(0);
  RoutingTable table(self, /*bucketSize=*/3, /*replacementCacheSize=*/2);
  uint32_t next = 1;
  auto peers = peersInBucket(self, 0, 6, next);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(table.Add(peers[i]).kind, AddResult::Kind::kAdded);

  // The bucket is full: the newcomer waits and the least recently seen entry is to be checked.
  AddResult r = table.Add(peers[3]);
  EXPECT_EQ(r.kind, AddResult::Kind::kPending);
  EXPECT_EQ(r.checkLiveness, peers[0]);
  EXPECT_FALSE(table.Contains(peers[3]));

  // peers[0] answered: it stays, and the next check falls on peers[1].
  EXPECT_EQ(table.Add(peers[0]).kind, AddResult::Kind::kRefreshed);
  r = table.Add(peers[4]);
  EXPECT_EQ(r.kind, AddResult::Kind::kPending);
  EXPECT_EQ(r.checkLiveness, peers[1]);

  // The cache holds two: peers[5] pushes out peers[3], the oldest waiting.
  EXPECT_EQ(table.Add(peers[5]).kind, AddResult::Kind::kPending);

  // peers[1] failed its check: the newest waiting peer takes its place.
  EXPECT_TRUE(table.Remove(peers[1]));
  EXPECT_TRUE(table.Contains(peers[5]));
  EXPECT_TRUE(table.Remove(peers[2]));
  EXPECT_TRUE(table.Contains(peers[4]));
  EXPECT_TRUE(table.Remove(peers[0]));
  EXPECT_FALSE(table.Contains(peers[3]));
  EXPECT_EQ(table.Size(), 2u);
}

TEST(RoutingTableTest, StaysBoundedUnderGarbagePeers) {
  PeerID self = peerN(0);
  RoutingTable table(self);
  for (uint32_t n = 1; n <= 800; ++n) table.Add(peerN(n));
  // Random ids fill the low buckets: half of them share no bit with us, a quarter one bit...
  // so at most k sit in each bucket and the table stays far below what it was fed.
  EXPECT_LE(table.Size(), 8 * kBucketSize);
  EXPECT_GE(table.Size(), 4 * kBucketSize);
  size_t before = table.Size();
  for (uint32_t n = 1; n <= 800; ++n) table.Add(peerN(n));
  EXPECT_EQ(table.Size(), before);
}

TEST(RoutingTableTest, NearestPeersAreSortedByDistance) {
  PeerID self = peerN(0);
  RoutingTable table(self);
  std::vector<PeerID> added;
  for (uint32_t n = 1; n <= 100; ++n) {
    if (table.Add(peerN(n)).kind == AddResult::Kind::kAdded) added.push_back(peerN(n));
  }
  KadID target = KadIDOf(peerN(5000));
  std::sort(added.begin(), added.end(), [&](const PeerID& a, const PeerID& b) {
    return Closer(target, KadIDOf(a), KadIDOf(b));
  });
  auto nearest = table.NearestPeers(target, kBucketSize);
  ASSERT_EQ(nearest.size(), kBucketSize);
  EXPECT_EQ(nearest, std::vector<PeerID>(added.begin(), added.begin() + kBucketSize));
  EXPECT_EQ(table.NearestPeers(target, 1000).size(), table.Size());
  EXPECT_TRUE(RoutingTable(self).NearestPeers(target, 5).empty());
}

}  // namespace
}  // namespace p2p::kad
