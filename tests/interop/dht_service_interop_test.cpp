// Our DHT services in one network with two js-libp2p kad nodes that keep whatever they are sent
// under our records' namespace: records cross the js nodes, and the forged and stale copies
// that js nodes hold are passed over by our side alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "js_peer.h"
#include "norvex/base/clock.h"
#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/discovery/dht/keys.h"
#include "norvex/discovery/dht/network_test_util.h"
#include "norvex/identity/identity.h"
#include "p2p/crypto/keys.h"
#include "p2p/kad/key.h"
#include "test_protocols.h"

namespace interop {
namespace {

using namespace std::chrono_literals;
using norvex::dht::testing::MakeIdentity;
using norvex::dht::testing::Network;
using norvex::dht::testing::PeerOf;
using norvex::dht::testing::RawPeer;
using norvex::dht::testing::RawPut;
using p2p::multiformats::Multiaddr;
using p2p::multiformats::PeerID;

constexpr std::string_view kNamespace = "norvex/v1";

// An identity whose keys come from a counter, so that a test can look for one whose records
// fall next to given peers.
norvex::identity::LocalIdentity counterIdentity(uint32_t n) {
  auto id = MakeIdentity("remote", 0x33);
  std::vector<uint8_t> seed(p2p::crypto::PrivateKey::kSeedSize, 0x5a);
  for (int i = 0; i < 4; ++i) seed[i] = static_cast<uint8_t>(n >> (8 * i));
  auto key = p2p::crypto::PrivateKey::FromSeed(seed);
  const auto pub = key->Public().Bytes();
  id.IdentityPublicKey.assign(pub.begin(), pub.end());
  id.IdentityPrivateKey.assign(seed.begin(), seed.end());
  id.IdentityPrivateKey.insert(id.IdentityPrivateKey.end(), pub.begin(), pub.end());
  id.Fingerprint = norvex::identity::FingerprintFromPublicKey(id.IdentityPublicKey);
  id.DisplayName = norvex::Sprintf("remote%d", n);
  return id;
}

// How many of all lie strictly closer to key than peer.
size_t rank(const std::string& key, const PeerID& peer, const std::vector<PeerID>& all) {
  const auto target = p2p::kad::KadIDOf(norvex::AsBytes(key));
  return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const PeerID& o) {
    return p2p::kad::Closer(target, p2p::kad::KadIDOf(o), p2p::kad::KadIDOf(peer));
  }));
}

RawPeer rawPeerOf(const JsKadPeer& js) {
  auto addr = Multiaddr::Parse(js.Addr());
  auto [transport, id] = addr->SplitPeer();
  return {*id, {transport}};
}

std::string encoded(const norvex::protocol::SignedPeerAdvertisement& rec) {
  return *norvex::CanonicalJSON(ToJSON(rec));
}

TEST(DHTServiceInterop, ForgedAndStaleCopiesAtJsNodesArePassedOver) {
  auto ready = CheckKadDHT();
  ASSERT_TRUE(ready) << ready.error().Text();
  Network net(20);
  auto& nodes = net.nodes;
  auto js1 = JsKadPeer::Start();
  ASSERT_TRUE(js1) << js1.error().Text();
  auto js2 = JsKadPeer::Start();
  ASSERT_TRUE(js2) << js2.error().Text();

  // The js nodes join through the first service, and a lookup of theirs reaches ours, which
  // take them into their tables; they find our records too.
  const std::string first = norvex::dht::testing::DialAddr(*nodes[0].svc);
  const std::string someKey = norvex::dht::PeerKey(kNamespace, nodes[1].id.Fingerprint);
  for (auto* js : {&*js1, &*js2}) {
    auto joined = js->Command("connect " + first);
    ASSERT_TRUE(joined) << joined.error().Text();
    auto got = js->Command("get " + someKey);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_TRUE((*got)["found"].get<bool>()) << got->dump();
    norvex::protocol::SignedPeerAdvertisement rec;
    ASSERT_TRUE(norvex::DecodeJSON((*got)["value"].get<std::string>(), rec));
    EXPECT_TRUE(norvex::dht::VerifyPeerAdvertisement(rec));
  }

  std::vector<PeerID> all;
  for (const auto& n : nodes) all.push_back(n.svc->Host().ID());
  const RawPeer j1 = rawPeerOf(*js1);
  const RawPeer j2 = rawPeerOf(*js2);
  all.push_back(j1.id);
  all.push_back(j2.id);

  // An owner whose key has both js nodes well inside the twenty peers nearest to it, whom every
  // get that finds few records asks; and one whose key the first js node is the nearest to.
  norvex::identity::LocalIdentity owner, absent;
  std::string ownerKey, absentKey;
  for (uint32_t n = 1; n < 20000 && (ownerKey.empty() || absentKey.empty()); ++n) {
    auto id = counterIdentity(n);
    const std::string key = norvex::dht::PeerKey(kNamespace, id.Fingerprint);
    const size_t r1 = rank(key, j1.id, all);
    if (ownerKey.empty() && r1 < 16 && rank(key, j2.id, all) < 16) {
      owner = id;
      ownerKey = key;
    } else if (absentKey.empty() && r1 == 0) {
      absent = id;
      absentKey = key;
    }
  }
  ASSERT_FALSE(absentKey.empty());
  ASSERT_FALSE(ownerKey.empty());

  const std::vector<std::string> caps = {"dm-envelope-v1"};
  const std::vector<std::string> hints = {"/ip4/127.0.0.1/tcp/1"};
  const auto ttl = norvex::dht::kAdvertisementTTL;
  auto newest = *norvex::dht::signPeerAdvertisement(owner, hints, caps, ttl);
  auto forged = newest;
  forged.Payload.DisplayName = "mallory";
  norvex::ManualClock earlier(norvex::Time::Now().Add(-1h));
  auto older = *norvex::dht::signPeerAdvertisement(owner, hints, caps, ttl, earlier);
  auto forgedAbsent = *norvex::dht::signPeerAdvertisement(absent, hints, caps, ttl);
  forgedAbsent.Payload.AddressHints = {"/ip4/203.0.113.9/tcp/1"};

  auto injector = NewLoopbackHost();
  ASSERT_TRUE(injector) << injector.error().Text();
  // Only four services hold the genuine record, too few for a get to stop before it has asked
  // the js nodes too.
  for (size_t i = 10; i < 14; ++i) {
    ASSERT_TRUE(RawPut(**injector, PeerOf(nodes[i].svc->Host()), ownerKey, encoded(newest)));
  }
  ASSERT_TRUE(RawPut(**injector, j1, ownerKey, encoded(forged)));
  ASSERT_TRUE(RawPut(**injector, j2, ownerKey, encoded(older)));
  ASSERT_TRUE(RawPut(**injector, j1, absentKey, encoded(forgedAbsent)));
  auto held = js1->Command("local " + ownerKey);
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_EQ((*held)["value"], encoded(forged));
  (*injector)->Close();

  auto resolved = nodes[3].svc->ResolvePeer(norvex::Context::Background(), owner.Fingerprint);
  ASSERT_TRUE(resolved) << resolved.error().Text();
  EXPECT_EQ(resolved->Signed.Payload.DisplayName, owner.DisplayName);
  EXPECT_EQ(resolved->Signed.Payload.IssuedAtUnix, newest.Payload.IssuedAtUnix);
  EXPECT_EQ(encoded(resolved->Signed), encoded(newest));
  // The js node that answered with the older copy was sent the current one.
  auto updated = js2->Command("local " + ownerKey);
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ((*updated)["value"], encoded(newest));

  auto missing = nodes[4].svc->ResolvePeer(norvex::Context::Background(), absent.Fingerprint);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "resolve peer advertisement: routing: not found");
}

}  // namespace
}  // namespace interop
