// Relay reservations end to end on loopback: a relay host R, a node B that keeps a reservation
// there, a node A that finds B through the DHT and reaches it through the circuit address B
// advertises, and a bootstrap node C, all on one manual clock so that renewals and back-offs
// pass in moments. Prints the figures it measures as lines starting with "figure:".

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "norvex/connectivity/delivery_test_util.h"
#include "norvex/discovery/dht/network_test_util.h"
#include "norvex/discovery/dht/service.h"
#include "norvex/messages/messages_test_util.h"
#include "p2p/crypto/keys.h"
#include "p2p/relay/circuits.h"
#include "p2p/relay/message.h"
#include "p2p/relay/service.h"

namespace norvex::dht {
namespace {

using namespace std::chrono_literals;
using p2p::multiformats::Multiaddr;
using testing::DialAddr;
using testing::eventually;
using testing::MakeIdentity;
using testing::NodeConfig;
using Strings = std::vector<std::string>;
using SteadyTime = std::chrono::steady_clock::time_point;

const Time kStart = Time::FromUnix(1'767'225'600);

// Polls the condition on the real clock for at most ten seconds: the services' tasks run on
// their own threads.
double millisSince(SteadyTime since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

p2p::crypto::PrivateKey seededKey(uint8_t n) {
  std::vector<uint8_t> seed(p2p::crypto::PrivateKey::kSeedSize, n);
  return *p2p::crypto::PrivateKey::FromSeed(seed);
}

// A bare p2p host on loopback; with the relay service on it when asked.
struct RelayHost {
  RelayHost(uint8_t seed, Clock& clock, bool serveRelay) {
    auto h = p2p::host::Host::Create(
        {.identity = seededKey(seed), .listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")}});
    EXPECT_TRUE(h) << h.error().Text();
    host = std::move(*h);
    if (!serveRelay) return;
    auto started = p2p::relay::Service::Start(*host, seededKey(seed), clock);
    EXPECT_TRUE(started) << started.error().Text();
    relay = std::move(*started);
  }
  ~RelayHost() { Stop(); }
  void Stop() {
    if (relay) relay->Close();
    host->Close();
  }
  // The relay entry for network.static_relays.
  std::string Text() const {
    return host->ListenAddrs().front().ToString() + "/p2p/" + host->ID().ToString();
  }
  std::string CircuitFor(const Service& s) const {
    return Text() + "/p2p-circuit/p2p/" + s.Host().ID().ToString();
  }

  std::unique_ptr<p2p::host::Host> host;
  std::unique_ptr<p2p::relay::Service> relay;
};

std::shared_ptr<Service> start(const config::Config& cfg, const identity::LocalIdentity& id,
                               Clock& clock, const Context& ctx = Context::Background()) {
  auto s = Service::Start(ctx, cfg, id, testing::Loopback(clock));
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

config::Config relayedConfig(std::vector<std::string> bootstrap, std::string relay) {
  auto cfg = NodeConfig(std::move(bootstrap));
  cfg.Network.EnableAutoRelay = true;
  cfg.Network.StaticRelays = {std::move(relay)};
  return cfg;
}

// Asks a DHT node, as the application's resolver does.
class NodeResolver final : public connectivity::Resolver {
 public:
  explicit NodeResolver(Service& node) : node_(node) {}
  Result<VerifiedMailboxAdvertisement> ResolveMailbox(const Context& ctx, std::string_view owner,
                                                      std::string_view mailbox) override {
    return node_.ResolveMailbox(ctx, owner, mailbox);
  }
  Result<VerifiedPeerAdvertisement> ResolvePeer(const Context& ctx,
                                                std::string_view fingerprint) override {
    return node_.ResolvePeer(ctx, fingerprint);
  }

 private:
  Service& node_;
};

// A profile with its connectivity service, over its DHT node's host or over a host of its own
// with the profile's key and circuits enabled.
struct Messenger {
  Messenger(const std::string& name, uint8_t seed) {
    auto opened = messages::testing::OpenProfile(name, seed);
    EXPECT_TRUE(opened) << opened.error().Text();
    profile = std::move(*opened);
  }
  ~Messenger() {
    if (conn) conn->Close();
    conn.reset();
    if (dht) (void)dht->Close();
    if (ownHost) ownHost->Close();
  }
  p2p::host::Host& OwnHost() {
    auto h = p2p::host::Host::Create(
        {.identity = *p2p::crypto::PrivateKey::FromBytes(profile->Identity.IdentityPrivateKey),
         .listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")}});
    EXPECT_TRUE(h) << h.error().Text();
    ownHost = std::move(*h);
    EXPECT_TRUE(p2p::relay::EnableCircuits(*ownHost));
    return *ownHost;
  }
  void Connect(p2p::host::Host& host, connectivity::Resolver& resolver) {
    conn = connectivity::Service::Start(profile->Store.get(), nullptr, &host, &resolver,
                                        profile->Identity);
    conn->ConfigureStorageKey(profile->StorageKey);
  }
  const std::string& Fingerprint() const { return profile->Identity.Fingerprint; }
  messages::Service Messages() const {
    return messages::Service(*profile->Store, profile->StorageKey);
  }

  std::unique_ptr<messages::testing::Profile> profile;
  std::unique_ptr<p2p::host::Host> ownHost;
  std::shared_ptr<Service> dht;
  std::shared_ptr<connectivity::Service> conn;
};

bool hasCircuit(const Strings& hints) {
  for (const auto& h : hints) {
    if (h.find("/p2p-circuit") != std::string::npos) return true;
  }
  return false;
}

// Resolves the peer at from until its record's hints are want.
Result<VerifiedPeerAdvertisement> resolveUntil(Service& from, const std::string& fingerprint,
                                               const Strings& want) {
  Result<VerifiedPeerAdvertisement> last = Fail(NewError("not resolved"));
  eventually([&] {
    last = from.ResolvePeer(Context::Background(), fingerprint);
    return last && last->Signed.Payload.AddressHints == want;
  });
  return last;
}

TEST(RelayEndToEnd, ReservedCircuitIsAdvertisedResolvedAndCarriesAMessageThenFallsBack) {
  ManualClock clock(kStart);
  RelayHost r(0x71, clock, true);
  auto c = start(NodeConfig(), MakeIdentity("cat", 0x33), clock);
  ASSERT_TRUE(c);
  const std::string bootstrap = DialAddr(*c);
  Messenger ann("ann", 0x11);
  Messenger bob("bob", 0x22);
  ann.dht = start(NodeConfig({bootstrap}), MakeIdentity("ann's node", 0x12), clock);
  auto& a = ann.dht;
  ASSERT_TRUE(a);
  NodeResolver resolver(*a);

  // The first reservation R grants, seen from R's side, for the time until A resolves.
  std::atomic<bool> watching{true};
  std::atomic<int64_t> grantedAtNs{0};
  std::thread grantWatch([&] {
    while (watching && r.relay->Reservations() == 0) std::this_thread::sleep_for(100us);
    grantedAtNs = std::chrono::steady_clock::now().time_since_epoch().count();
  });
  bob.dht = start(relayedConfig({bootstrap}, r.Text()), bob.profile->Identity, clock);
  auto& b = bob.dht;
  watching = false;
  grantWatch.join();
  ASSERT_TRUE(b);
  const std::string circuit = r.CircuitFor(*b);

  // The first pass ran inside Start, before the first publish.
  dht::State st = b->State();
  EXPECT_EQ(st.RelayCandidates, Strings{r.Text()});
  EXPECT_EQ(st.RelayReservationAttempts, 1);
  EXPECT_EQ(st.RelayReservationSuccesses, 1) << st.LastRelayReservationError;
  EXPECT_EQ(st.RelayReservationFailures, 0);
  EXPECT_EQ(st.LastRelayReservedAt, kStart);
  EXPECT_EQ(st.LastRelayReservationExpiresAt, kStart.Add(1h));  // R's reservation time to live
  EXPECT_EQ(st.LastRelayReservationError, "");
  EXPECT_EQ(st.RelayAddresses, Strings{circuit});
  EXPECT_EQ(st.AdvertisedAddressHints, Strings{circuit});
  // The pass or the host's own auto relay, whichever wrote the addresses first, asked for the
  // republish; the first publish ran, and the republish went out at once after it.
  EXPECT_GE(st.AutoRepublishTriggers, 1);
  EXPECT_TRUE(st.LastAutoRepublishReason == "relay reservation refresh" ||
              st.LastAutoRepublishReason == "auto relay address update")
      << st.LastAutoRepublishReason;
  ASSERT_TRUE(eventually([&] { return b->State().PublishCount == 2; })) << b->State().LastError;

  auto found = resolveUntil(*a, bob.Fingerprint(), {circuit});
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->Signed.Payload.AddressHints, Strings{circuit});
  std::printf("figure: granted reservation to record resolvable at A: %.1f ms\n",
              millisSince(SteadyTime(SteadyTime::duration(grantedAtNs.load()))));

  // Forced public: the circuit address is kept but not advertised.
  auto pubCfg = relayedConfig({bootstrap}, r.Text());
  pubCfg.Network.ForceReachability = " Public ";
  const auto patID = MakeIdentity("pat", 0x44);
  auto pat = start(pubCfg, patID, clock);
  ASSERT_TRUE(pat);
  st = pat->State();
  EXPECT_EQ(st.ForceReachability, "public");
  EXPECT_EQ(st.RelayAddresses, Strings{r.CircuitFor(*pat)});
  EXPECT_FALSE(hasCircuit(st.AdvertisedAddressHints));
  EXPECT_EQ(st.AdvertisedAddressHints, st.ListenAddresses);
  auto patFound = resolveUntil(*a, patID.Fingerprint, st.ListenAddresses);
  ASSERT_TRUE(patFound) << patFound.error().Text();
  EXPECT_FALSE(hasCircuit(patFound->Signed.Payload.AddressHints));
  (void)pat->Close();

  // A reaches B through the circuit address alone. On loopback every two DHT nodes may open a
  // direct connection to each other at any time, for their own requests, and the host prefers a
  // direct connection; so A's messages leave from a host of their own that the DHT never uses,
  // and that host has nothing but B's record to go by.
  ASSERT_TRUE(messages::testing::Introduce(*ann.profile, *bob.profile));
  ann.Connect(ann.OwnHost(), resolver);
  bob.Connect(b->Host(), resolver);
  const auto bobID = b->Host().ID();
  auto contact = messages::GetConversationContact(Context::Background(), *ann.profile->Store,
                                                  ann.profile->StorageKey, bob.Fingerprint());
  ASSERT_TRUE(contact) << contact.error().Text();
  auto sent = ann.Messages().SendDirect(Context::Background(), ann.profile->Identity, *contact,
                                        "through the relay");
  ASSERT_TRUE(sent) << sent.error().Text();
  auto delivered = ann.conn->DeliverDirect(CancelScope(Context::Background(), 20s),
                                           bob.Fingerprint(), sent->Envelope);
  ASSERT_TRUE(delivered) << delivered.error().Text();
  EXPECT_EQ(ann.conn->State().LastDeliveryVia, "relay");
  const auto conns = ann.ownHost->ConnsToPeer(bobID);
  ASSERT_EQ(conns.size(), 1u);
  for (const auto& conn : conns) {
    EXPECT_NE(conn.remoteAddr.ToString().find("/p2p-circuit"), std::string::npos)
        << conn.remoteAddr.ToString();
  }
  auto received = bob.Messages().ListConversation(Context::Background(), ann.Fingerprint());
  ASSERT_TRUE(received);
  ASSERT_EQ(received->size(), 1u);
  EXPECT_EQ((*received)[0].BodyPlaintext, "through the relay");

  // The renewal comes 15 minutes on (an hour left is more than the cap) and takes R's new
  // expiry; the addresses stay, so nothing is republished.
  const int64_t publishes = b->State().PublishCount;
  auto passBegan = std::chrono::steady_clock::now();
  clock.Advance(15min);
  ASSERT_TRUE(eventually([&] { return b->State().RelayReservationSuccesses == 2; }))
      << b->State().LastRelayReservationError;
  std::printf("figure: one reservation pass against a local relay: %.1f ms\n",
              millisSince(passBegan));
  st = b->State();
  EXPECT_EQ(st.RelayReservationAttempts, 2);
  EXPECT_EQ(st.LastRelayReservedAt, kStart.Add(15min));
  EXPECT_EQ(st.LastRelayReservationExpiresAt, kStart.Add(15min).Add(1h));
  EXPECT_EQ(st.RelayAddresses, Strings{circuit});
  EXPECT_EQ(st.PublishCount, publishes);

  // R stopped: the next pass finds it gone and the relay addresses empty (the host's auto relay
  // may empty them first; either writer asks for the republish), the hints fall back to the
  // listen addresses, and A resolves that record.
  r.Stop();
  clock.Advance(15min);
  ASSERT_TRUE(eventually([&] { return b->State().RelayReservationFailures == 1; }));
  ASSERT_TRUE(eventually([&] { return b->State().PublishCount == publishes + 1; }))
      << b->State().LastError;
  st = b->State();
  EXPECT_EQ(st.RelayReservationAttempts, 3);
  EXPECT_EQ(st.RelayReservationSuccesses, 2);
  EXPECT_FALSE(st.LastRelayReservationError.empty());
  EXPECT_TRUE(st.RelayAddresses.empty());
  EXPECT_EQ(st.AdvertisedAddressHints, st.ListenAddresses);
  EXPECT_TRUE(st.LastAutoRepublishReason == "relay reservation refresh" ||
              st.LastAutoRepublishReason == "auto relay address update")
      << st.LastAutoRepublishReason;
  auto fallback = resolveUntil(*a, bob.Fingerprint(), st.ListenAddresses);
  ASSERT_TRUE(fallback) << fallback.error().Text();
  EXPECT_FALSE(hasCircuit(fallback->Signed.Payload.AddressHints));

  // Later passes back off: 5 s, 10 s, then 20 s after the one before. The clock moves in 1 s
  // steps, each only once the pass it started had a moment to begin; a slow machine can only
  // make a wait look longer.
  auto stepToNextPass = [&](int64_t attempts) {
    std::this_thread::sleep_for(100ms);  // the pass before arms its timer as it ends
    const Time from = clock.Now();
    while (b->State().RelayReservationAttempts < attempts && clock.Now().Sub(from) < 2min) {
      clock.Advance(1s);
      const auto until = std::chrono::steady_clock::now() + 100ms;
      while (b->State().RelayReservationAttempts < attempts &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
    }
    EXPECT_TRUE(eventually([&] { return b->State().RelayReservationFailures == attempts - 2; }));
    return clock.Now().Sub(from);
  };
  const Duration waits[] = {stepToNextPass(4), stepToNextPass(5), stepToNextPass(6)};
  EXPECT_GE(waits[0], 5s);
  EXPECT_LT(waits[0], 8s);
  EXPECT_GE(waits[1], 10s);
  EXPECT_LT(waits[1], 13s);
  EXPECT_GE(waits[2], 20s);
  EXPECT_LT(waits[2], 23s);

  // Close while the renewal timer waits.
  const auto closing = std::chrono::steady_clock::now();
  EXPECT_TRUE(b->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 3s);
}

TEST(RelayEndToEnd, CloseCutsAPassThatWaitsOnARelay) {
  // A relay that takes the reservation request and never answers.
  ManualClock clock(kStart);
  RelayHost stalling(0x72, clock, false);
  ASSERT_TRUE(stalling.host->SetStreamHandler(std::string(p2p::relay::kHopProtocol),
                                              [](p2p::host::Stream s) {
                                                std::vector<uint8_t> buf(512);
                                                for (;;) {
                                                  auto n = s.Read(buf);
                                                  if (!n || *n == 0) return;
                                                }
                                              }));
  // Start's own pass ends with Start's context.
  auto began = std::chrono::steady_clock::now();
  auto s = start(relayedConfig({}, stalling.Text()), MakeIdentity("stalled", 0x45), clock,
                 CancelScope(Context::Background(), 1s));
  ASSERT_TRUE(s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  dht::State st = s->State();
  EXPECT_EQ(st.RelayReservationAttempts, 1);
  EXPECT_EQ(st.RelayReservationFailures, 1);
  EXPECT_TRUE(st.RelayAddresses.empty());

  // The renewal pass 5 s later hangs in the reservation until Close cuts it.
  clock.Advance(5s);
  ASSERT_TRUE(eventually([&] { return s->State().RelayReservationAttempts == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s->State().RelayReservationFailures, 1);  // still waiting on the relay
  began = std::chrono::steady_clock::now();
  EXPECT_TRUE(s->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);  // not the reservation's 15 s
}

}  // namespace
}  // namespace norvex::dht
