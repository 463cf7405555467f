// The service in a loopback network of twelve: every node publishes its peer, mailbox and index
// records, and resolves those of the three nodes after it and of the three nodes with something
// to get past (a forged and an older copy, a delegate that never published, a renamed profile),
// while two stand-in DHT nodes that store whatever they are sent hold a tampered and an older
// copy of records. So every node's records are found by at least three others through the
// routing of the whole network, and every node finds the contested ones; resolving all pairs
// proved nothing more for five times the work. No bucket of twelve nodes is full, as none was of
// twenty, which cost three times the work (each get asks every node): full buckets are for the
// router's fifty-node tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/discovery/dht/keys.h"
#include "norvex/discovery/dht/network_test_util.h"
#include "p2p/crypto/keys.h"
#include "p2p/kad/dht.h"
#include "p2p/kad/key.h"
#include "p2p/kad/message.h"
#include "p2p/multiformats/peer_address.h"

namespace norvex::dht {
namespace {

using namespace std::chrono_literals;
using p2p::multiformats::Multiaddr;
using p2p::multiformats::PeerID;
using testing::MakeIdentity;
using testing::Network;

constexpr size_t kNodes = 12;
// The nodes each node resolves: the three after it, the node whose record has a forged and an
// older copy (7), the node that names a delegate first that never published (5), the renamed
// node (9).
std::vector<size_t> targetsOf(size_t i) {
  std::vector<size_t> out;
  for (size_t j :
       {(i + 1) % kNodes, (i + 2) % kNodes, (i + 3) % kNodes, size_t{7}, size_t{5}, size_t{9}}) {
    if (j != i && std::find(out.begin(), out.end(), j) == out.end()) out.push_back(j);
  }
  return out;
}
constexpr std::string_view kNamespace = "norvex/v1";

// Takes whatever it is sent and, once it holds a record, keeps it: a peer that serves stale or
// forged copies however often it is told better.
class StubbornValidator : public p2p::kad::Validator {
 public:
  Result<void> Validate(std::string_view, ByteView) const override { return {}; }
  Result<size_t> Select(std::string_view, std::span<const Bytes> values) const override {
    if (values.empty()) return Fail(NewError("no values"));
    return values.size() - 1;  // the record store passes the held record last
  }
};

p2p::crypto::PrivateKey keyOf(uint32_t n) {
  std::vector<uint8_t> seed(p2p::crypto::PrivateKey::kSeedSize, 0xA5);
  for (int i = 0; i < 4; ++i) seed[i] = static_cast<uint8_t>(n >> (8 * i));
  return *p2p::crypto::PrivateKey::FromSeed(seed);
}

bool closerThanAll(const std::string& key, const PeerID& candidate,
                   const std::vector<PeerID>& others) {
  const auto target = p2p::kad::KadIDOf(AsBytes(key));
  const auto mine = p2p::kad::KadIDOf(candidate);
  return std::all_of(others.begin(), others.end(), [&](const PeerID& o) {
    return p2p::kad::Closer(target, mine, p2p::kad::KadIDOf(o));
  });
}

// A DHT node on loopback with the stubborn validator, its key chosen so that it is closer to
// key than every peer in others; it joins through bootstrap when told to.
struct StubbornNode {
  StubbornNode(const std::string& key, const std::vector<PeerID>& others, uint32_t from,
               const std::string& bootstrap) {
    uint32_t n = from;
    while (!closerThanAll(key, p2p::host::PeerIDFromKey(keyOf(n).Public()), others)) ++n;
    auto h = p2p::host::Host::Create(
        {.identity = keyOf(n), .listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")}});
    EXPECT_TRUE(h) << h.error().Text();
    host = std::move(*h);
    p2p::kad::DHTOptions opts;
    opts.protocolPrefix = "/norvex";
    opts.validators.Register("norvex", std::make_shared<StubbornValidator>());
    opts.bootstrapPeers.push_back(*p2p::multiformats::ParsePeerAddress(bootstrap));
    auto r = p2p::kad::DHT::Create(*host, std::move(opts));
    EXPECT_TRUE(r) << r.error().Text();
    router = std::move(*r);
  }
  ~StubbornNode() {
    router->Close();
    host->Close();
  }
  std::string addr() const {
    return host->ListenAddrs().front().ToString() + "/p2p/" + host->ID().ToString();
  }

  std::unique_ptr<p2p::host::Host> host;
  std::unique_ptr<p2p::kad::DHT> router;
};

std::string encoded(const protocol::SignedPeerAdvertisement& rec) {
  return *CanonicalJSON(ToJSON(rec));
}

struct Latencies {
  std::mutex mu;
  std::vector<double> ms;
  void add(std::chrono::steady_clock::time_point since) {
    std::lock_guard g(mu);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
                     .count());
  }
  std::string summary() {
    std::lock_guard g(mu);
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return "none";
    return Sprintf("median %.1f ms, p95 %.1f ms over %d", ms[ms.size() / 2],
                   ms[std::min(ms.size() - 1, ms.size() * 95 / 100)],
                   static_cast<int64_t>(ms.size()));
  }
};

TEST(ServiceNetwork, TwelveNodesFindEachOtherPastForgedAndStaleCopies) {
  Network net(kNodes);
  auto& nodes = net.nodes;
  std::vector<PeerID> ours;
  for (const auto& n : nodes) ours.push_back(n.svc->Host().ID());

  // Two stand-ins closest to the key of node 7's peer record: one holds a forged copy, the other
  // an older genuine one. A third identity never joins; the first stand-in holds the only copy of
  // its record, forged.
  const auto& target = nodes[7].id;
  const std::string targetKey = PeerKey(kNamespace, target.Fingerprint);
  const std::string first = testing::DialAddr(*nodes[0].svc);
  StubbornNode forger(targetKey, ours, 1, first);
  auto othersForStale = ours;
  othersForStale.push_back(forger.host->ID());
  StubbornNode stale(targetKey, othersForStale, 1 << 20, first);

  identity::LocalIdentity absent;
  std::string absentKey;
  for (int seed = 100; seed < 256; ++seed) {
    absent = MakeIdentity("absent", static_cast<uint8_t>(seed));
    absentKey = PeerKey(kNamespace, absent.Fingerprint);
    auto rivals = ours;
    rivals.push_back(stale.host->ID());
    if (closerThanAll(absentKey, forger.host->ID(), rivals)) break;
    absentKey.clear();
  }
  ASSERT_FALSE(absentKey.empty());

  const std::vector<std::string> caps = {"dm-envelope-v1"};
  auto forged = *signPeerAdvertisement(target, {"/ip4/127.0.0.1/tcp/1"}, caps, kAdvertisementTTL);
  forged.Payload.DisplayName = "mallory";
  ManualClock earlier(Time::Now().Add(-1h));
  auto older =
      *signPeerAdvertisement(target, {"/ip4/127.0.0.1/tcp/1"}, caps, kAdvertisementTTL, earlier);
  auto forgedAbsent = *signPeerAdvertisement(absent, {}, caps, kAdvertisementTTL);
  forgedAbsent.Payload.AddressHints = {"/ip4/203.0.113.9/tcp/1"};

  auto injector = p2p::host::Host::Create(
      {.identity = keyOf(0xFFFFFF), .listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")}});
  ASSERT_TRUE(injector) << injector.error().Text();
  ASSERT_TRUE(
      testing::RawPut(**injector, testing::PeerOf(*forger.host), targetKey, encoded(forged)));
  ASSERT_TRUE(
      testing::RawPut(**injector, testing::PeerOf(*forger.host), absentKey, encoded(forgedAbsent)));
  ASSERT_TRUE(testing::RawPut(**injector, testing::PeerOf(*stale.host), targetKey, encoded(older)));
  for (auto* stub : {&forger, &stale}) {
    auto joined = stub->router->Bootstrap(CancelScope(Context::Background(), 10s));
    ASSERT_TRUE(joined) << joined.error().Text();
  }

  // Node 5 names a delegate first that never published a mailbox, then itself.
  const auto ghost = MakeIdentity("ghost", 250);
  Latencies publishLatency;
  std::vector<int64_t> publishedAt(kNodes);
  // Node 9 changed its profile since it started; its next advertisement carries the new name.
  // Records of one second are ordered by their bytes, not by when they were signed, so the new
  // one is signed in a later second than the one already out.
  nodes[9].id.DisplayName = "node9 renamed";
  nodes[9].svc->UpdateLocalIdentity(nodes[9].id);
  ASSERT_TRUE(testing::eventually(
      [&] { return Time::Now().Unix() > nodes[9].svc->State().LastPublishedAt.Unix(); }));
  net.EachNode(0, [&](size_t i) {
    auto& svc = *nodes[i].svc;
    const auto started = std::chrono::steady_clock::now();
    auto self = svc.PublishSelf(Context::Background());
    publishLatency.add(started);
    ASSERT_TRUE(self) << i << ": " << self.error().Text();
    publishedAt[i] = self->Signed.Payload.IssuedAtUnix;
    ASSERT_TRUE(svc.PublishMailbox(Context::Background()));
    std::vector<protocol::MailboxRoute> routes;
    if (i == 5) routes.push_back({ghost.Fingerprint, {"store-forward", "delegated"}});
    routes.push_back({nodes[i].id.Fingerprint, {"store-forward", "self"}});
    auto index = SignMailboxIndexAdvertisement(nodes[i].id, routes, kAdvertisementTTL);
    ASSERT_TRUE(index);
    auto published = svc.PublishMailboxIndex(Context::Background(), *index);
    ASSERT_TRUE(published) << i << ": " << published.error().Text();
    EXPECT_EQ(svc.State().LastError, "");
  });

  uint64_t sentBefore = 0;
  for (const auto& n : nodes) sentBefore += n.svc->Router().Stats().requestsSent;
  std::atomic<int64_t> gets{0};
  Latencies resolveLatency;
  net.EachNode(0, [&](size_t i) {
    auto& svc = *nodes[i].svc;
    const auto targets = targetsOf(i);
    for (size_t j : targets) {
      const auto& other = nodes[j].id;
      const auto started = std::chrono::steady_clock::now();
      auto peer = svc.ResolvePeer(Context::Background(), "  " + ToUpper(other.Fingerprint) + " ");
      resolveLatency.add(started);
      gets++;
      ASSERT_TRUE(peer) << i << " resolving " << j << ": " << peer.error().Text();
      EXPECT_EQ(peer->Fingerprint, other.Fingerprint);
      EXPECT_EQ(peer->Signed.Payload.DisplayName, other.DisplayName);
      EXPECT_GE(peer->Signed.Payload.IssuedAtUnix, publishedAt[j]);
      EXPECT_EQ(peer->Signed.Payload.AddressHints, nodes[j].svc->State().AdvertisedAddressHints);

      auto mailbox = svc.ResolveMailbox(Context::Background(), other.Fingerprint, "");
      gets += j == 5 ? 3 : 2;
      ASSERT_TRUE(mailbox) << i << " resolving the mailbox of " << j << ": "
                           << mailbox.error().Text();
      EXPECT_EQ(mailbox->OwnerFingerprint, other.Fingerprint);
      EXPECT_EQ(mailbox->MailboxFingerprint, other.Fingerprint);
    }
    const auto st = svc.State();
    EXPECT_EQ(st.ResolveCount, static_cast<int64_t>(targets.size()));
    EXPECT_EQ(st.MailboxIndexResolveCount, static_cast<int64_t>(targets.size()));
    EXPECT_EQ(st.MailboxResolveCount, static_cast<int64_t>(targets.size()));
    EXPECT_EQ(st.LastError, "");
  });
  uint64_t sentAfter = 0;
  for (const auto& n : nodes) sentAfter += n.svc->Router().Stats().requestsSent;

  // The stand-ins still hold their copies: the resolves above saw them and passed them over.
  EXPECT_EQ(testing::RawGet(**injector, testing::PeerOf(*forger.host), targetKey), encoded(forged));
  EXPECT_EQ(testing::RawGet(**injector, testing::PeerOf(*stale.host), targetKey), encoded(older));

  auto missing = nodes[3].svc->ResolvePeer(Context::Background(), absent.Fingerprint);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "resolve peer advertisement: routing: not found");
  EXPECT_EQ(nodes[3].svc->State().LastError, missing.error().Text());

  (*injector)->Close();
  std::printf("[ figures  ] publish: %s\n", publishLatency.summary().c_str());
  std::printf("[ figures  ] resolve: %s\n", resolveLatency.summary().c_str());
  std::printf("[ figures  ] requests per get: %.1f over %lld gets\n",
              static_cast<double>(sentAfter - sentBefore) / static_cast<double>(gets.load()),
              static_cast<long long>(gets.load()));
}

}  // namespace
}  // namespace norvex::dht
