// Hosts under hostile peers: a raw client that speaks the wire by hand does the abuse while a
// well-behaved host keeps pinging and echoing on another protocol.

#include <gtest/gtest.h>
#include <poll.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "p2p/host/host.h"
#include "p2p/host/host_test_util.h"
#include "p2p/host/raw_peer_test_util.h"
#include "p2p/multistream/multistream.h"
#include "p2p/noise/handshake.h"
#include "p2p/yamux/session.h"

namespace p2p::host {
namespace {

using namespace std::chrono_literals;
using fixtures::echoOnce;
using fixtures::kEcho;
using fixtures::key;
using fixtures::makeHost;
using fixtures::portOf;
using fixtures::RawPeer;
using fixtures::serveEcho;
using fixtures::within;
using norvex::Context;

// What a listener sends back for an accepted proposal of protocol, before the protocol's bytes.
size_t acceptance(std::string_view protocol) {
  std::vector<uint8_t> out;
  (void)multistream::AppendMessage(out, "/multistream/1.0.0");
  (void)multistream::AppendMessage(out, protocol);
  return out.size();
}

constexpr std::string_view kPing = "/ipfs/ping/1.0.0";

// A host that serves the echo protocol.
std::unique_ptr<Host> makeEchoHost(uint8_t n) {
  auto h = makeHost(n);
  if (h) serveEcho(*h);
  return h;
}

// A peer built from the protocol engines with blocking socket I/O: it opens streams and sends
// exactly what a test tells it, so that it can do what no well-behaved host would.
// An abuser of identity n connected to port. It answers nothing the host asks (the streams the
// host opens stay open and unanswered), so that it holds whatever it is given.
std::unique_ptr<RawPeer> attacker(uint8_t n, uint16_t port) {
  auto peer = std::make_unique<RawPeer>();
  peer->resetOpened = false;
  auto connected = peer->Connect(port, key(n));
  EXPECT_TRUE(connected);
  return connected ? std::move(peer) : nullptr;
}

// The well-behaved peer's view while abuse goes on in the background: every ping and echo
// succeeds, and the slowest ping is returned.
struct Bystander {
  Host& self;
  const PeerID& victim;
  norvex::Duration worst{};
  void Check(const char* during) {
    auto rtt = self.Ping(within(5s), victim);
    ASSERT_TRUE(rtt) << during << ": " << rtt.error().Text();
    worst = std::max(worst, *rtt);
    auto e = echoOnce(self, victim, within(5s));
    ASSERT_TRUE(e) << during << ": " << e.error().Text();
  }
};

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(victim && friendly);
    ASSERT_TRUE(friendly->Connect(within(5s), victim->ID(), victim->Addrs()));
  }
  std::unique_ptr<Host> victim = makeEchoHost(1);
  std::unique_ptr<Host> friendly = makeEchoHost(2);
};

TEST_F(Hostile, IdlePingStreamsHoldNoThreadAndAtMostTwoPerPeer) {
  Bystander by{*friendly, victim->ID()};
  // Four identities, each with many idle ping streams (more than the handler pool has threads).
  std::vector<std::unique_ptr<RawPeer>> attackers;
  std::vector<std::vector<uint32_t>> streams(4);
  for (uint8_t i = 0; i < 4; ++i) {
    attackers.push_back(attacker(10 + i, portOf(*victim)));
    ASSERT_TRUE(attackers.back());
    for (int k = 0; k < 40; ++k) streams[i].push_back(attackers[i]->Propose(kPing));
    attackers[i]->Pump(50ms);
  }
  for (auto& a : attackers) a->Pump(200ms);
  by.Check("with idle ping streams");
  for (size_t i = 0; i < attackers.size(); ++i) {
    size_t reset = 0;
    for (uint32_t id : streams[i]) reset += attackers[i]->WasReset(id) ? 1 : 0;
    EXPECT_EQ(reset, streams[i].size() - 2) << "attacker " << i;
  }
  // The two that were kept echo whole payloads, and only whole ones.
  RawPeer& a = *attackers[0];
  std::vector<uint8_t> payload(32 + 5, 7);
  for (uint32_t id : streams[0]) {
    if (!a.WasReset(id)) a.Send(id, payload);
  }
  a.Pump(300ms);
  for (uint32_t id : streams[0]) {
    if (!a.WasReset(id)) {
      EXPECT_EQ(a.Received(id), acceptance(kPing) + 32);
    }
  }
  by.Check("after the pings");
}

TEST_F(Hostile, StreamsThatNeverFinishNegotiatingAreResetAndLongLinesRefused) {
  Bystander by{*friendly, victim->ID()};
  auto abuser = attacker(20, portOf(*victim));
  ASSERT_TRUE(abuser);
  RawPeer& a = *abuser;
  std::vector<uint32_t> silent, partial, huge;
  for (int i = 0; i < 50; ++i) silent.push_back(a.Open({}));
  // A header and half a proposal.
  std::vector<uint8_t> half;
  (void)multistream::AppendMessage(half, "/multistream/1.0.0");
  half.push_back(40);
  half.insert(half.end(), {'/', 'x'});
  for (int i = 0; i < 50; ++i) partial.push_back(a.Open(half));
  // A 10 MB protocol line: refused on its length, before its bytes are taken.
  std::vector<uint8_t> line;
  (void)multistream::AppendMessage(line, "/multistream/1.0.0");
  const std::vector<uint8_t> varint = {0x80, 0xad, 0xe2, 0x04};  // 10,000,000
  line.insert(line.end(), varint.begin(), varint.end());
  line.resize(line.size() + 200 * 1024, 'a');  // as much as the window lets through
  for (int i = 0; i < 3; ++i) huge.push_back(a.Open(line));
  a.Pump(300ms);
  for (uint32_t id : huge) EXPECT_TRUE(a.WasReset(id)) << "huge line " << id;
  by.Check("during the negotiation abuse");
  // The negotiation time limit (10 s) resets the rest; the connection itself lives on.
  const auto until = std::chrono::steady_clock::now() + 12s;
  auto allReset = [&] {
    for (auto* list : {&silent, &partial}) {
      for (uint32_t id : *list) {
        if (!a.WasReset(id)) return false;
      }
    }
    return true;
  };
  while (!allReset() && std::chrono::steady_clock::now() < until) {
    a.Pump(500ms);
    by.Check("while streams wait to negotiate");
  }
  EXPECT_TRUE(allReset());
  EXPECT_FALSE(a.closed);
  // Afterwards the same peer is served like any other.
  const uint32_t ping = a.Propose(kPing, std::vector<uint8_t>(32, 1));
  a.Pump(300ms);
  EXPECT_EQ(a.Received(ping), acceptance(kPing) + 32);
}

TEST(HostileFairness, IdentitiesHoldingHandlersLeaveThreadsForOthers) {
  // A small pool, and a protocol whose handler keeps its thread while the remote keeps the
  // stream open, as a request-response server with an idle time does.
  Options o{.identity = key(1),
            .listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")},
            .handlerThreads = 8,
            .handlerQueue = 64};
  auto made = Host::Create(std::move(o));
  ASSERT_TRUE(made) << made.error().Text();
  Host& victim = **made;
  serveEcho(victim);
  ASSERT_TRUE(victim.SetStreamHandler("/test/hold/1.0.0", [](Stream s) {
    uint8_t buf[64];
    while (true) {
      auto n = s.Read(within(20s), buf);
      if (!n || *n == 0) break;
    }
  }));
  auto friendly = makeEchoHost(2);
  ASSERT_TRUE(friendly->Connect(within(5s), victim.ID(), victim.Addrs()));
  Bystander by{*friendly, victim.ID()};
  std::vector<std::unique_ptr<Host>> attackers;
  std::vector<Stream> held;
  for (uint8_t i = 0; i < 3; ++i) {
    attackers.push_back(makeEchoHost(50 + i));
    ASSERT_TRUE(attackers.back()->Connect(within(5s), victim.ID(), victim.Addrs()));
    for (int k = 0; k < 32; ++k) {
      auto s = attackers.back()->NewStream(within(5s), victim.ID(), "/test/hold/1.0.0");
      if (s) held.push_back(std::move(*s));
    }
  }
  for (int round = 0; round < 3; ++round) by.Check("while three peers hold their streams");
  held.clear();
  for (auto& a : attackers) a->Close();
  by.Check("after they left");
}

TEST_F(Hostile, SilentPeersDoNotDelayTheIdentifyOfOthers) {
  auto events = victim->Events().Subscribe();
  // More silent peers than identify has threads: each leaves our identify request unanswered.
  std::vector<std::unique_ptr<RawPeer>> silent;
  for (uint8_t i = 0; i < 12; ++i) {
    silent.push_back(attacker(30 + i, portOf(*victim)));
    ASSERT_TRUE(silent.back());
  }
  auto late = makeEchoHost(3);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(late->Connect(within(5s), victim->ID(), victim->Addrs()));
  auto ctx = within(10s);
  for (;;) {
    auto ev = events->Next(ctx);
    ASSERT_TRUE(ev) << ev.error().Text();
    const auto* id = std::get_if<PeerIdentified>(&*ev);
    if (id != nullptr && id->peer == late->ID()) break;
  }
  // Well before the silent peers' own time limit (5 s) runs out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(victim->Peerstore().PubKey(late->ID()));
}

}  // namespace
}  // namespace p2p::host
