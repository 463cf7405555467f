#include "p2p/kad/lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>

namespace p2p::kad {
namespace {

using multiformats::PeerID;

PeerID hashedPeer(uint32_t n) {
  norvex::Bytes key = {0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i)
    key.push_back(static_cast<uint8_t>((n * 2654435761u) >> (i % 4 * 8)));
  return PeerID::FromPublicKey(key).value();
}

// Nodes that answer FIND_NODE and GET_VALUE from their own routing tables, as a server would.
struct Network {
  std::vector<PeerID> ids;
  std::map<PeerID, RoutingTable> tables;
  std::set<PeerID> dead;
  std::map<PeerID, norvex::Bytes> values;  // the value each node holds for the one key
  PeerID liar;                             // answers with a flood of made-up peers

  explicit Network(size_t n) {
    for (uint32_t i = 0; i < n; ++i) ids.push_back(hashedPeer(i + 1));
    for (const auto& id : ids) {
      RoutingTable table(id);
      for (const auto& other : ids) table.Add(other);
      tables.emplace(id, std::move(table));
    }
  }

  std::vector<PeerID> trueClosest(const KadID& target, size_t k, const PeerID& exclude) const {
    std::vector<PeerID> live;
    for (const auto& id : ids) {
      if (id != exclude && !dead.contains(id) && id != liar) live.push_back(id);
    }
    std::sort(live.begin(), live.end(), [&](const PeerID& a, const PeerID& b) {
      return Closer(target, KadIDOf(a), KadIDOf(b));
    });
    live.resize(std::min(k, live.size()));
    return live;
  }

  // Runs the lookup to its end, answering queries in the order they were sent.
  size_t run(Lookup& lookup, const KadID& target) {
    std::deque<PeerID> pending;
    size_t queries = 0;
    uint32_t fake = 1'000'000;
    for (;;) {
      for (auto& p : lookup.NextQueries()) pending.push_back(p);
      if (lookup.Done() || pending.empty()) break;
      PeerID to = pending.front();
      pending.pop_front();
      ++queries;
      if (to == liar) {
        std::vector<PeerID> junk;
        for (int i = 0; i < 300; ++i) junk.push_back(hashedPeer(fake++));
        lookup.OnResponse(to, junk);
      } else if (dead.contains(to) || !tables.contains(to)) {
        lookup.OnFailure(to);
      } else {
        auto value = values.contains(to) ? std::optional(values[to]) : std::nullopt;
        lookup.OnResponse(to, tables.at(to).NearestPeers(target, kBucketSize), value);
      }
      EXPECT_LE(lookup.InFlight(), kAlpha);
    }
    return queries;
  }
};

TEST(LookupTest, FindsTheClosestPeersOfFiftyNodes) {
  Network net(50);
  PeerID self = net.ids[0];
  net.dead = {net.ids[7], net.ids[13], net.ids[21], net.ids[34], net.ids[40]};
  net.liar = net.ids[45];
  struct Case {
    const char* name;
    KadID target;
    size_t seeds;
  } cases[] = {
      {"random key", KadIDOf(norvex::AsBytes("/norvex/peer/ab")), 3},
      {"another key", KadIDOf(norvex::AsBytes("/norvex/mailbox/x/y")), 1},
      {"a node's own id", KadIDOf(net.ids[30]), 3},
  };
  for (const auto& c : cases) {
    // Start knowing only the few peers farthest from the target, so the lookup has to walk.
    std::vector<PeerID> all = net.trueClosest(c.target, 50, self);
    std::vector<PeerID> seeds(all.end() - static_cast<std::ptrdiff_t>(c.seeds), all.end());
    Lookup lookup(self, c.target, seeds);
    // The liar's made-up peers fail when asked, but only the nearest of them ever are.
    EXPECT_LT(net.run(lookup, c.target), 150u) << c.name;
    EXPECT_TRUE(lookup.Done()) << c.name;
    EXPECT_EQ(lookup.InFlight(), 0u) << c.name;
    EXPECT_EQ(lookup.Closest(), net.trueClosest(c.target, kBucketSize, self)) << c.name;
  }
}

TEST(LookupTest, GetValueStopsAtQuorum) {
  Network net(50);
  PeerID self = net.ids[0];
  KadID target = KadIDOf(norvex::AsBytes("/norvex/peer/ab"));
  auto holders = net.trueClosest(target, 5, self);
  for (const auto& h : holders) net.values[h] = {1, 2, 3};

  Lookup lookup(self, target, net.tables.at(self).NearestPeers(target, 3), {.quorum = 3});
  net.run(lookup, target);
  EXPECT_TRUE(lookup.Done());
  ASSERT_EQ(lookup.Values().size(), 3u);
  for (const auto& v : lookup.Values()) {
    EXPECT_TRUE(std::find(holders.begin(), holders.end(), v.from) != holders.end());
    EXPECT_EQ(v.value, (norvex::Bytes{1, 2, 3}));
  }

  // Nobody holds the key: the lookup still ends, with no value and the closest peers known.
  net.values.clear();
  Lookup miss(self, target, net.tables.at(self).NearestPeers(target, 3), {.quorum = 3});
  net.run(miss, target);
  EXPECT_TRUE(miss.Done());
  EXPECT_TRUE(miss.Values().empty());
  EXPECT_EQ(miss.Closest().size(), kBucketSize);
}

TEST(LookupTest, EdgeCases) {
  PeerID self = hashedPeer(1);
  KadID target = KadIDOf(hashedPeer(2));
  // No seeds, or only ourselves: nothing to ask, done at once.
  std::vector<PeerID> selfOnly = {self};
  Lookup empty(self, target, selfOnly);
  EXPECT_TRUE(empty.Done());
  EXPECT_TRUE(empty.NextQueries().empty());

  std::vector<PeerID> seeds = {hashedPeer(2), hashedPeer(3), hashedPeer(4), hashedPeer(5)};
  Lookup lookup(self, target, seeds);
  auto first = lookup.NextQueries();
  EXPECT_EQ(first.size(), kAlpha);
  EXPECT_TRUE(lookup.NextQueries().empty());  // alpha already in flight
  // Answers from peers never asked, or twice, change nothing.
  PeerID notAsked = *std::find_if(seeds.begin(), seeds.end(), [&](const PeerID& p) {
    return std::find(first.begin(), first.end(), p) == first.end();
  });
  lookup.OnResponse(hashedPeer(99), seeds);
  lookup.OnFailure(notAsked);
  EXPECT_EQ(lookup.InFlight(), kAlpha);
  lookup.OnFailure(first[0]);
  lookup.OnFailure(first[0]);
  EXPECT_EQ(lookup.InFlight(), kAlpha - 1);
  auto second = lookup.NextQueries();
  ASSERT_EQ(second.size(), 1u);
  for (const auto& p : {first[1], first[2], second[0]}) lookup.OnResponse(p, {});
  EXPECT_TRUE(lookup.Done());
  EXPECT_EQ(lookup.Closest().size(), 3u);
}

}  // namespace
}  // namespace p2p::kad
