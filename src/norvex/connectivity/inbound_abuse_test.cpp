// The direct-message protocol under peers that open streams and send nothing, or half a packet:
// the streams wait on the host's loop for their packet, so a well-behaved peer's messages and
// DHT requests are still served at once.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "norvex/connectivity/delivery_test_util.h"
#include "p2p/kad/dht.h"
#include "p2p/kad/kad_test_util.h"

namespace norvex::connectivity {
namespace {

using fixtures::Node;
using namespace std::chrono_literals;
using p2p::host::fixtures::within;

p2p::kad::DHTOptions dhtOptions(p2p::kad::Mode mode,
                                std::vector<p2p::multiformats::PeerAddress> bootstrap = {}) {
  p2p::kad::DHTOptions o;
  o.protocolPrefix = "/norvex-test";
  o.mode = mode;
  o.validators.Register("v", std::make_shared<p2p::kad::testing::VersionValidator>());
  o.bootstrapPeers = std::move(bootstrap);
  o.refreshInterval = Duration(0);
  return o;
}

TEST(InboundAbuse, SilentAndSlowDirectMessageStreamsOfManyPeersLeaveTheHandlersToOthers) {
  ManualClock clock{Time::Now()};
  fixtures::MapResolver resolver;
  Node ann{"ann", 0x11, &resolver};
  Node bob{"bob", 0x22, nullptr, clock};
  ASSERT_TRUE(messages::testing::Introduce(*ann.profile, *bob.profile));
  resolver.Set(bob.fingerprint(), {bob.hint()});
  auto bobDHT = p2p::kad::DHT::Create(*bob.host, dhtOptions(p2p::kad::Mode::kServer));
  ASSERT_TRUE(bobDHT) << bobDHT.error().Text();
  auto annDHT = p2p::kad::DHT::Create(
      *ann.host,
      dhtOptions(p2p::kad::Mode::kClient, {{bob.host->ListenAddrs().front(), bob.host->ID(), ""}}));
  ASSERT_TRUE(annDHT) << annDHT.error().Text();
  ASSERT_TRUE((*annDHT)->Bootstrap(within(5s)));

  // Four identities, each with as many silent or slow streams as one peer may have handled:
  // more than the handler pool has threads and queue places together.
  std::vector<std::unique_ptr<p2p::host::Host>> attackers;
  std::vector<p2p::host::Stream> silent;
  for (uint8_t i = 0; i < 4; ++i) {
    attackers.push_back(p2p::host::fixtures::makeHost(0x50 + i));
    ASSERT_TRUE(attackers.back()->Connect(within(5s), bob.host->ID(), bob.host->ListenAddrs()));
    for (int k = 0; k < 32; ++k) {
      // Were they given handler threads, the pool would be full and the last ones reset.
      auto s = attackers.back()->NewStream(within(5s), bob.host->ID(), kProtocolDM);
      if (!s) continue;
      // Half of them send the start of a packet that never ends.
      if (k % 2 == 1) {
        ASSERT_TRUE(s->Write(within(5s), AsBytes("{\"version\":1,\"kind\":")));
      }
      silent.push_back(std::move(*s));
    }
  }

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto message = ann.send(bob, "still there?");
    const auto start = std::chrono::steady_clock::now();
    auto delivered = ann.service->DeliverDirect(within(5s), bob.fingerprint(), message.Envelope);
    ASSERT_TRUE(delivered) << delivered.error().Text();
    auto put = (*annDHT)->PutValue(within(5s), "/v/key", Bytes{static_cast<uint8_t>(round + 1)});
    ASSERT_TRUE(put) << put.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  EXPECT_TRUE(fixtures::eventually([&] { return bob.service->State().ReceivedMessages == 3; }));

  // The packet wait ends on Bob's clock and resets every silent stream; nothing was stored.
  EXPECT_EQ(silent.size(), 4u * 32u);
  ASSERT_TRUE(fixtures::eventually([&] { return clock.PendingTimers() >= silent.size(); }));
  clock.Advance(kInboundPacketWait);
  uint8_t buf[16];
  for (auto& s : silent) {
    auto n = s.Read(within(5s), buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(IsError(n.error(), p2p::host::ErrStreamReset)) << n.error().Text();
  }
  EXPECT_EQ(bob.service->State().ReceivedMessages, 3);
  EXPECT_TRUE(bob.service->State().InboundRefused.empty());
  (*annDHT)->Close();
  (*bobDHT)->Close();
}

}  // namespace
}  // namespace norvex::connectivity
