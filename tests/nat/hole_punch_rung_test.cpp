// The delivery ladder's coordinated hole punch between two connectivity services behind NAT
// routers, in the namespaces of netns_fixture.h: A reaches B only through the relay R, B's
// answer names the address B's router shows the world, and the punch either opens a direct path
// (both routers keep the source port) or fails and the relay carries the message (both pick a
// random port for every flow). The STUN view of each node is given to it as DHT discovery would
// hold it: its router's outside address with the port the masquerade keeps.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "netns_fixture.h"
#include "norvex/connectivity/delivery_test_util.h"
#include "norvex/connectivity/holepunch/direct.h"
#include "norvex/discovery/dht/state.h"
#include "p2p/relay/circuits.h"
#include "p2p/relay/client.h"
#include "p2p/relay/service.h"

namespace norvex::connectivity {
namespace {

using nattest::NatMode;
using nattest::NatNetwork;
using namespace std::chrono_literals;

constexpr int kPort = 4001;

// The advertisements of the peers, and this node's own DHT state.
class NatResolver final : public Resolver, public selfStateProvider {
 public:
  fixtures::MapResolver ads;
  dht::State state;
  Result<dht::VerifiedMailboxAdvertisement> ResolveMailbox(const Context& ctx,
                                                           std::string_view owner,
                                                           std::string_view mailbox) override {
    return ads.ResolveMailbox(ctx, owner, mailbox);
  }
  Result<dht::VerifiedPeerAdvertisement> ResolvePeer(const Context& ctx,
                                                     std::string_view fingerprint) override {
    return ads.ResolvePeer(ctx, fingerprint);
  }
  dht::State State() const override { return state; }
};

Context within(Duration d) { return p2p::host::fixtures::within(d); }

// A QUIC host made inside ns on ip:4001, with a short handshake so that a dial into a router
// that drops it fails soon.
std::unique_ptr<p2p::host::Host> quicHostIn(const std::string& ns, uint8_t n,
                                            const std::string& ip) {
  std::unique_ptr<p2p::host::Host> out;
  NatNetwork::RunIn(ns, [&] {
    auto h = p2p::host::Host::Create({.identity = p2p::host::fixtures::key(n),
                                      .listenAddrs = {*p2p::host::Multiaddr::Parse(
                                          Sprintf("/ip4/%s/udp/%d/quic-v1", ip, kPort))},
                                      .enableQUIC = true,
                                      .handshakeTimeout = 2s});
    EXPECT_TRUE(h) << h.error().Text();
    if (h) out = std::move(*h);
  });
  return out;
}

struct RungNetns : ::testing::Test {
  void make(nattest::NetworkOptions o) {
    net = std::make_unique<NatNetwork>(o);
    if (!net->ok) GTEST_SKIP() << "skipped: " << net->why;
    r = quicHostIn(net->publicNs, 0x44, NatNetwork::kPublicIP);
    ASSERT_TRUE(r);
    auto started = p2p::relay::Service::Start(*r, p2p::host::fixtures::key(0x44), SystemClock());
    ASSERT_TRUE(started) << started.error().Text();
    relay = std::move(*started);
    ASSERT_TRUE(messages::testing::Introduce(*a.profile, *b.profile));
    place(a, 0x11, resA, net->hostA, NatNetwork::kHostAInside, NatNetwork::kRouterAOutside);
    place(b, 0x22, resB, net->hostB, NatNetwork::kHostBInside, NatNetwork::kRouterBOutside);
    ASSERT_FALSE(HasFatalFailure());
    auto reserved = p2p::relay::Reserve(within(10s), *b.host, r->ID());
    ASSERT_TRUE(reserved) << reserved.error().Text();
    const std::string relayAddr = r->ListenAddrs().front().ToString() + "/p2p/" + r->ID().String();
    circuit = relayAddr + "/p2p-circuit/p2p/" + b.host->ID().String();
    resA.ads.Set(b.fingerprint(), {resB.state.STUNCandidateHints.front(), circuit});
  }
  // Moves node onto a QUIC host in ns, with the relay known and its STUN view given.
  void place(fixtures::Node& node, uint8_t seed, NatResolver& resolver, const std::string& ns,
             const std::string& inside, const std::string& outside) {
    node.stop();
    node.host = quicHostIn(ns, seed, inside);
    ASSERT_TRUE(node.host);
    ASSERT_TRUE(p2p::relay::EnableCircuits(*node.host));
    resolver.state.STUNCandidateHints = {
        Sprintf("/ip4/%s/udp/%d/quic-v1/p2p/%s", outside, kPort, node.host->ID().String())};
    node.start(&resolver);
    Service* self = node.service.get();
    self->configureHolePunchDelivery([self, this](const Context& ctx, std::string_view kind,
                                                  const protocol::TransportPacket& packet,
                                                  const holepunch::Plan& plan) {
      punchStartedAt = std::chrono::steady_clock::now();
      return self->deliverEnvelopeViaHolePunch(ctx, kind, packet, plan);
    });
    self->Routes().RoutePacket(
        std::string(protocol::kPacketKindHolePunchCoordination),
        [self](p2p::host::Stream& stream, const protocol::TransportPacket& packet) {
          self->handleHolePunchCoordinationPacket(stream, packet);
        });
    ASSERT_TRUE(node.host->Connect(within(10s), r->ID(), r->ListenAddrs()));
  }
  void TearDown() override {
    a.stop();
    b.stop();
    if (relay) relay->Close();
  }

  std::unique_ptr<NatNetwork> net;
  NatResolver resA, resB;
  fixtures::Node a{"ann", 0x11, &resA};
  fixtures::Node b{"bob", 0x22, &resB};
  std::unique_ptr<p2p::host::Host> r;
  std::unique_ptr<p2p::relay::Service> relay;
  std::string circuit;
  // When the ladder turned to the punch: the direct step had failed.
  std::chrono::steady_clock::time_point punchStartedAt;
};

TEST_F(RungNetns, ThroughTwoMasqueradesTheMessageGoesOverThePunchedPath) {
  make({.dropUnsolicited = true});
  const auto message = a.send(b, "through the hole");
  auto delivered = a.service->DeliverDirect(within(60s), b.fingerprint(), message.Envelope);
  const auto took = std::chrono::steady_clock::now() - punchStartedAt;
  ASSERT_TRUE(delivered) << delivered.error().Text();
  const State s = a.service->State();
  EXPECT_EQ(s.LastDeliveryVia, "holepunched") << s.LastHolePunchError;
  EXPECT_EQ(s.HolePunchSuccesses, 1);
  EXPECT_EQ(s.LastHolePunchStrategy, "udp");
  EXPECT_EQ(s.LastHolePunchRelayPath, circuit.substr(0, circuit.rfind("/p2p/")));
  const auto row = a.row(message.MessageID);
  EXPECT_EQ(row.DeliveryState, "delivered");
  EXPECT_EQ(row.DeliveredVia, "direct_ack");
  bool direct = false;
  for (const auto& c : a.host->ConnsToPeer(b.host->ID())) direct |= holepunch::ConnIsDirect(&c);
  EXPECT_TRUE(direct);
  EXPECT_TRUE(fixtures::eventually([&] { return b.service->State().HolePunchPrimingRuns >= 1; }));
  std::printf(
      "failed direct step to a message acknowledged over the punched path: %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  // The next message finds the punched connection at B's public address.
  const auto next = a.send(b, "again");
  ASSERT_TRUE(a.service->DeliverDirect(within(30s), b.fingerprint(), next.Envelope));
  EXPECT_EQ(a.service->State().LastDeliveryVia, "direct");
}

TEST_F(RungNetns, ThroughFullyRandomMappingsThePunchFailsAndTheRelayCarries) {
  make({.routerA = NatMode::kMasqueradeFullyRandom,
        .routerB = NatMode::kMasqueradeFullyRandom,
        .dropUnsolicited = true});
  const auto message = a.send(b, "by relay");
  auto delivered = a.service->DeliverDirect(within(60s), b.fingerprint(), message.Envelope);
  ASSERT_TRUE(delivered) << delivered.error().Text();
  const State s = a.service->State();
  EXPECT_EQ(s.LastDeliveryVia, "relay");
  EXPECT_EQ(s.HolePunchFailures, 1);
  EXPECT_EQ(s.LastHolePunchError.rfind("no direct connection materialized after", 0), 0u)
      << s.LastHolePunchError;

  // Coordination exchanges with B through R, the only connection between them, timed.
  bool direct = false;
  for (const auto& c : a.host->ConnsToPeer(b.host->ID())) direct |= holepunch::ConnIsDirect(&c);
  ASSERT_FALSE(direct);
  std::vector<double> trips;
  for (int i = 0; i < 5; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    auto coordinated = a.service->coordinateHolePunch(within(10s), b.host->ID(), "udp",
                                                      a.service->holePunchPolicyForStrategy("udp"));
    trips.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked)
            .count());
    ASSERT_TRUE(coordinated) << coordinated.error().Text();
    EXPECT_FALSE(coordinated->Candidates.empty());
  }
  std::sort(trips.begin(), trips.end());
  std::printf("coordination round trip via R: median %.1f ms, max %.1f ms\n", trips[2],
              trips.back());
}

}  // namespace
}  // namespace norvex::connectivity
