// The host's connection limits under hostile clients: silent handshakes, inbound peers filling
// the connection budget, and go away frames both ways. Each hostile client is a raw socket, or a
// hand-driven Noise and Yamux client, while a well-behaved host keeps being served.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/cancel_scope.h"
#include "p2p/host/host.h"
#include "p2p/host/host_test_util.h"
#include "p2p/host/raw_peer_test_util.h"
#include "p2p/multistream/multistream.h"
#include "p2p/noise/handshake.h"
#include "p2p/yamux/session.h"

namespace p2p::host {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using fixtures::kEcho;
using fixtures::key;
using fixtures::ma;
using fixtures::makeHost;
using fixtures::portOf;
using fixtures::RawPeer;
using fixtures::serveEcho;
using norvex::Context;

// One echo and one ping, within a few seconds, over whatever connection the host has or dials
// (after connecting to addrs, when given).
testing::AssertionResult served(Host& from, const PeerID& to,
                                const std::vector<Multiaddr>& addrs = {}) {
  norvex::CancelScope ctx(Context::Background(), 5s);
  if (!addrs.empty()) {
    if (auto c = from.Connect(ctx, to, addrs); !c) {
      return testing::AssertionFailure() << "connect: " << c.error().Text();
    }
  }
  auto s = from.NewStream(ctx, to, kEcho);
  if (!s) return testing::AssertionFailure() << "new stream: " << s.error().Text();
  const uint8_t msg[5] = {'h', 'e', 'l', 'l', 'o'};
  if (auto w = s->Write(ctx, msg); !w) return testing::AssertionFailure() << w.error().Text();
  if (auto c = s->CloseWrite(); !c) return testing::AssertionFailure() << c.error().Text();
  uint8_t back[8];
  size_t got = 0;
  for (;;) {
    auto n = s->Read(ctx, std::span(back).subspan(got));
    if (!n) return testing::AssertionFailure() << "read: " << n.error().Text();
    if (*n == 0) break;
    got += *n;
  }
  if (got != 5 || !std::equal(msg, msg + 5, back)) return testing::AssertionFailure() << "echo";
  if (auto p = from.Ping(ctx, to); !p) return testing::AssertionFailure() << p.error().Text();
  return testing::AssertionSuccess();
}

// A TCP connection to port from the loopback address `from` (all of 127/8 reaches loopback).
tcp::socket rawFrom(asio::io_context& io, const std::string& from, uint16_t port) {
  tcp::socket s(io);
  s.open(tcp::v4());
  s.bind({asio::ip::make_address(from), 0});
  s.connect({asio::ip::address_v4::loopback(), port});
  return s;
}

// Waits up to `within` for the remote to end the connection; data counts as not ended.
bool endedByRemote(tcp::socket& s, std::chrono::milliseconds within) {
  pollfd p{.fd = s.native_handle(), .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
  uint8_t b[64];
  const ssize_t n = ::recv(s.native_handle(), b, sizeof b, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

long threadsOfProcess() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  }
  return -1;
}

TEST(HostLimits, PendingHandshakesAreCappedPerAddressAndTheBusiestGivesWay) {
  auto victim = makeHost(10, [](Options& o) {
    o.maxPendingInbound = 6;
    o.maxPendingInboundPerAddr = 2;
  });
  auto good = makeHost(11);
  ASSERT_TRUE(victim && good);
  serveEcho(*victim);
  const uint16_t port = portOf(*victim);
  asio::io_context io;
  // The host takes connections in the order they were made, so each refusal seen proves the
  // ones before it were taken in.
  std::vector<tcp::socket> raw;
  raw.push_back(rawFrom(io, "127.0.0.2", port));
  raw.push_back(rawFrom(io, "127.0.0.2", port));
  auto third = rawFrom(io, "127.0.0.2", port);
  EXPECT_TRUE(endedByRemote(third, 5000ms)) << "a third handshake from one address";
  for (const char* from : {"127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.4"}) {
    raw.push_back(rawFrom(io, from, port));
  }
  // Every pending slot is taken, two per address; a fourth address gets in at the expense of
  // the oldest handshake of the busiest (all tie, so the oldest of all).
  auto fourth = rawFrom(io, "127.0.0.5", port);
  EXPECT_TRUE(endedByRemote(raw[0], 5000ms));
  // From an address as busy as the busiest, a newcomer is refused instead.
  auto again = rawFrom(io, "127.0.0.3", port);
  EXPECT_TRUE(endedByRemote(again, 5000ms));
  // A well-behaved peer takes the place of the oldest of .3 and .4, which tie as the busiest.
  EXPECT_TRUE(served(*good, victim->ID(), victim->Addrs()));
  EXPECT_TRUE(endedByRemote(raw[2], 5000ms)) << "the oldest from 127.0.0.3";
  for (size_t i : {size_t{1}, size_t{3}, size_t{4}, size_t{5}}) {
    EXPECT_FALSE(endedByRemote(raw[i], 0ms)) << "handshake " << i << " is still pending";
  }
  EXPECT_FALSE(endedByRemote(fourth, 0ms));
}

// A half-open handshake flood, scaled down: silent sockets and stalled Noise handshakes from
// more addresses than the pending slots can hold, renewed as soon as the host drops them.
TEST(HostLimits, AFloodOfStalledHandshakesDoesNotLockOutAWellBehavedPeer) {
  auto victim = makeHost(12);
  // Reconnecting from one port to one address would meet the last connection's TIME_WAIT.
  auto good = makeHost(13, [](Options& o) { o.dialFromListenPort = false; });
  ASSERT_TRUE(victim && good);
  serveEcho(*victim);
  const uint16_t port = portOf(*victim);
  ASSERT_TRUE(served(*good, victim->ID(), victim->Addrs()));
  ASSERT_TRUE(good->ClosePeer(victim->ID()));
  ASSERT_TRUE(served(*good, victim->ID()));
  const long idleThreads = threadsOfProcess();

  std::atomic<bool> stop = false;
  std::atomic<long> renewed = 0;
  std::thread flood([&] {
    asio::io_context io;
    constexpr int kSockets = 60;  // from 12 addresses: beyond 32 pending slots, 4 per address
    std::vector<std::optional<tcp::socket>> socks(kSockets);
    auto open = [&](int i) {
      asio::error_code ec;
      tcp::socket s(io);
      s.open(tcp::v4(), ec);
      s.bind({asio::ip::make_address("127.0.1." + std::to_string(1 + i % 12)), 0}, ec);
      s.connect({asio::ip::address_v4::loopback(), port}, ec);
      if (!ec && i % 2 == 1) {
        // A Noise handshake that starts and stalls after its first message.
        std::vector<uint8_t> m = {0x13};
        for (char ch : std::string_view("/multistream/1.0.0\n")) m.push_back(uint8_t(ch));
        m.push_back(0x07);
        for (char ch : std::string_view("/noise\n")) m.push_back(uint8_t(ch));
        m.insert(m.end(), {0, 32});
        m.insert(m.end(), 32, uint8_t(9 + i));
        asio::write(s, asio::buffer(m), ec);
      }
      socks[i].emplace(std::move(s));
    };
    for (int i = 0; i < kSockets; ++i) open(i);
    while (!stop) {
      for (int i = 0; i < kSockets; ++i) {
        if (endedByRemote(*socks[i], 0ms)) {
          open(i);
          ++renewed;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  // Served throughout, on fresh connections each time: the door stays open.
  for (int round = 0; round < 8; ++round) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(good->ClosePeer(victim->ID()));
    EXPECT_TRUE(served(*good, victim->ID())) << "round " << round;
  }
  stop = true;
  flood.join();
  EXPECT_GT(renewed.load(), 0) << "the flood never met the limits";
  EXPECT_TRUE(served(*good, victim->ID()));
  EXPECT_EQ(victim->Conns().size(), 1u);
  EXPECT_EQ(threadsOfProcess(), idleThreads);
}

TEST(HostLimits, InboundPeersCannotTakeTheConnectionsOurDialsNeed) {
  auto friendHost = makeHost(30);
  ASSERT_TRUE(friendHost);
  serveEcho(*friendHost);
  std::vector<std::unique_ptr<Host>> inbound;
  for (uint8_t n = 31; n < 35; ++n) inbound.push_back(makeHost(n));

  {
    // Inbound may take every connection; our dial then closes the newest inbound one.
    auto victim = makeHost(20, [](Options& o) {
      o.maxConnections = 3;
      o.maxInboundConnections = 3;
    });
    ASSERT_TRUE(victim);
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(inbound[i]->Connect(Context::Background(), victim->ID(), victim->Addrs()));
    }
    EXPECT_TRUE(served(*victim, friendHost->ID(), friendHost->Addrs()));
    EXPECT_EQ(victim->Conns().size(), 3u);
    size_t stillIn = 0;
    for (size_t i = 0; i < 3; ++i) stillIn += victim->ConnsToPeer(inbound[i]->ID()).size();
    EXPECT_EQ(stillIn, 2u);
  }
  {
    // The inbound budget refuses peers past it; our dial needs to close nobody.
    auto victim = makeHost(21, [](Options& o) {
      o.maxConnections = 4;
      o.maxInboundConnections = 2;
    });
    ASSERT_TRUE(victim);
    for (size_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(inbound[i]->Connect(Context::Background(), victim->ID(), victim->Addrs()));
    }
    norvex::CancelScope ctx(Context::Background(), 5s);
    EXPECT_FALSE(inbound[2]->Connect(ctx, victim->ID(), victim->Addrs()));
    EXPECT_TRUE(served(*victim, friendHost->ID(), friendHost->Addrs()));
    EXPECT_EQ(victim->Conns().size(), 3u);
  }
  {
    // When every connection is ours, a further dial fails with the limit.
    auto victim = makeHost(22, [](Options& o) { o.maxConnections = 1; });
    ASSERT_TRUE(victim);
    EXPECT_TRUE(served(*victim, friendHost->ID(), friendHost->Addrs()));
    auto r = victim->Connect(Context::Background(), inbound[3]->ID(), inbound[3]->Addrs());
    ASSERT_FALSE(r);
    EXPECT_TRUE(norvex::IsError(r.error(), ErrConnectionLimit)) << r.error().Text();
  }
}

TEST(HostGoAway, ARemoteGoingAwayMakesNewStreamsUseAnotherConnection) {
  auto ours = makeHost(40);
  auto remote = makeHost(41);  // the peer, reachable at its own address
  ASSERT_TRUE(ours && remote);
  serveEcho(*remote);
  ours->Peerstore().AddAddrs(remote->ID(), remote->Addrs(), peerstore::kAddressTTL);
  // The peer's identity also dials in by hand, keeps our identify stream open, and goes away.
  RawPeer raw;
  raw.resetOpened = false;
  ASSERT_TRUE(raw.Connect(portOf(*ours), key(41), key(40).Public()));
  ASSERT_TRUE(raw.Pump(5000ms, [&] { return !raw.opened.empty(); })) << "no identify stream";
  raw.Mux().GoAway(yamux::GoAwayCode::kNormal);
  ASSERT_TRUE(raw.Mux().Ping());
  raw.Flush();
  // The pong comes after the host read the go away.
  ASSERT_TRUE(raw.Pump(5000ms, [&] { return raw.ponged; }));
  EXPECT_TRUE(served(*ours, remote->ID()));
  EXPECT_EQ(ours->ConnsToPeer(remote->ID()).size(), 2u);
  // Once its last stream is gone, the connection that went away is closed.
  for (uint32_t id : raw.opened) (void)raw.Mux().Reset(id);
  raw.Flush();
  EXPECT_TRUE(raw.Pump(5000ms, [&] { return raw.closed; }));
  EXPECT_TRUE(served(*ours, remote->ID()));
}

TEST(HostGoAway, AProtocolErrorIsToldWithAGoAwayBeforeTheConnectionCloses) {
  auto ours = makeHost(42);
  auto good = makeHost(43);
  ASSERT_TRUE(ours && good);
  serveEcho(*ours);
  RawPeer raw;
  ASSERT_TRUE(raw.Connect(portOf(*ours), key(44), key(42).Public()));
  // A frame header of an unknown Yamux version.
  const uint8_t bad[12] = {9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  raw.SendPlain(bad);
  EXPECT_TRUE(raw.Pump(5000ms, [&] { return raw.closed; }));
  ASSERT_TRUE(raw.goAway.has_value()) << "the connection closed without a go away";
  EXPECT_EQ(*raw.goAway, static_cast<uint32_t>(yamux::GoAwayCode::kProtocolError));
  EXPECT_TRUE(served(*good, ours->ID(), ours->Addrs()));
}

}  // namespace
}  // namespace p2p::host
