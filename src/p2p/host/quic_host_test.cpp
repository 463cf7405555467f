// Hosts connected over QUIC: the same streams, services and limits as over TCP.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "p2p/host/host.h"
#include "p2p/host/host_test_util.h"

namespace p2p::host {
namespace {

using namespace std::chrono_literals;
using fixtures::echoOnce;
using fixtures::kEcho;
using fixtures::key;
using fixtures::kHold;
using fixtures::ma;
using fixtures::serveEcho;
using fixtures::within;
using norvex::Context;

// Port 0 lets the system pick a free port, so hosts can run side by side. The caller's tune runs
// last and can override the QUIC settings.
std::unique_ptr<Host> quicHost(uint8_t n, std::function<void(Options&)> tune = nullptr) {
  return fixtures::makeHost(n, [&](Options& o) {
    o.enableQUIC = true;
    o.listenAddrs = {ma("/ip4/127.0.0.1/udp/0/quic-v1")};
    if (tune) tune(o);
  });
}

bool isQUICAddr(const Multiaddr& m) { return m.String().ends_with("/quic-v1"); }

// The UDP sockets this process holds, by inode.
size_t ownUDPSockets() {
  // The kernel's UDP tables list sockets of other processes too, so the inodes behind our own
  // descriptors are gathered first and then looked up there. The set counts a duplicated
  // descriptor once.
  std::set<std::string> inodes;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char target[256];
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      // Entries that are not links, such as "." and "..", make readlink fail and are skipped.
      if (n <= 0) continue;
      const std::string t(target, static_cast<size_t>(n));
      // For "socket:[12345]", 14 characters long, this takes 5 characters from position 8:
      // "12345".
      if (t.starts_with("socket:[")) inodes.insert(t.substr(8, t.size() - 9));
    }
    closedir(d);
  }
  size_t count = 0;
  for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string f;
      // The inode is the tenth field of a row, so f holds it when the loop ends.
      for (int i = 0; i < 10 && fields >> f; ++i) {
      }
      if (inodes.contains(f)) ++count;
    }
  }
  return count;
}

// Passes over other events, other peers and identifications without an observed address. The 10
// seconds apply to each wait for an event, not to the whole search.
testing::AssertionResult identifiedWithObservedAddr(Subscription& sub, const PeerID& peer) {
  for (;;) {
    auto ev = sub.Next(within(10s));
    if (!ev) return testing::AssertionFailure() << "not identified: " << ev.error().Text();
    const auto* id = std::get_if<PeerIdentified>(&*ev);
    if (id != nullptr && id->peer == peer && id->observedAddr) return testing::AssertionSuccess();
  }
}

// Two hosts listening on QUIC only; b echoes and holds streams of kHold until they end.
class QuicHost : public testing::Test {
 protected:
  void SetUp() override {
    a = quicHost(1);
    b = quicHost(2, [](Options& o) {
      // All three limits lie above the 100 streams that one test runs at the same time.
      o.handlerThreads = 128;
      o.handlerQueue = 128;
      o.maxInboundStreamsPerPeer = 128;
    });
    ASSERT_TRUE(a && b);
    serveEcho(*b);
    // The first hold stream waits for its end; the second resets as soon as bytes come.
    ASSERT_TRUE(b->SetStreamHandler(std::string(kHold), [this](Stream s) {
      std::vector<uint8_t> buf(16);
      auto r = s.Read(buf);
      // The number is taken after the read ends, so streams are counted in the order their reads
      // finish, not the order they were opened. Handlers may run on several threads, hence the
      // atomic.
      const int i = holds.fetch_add(1);
      // A read that returns normally is recorded as an error of its own, so a test expecting a
      // reset fails instead of waiting. Each promise can be set only once, which is why later
      // streams are left out.
      if (i < 2) holdEnd[i].set_value(r ? norvex::NewError("read returned") : r.error());
      if (i == 1) (void)s.Reset();
    }));
  }

  std::unique_ptr<Host> a, b;
  std::atomic<int> holds{0};
  std::promise<norvex::Error> holdEnd[2];
};

TEST_F(QuicHost, IdentifyAndPingRunOverQUICAndSeeTheDiallersListenPort) {
  // Both subscriptions come before the dial, so an identification that finishes quickly is not
  // missed.
  auto aEvents = a->Events().Subscribe();
  auto bEvents = b->Events().Subscribe();
  ASSERT_TRUE(a->Connect(within(10s), b->ID(), b->ListenAddrs()));
  const auto conns = a->ConnsToPeer(b->ID());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].remoteAddr, b->ListenAddrs()[0]);
  // The dial left from a's listening socket.
  EXPECT_EQ(conns[0].localAddr, a->ListenAddrs()[0]);
  ASSERT_TRUE(identifiedWithObservedAddr(*aEvents, b->ID()));
  ASSERT_TRUE(identifiedWithObservedAddr(*bEvents, a->ID()));
  ASSERT_EQ(b->ObservedAddrs().size(), 1u);
  EXPECT_EQ(b->ObservedAddrs()[0].addr, b->ListenAddrs()[0]);
  ASSERT_EQ(a->ObservedAddrs().size(), 1u);
  EXPECT_EQ(a->ObservedAddrs()[0].addr, a->ListenAddrs()[0]);
  // The test never gives b any address of a; b can only have learned them over the connection.
  EXPECT_EQ(b->Peerstore().Addrs(a->ID()), a->Addrs());
  EXPECT_TRUE(isQUICAddr(a->Addrs()[0]));
  auto key = b->Peerstore().PubKey(a->ID());
  ASSERT_TRUE(key);
  // The local variable key hides the fixture function of the same name, so the function is called
  // by its qualified name.
  EXPECT_EQ(*key, crypto::PrivateKey(::p2p::host::key(1)).Public());

  EXPECT_TRUE(a->Ping(within(10s), b->ID())) << "a to b";
  EXPECT_TRUE(b->Ping(within(10s), a->ID())) << "b to a";
  ASSERT_EQ(b->ConnsToPeer(a->ID()).size(), 1u) << "the ping back used the same connection";
}

TEST_F(QuicHost, AMebibyteEchoesThroughOneStreamAndTheEndFollowsIt) {
  // With the address in the peerstore, NewStream can dial by itself and no Connect is needed.
  a->Peerstore().AddAddrs(b->ID(), b->ListenAddrs(), peerstore::kAddressTTL);
  auto s = a->NewStream(within(10s), b->ID(), kEcho);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(isQUICAddr(s->Conn().remoteAddr));
  std::vector<uint8_t> sent(1 << 20);
  // The i / 251 term keeps the pattern from repeating every 256 bytes: index 0 gives 0 and index
  // 256 gives 1, so a block that is shifted or swapped shows up.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
  // Writing runs on its own thread because the echo comes back meanwhile; if nobody read it, flow
  // control could stall both directions.
  auto writer = std::async(std::launch::async, [&]() -> norvex::Result<void> {
    // The last write ends the stream too.
    for (size_t off = 0; off < sent.size(); off += 100'000) {
      const size_t n = std::min<size_t>(100'000, sent.size() - off);
      const auto part = std::span(sent).subspan(off, n);
      // The eleventh part, 48,576 bytes from offset 1,000,000, reaches the end of the 1,048,576
      // and carries the close with it.
      if (off + n == sent.size()) return s->WriteAndCloseWrite(part);
      if (auto w = s->Write(part); !w) return w;
    }
    return s->CloseWrite();
  });
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(64 * 1024);
  // The deadline is a fixed point in time, so it bounds the whole read loop and not each read.
  ASSERT_TRUE(s->SetReadDeadline(std::chrono::steady_clock::now() + 20s));
  for (;;) {
    auto n = s->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  auto w = writer.get();
  EXPECT_TRUE(w) << w.error().Text();
  EXPECT_TRUE(got == sent) << got.size();
  // Both ends are done: writing after the half-close is refused.
  uint8_t one = 1;
  EXPECT_FALSE(s->Write(std::span(&one, 1)));
}

TEST_F(QuicHost, ResetsReachTheOtherSideAndDeadlinesEndReads) {
  a->Peerstore().AddAddrs(b->ID(), b->ListenAddrs(), peerstore::kAddressTTL);
  {
    auto s = a->NewStream(within(10s), b->ID(), kHold);
    ASSERT_TRUE(s) << s.error().Text();
    // Nothing comes: the read deadline ends the wait.
    ASSERT_TRUE(s->SetReadDeadline(std::chrono::steady_clock::now() + 100ms));
    uint8_t buf[8];
    auto r = s->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(norvex::IsError(r.error(), ErrDeadline)) << r.error().Text();
    ASSERT_TRUE(s->Reset());
    auto end = holdEnd[0].get_future();
    // Waiting for the handler's result also makes sure that this stream took number 0, so the next
    // one gets number 1 and is reset by the handler.
    ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(norvex::IsError(end.get(), ErrStreamReset));
  }
  // And the other way: the handler resets, our waiting read learns it.
  auto s = a->NewStream(within(10s), b->ID(), kHold);
  ASSERT_TRUE(s) << s.error().Text();
  uint8_t one = 1;
  // This byte ends the handler's read, and the handler then resets the stream.
  ASSERT_TRUE(s->Write(std::span(&one, 1)));
  ASSERT_TRUE(s->SetReadDeadline(std::chrono::steady_clock::now() + 10s));
  uint8_t buf[8];
  auto r = s->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(norvex::IsError(r.error(), ErrStreamReset)) << r.error().Text();
}

TEST_F(QuicHost, AHundredStreamsRunAtOnceOnOneConnection) {
  // Connecting first gives all the streams a connection to share; otherwise the first of them
  // would have to dial.
  ASSERT_TRUE(a->Connect(within(10s), b->ID(), b->ListenAddrs()));
  std::vector<std::future<norvex::Result<void>>> runs;
  for (int i = 0; i < 100; ++i) {
    runs.push_back(
        std::async(std::launch::async, [&] { return echoOnce(*a, b->ID(), within(20s)); }));
  }
  int failed = 0;
  for (auto& r : runs) {
    auto got = r.get();
    if (!got) {
      ++failed;
      ADD_FAILURE() << got.error().Text();
    }
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(a->ConnsToPeer(b->ID()).size(), 1u);
}

TEST_F(QuicHost, ADialThatMeetsAnotherPeerOrADraftAddressFails) {
  // The address is b's but the expected id belongs to another key, so the dial reaches a live host
  // and must fail on identity.
  const PeerID other = PeerIDFromKey(key(9).Public());
  auto wrong = a->Connect(within(10s), other, b->ListenAddrs());
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Text().find("peer id mismatch"), std::string::npos)
      << wrong.error().Text();
  EXPECT_TRUE(a->ConnsToPeer(b->ID()).empty());

  auto draft = a->Connect(within(10s), b->ID(), {ma("/ip4/127.0.0.1/udp/4001/quic")});
  ASSERT_FALSE(draft);
  EXPECT_NE(draft.error().Text().find("draft-29"), std::string::npos) << draft.error().Text();
}

TEST(QuicHostOptions, UDPIsOpenedOnlyWithQUICEnabled) {
  // Later counts are compared with this one, so UDP sockets the process already holds do not
  // matter.
  const size_t before = ownUDPSockets();
  {
    auto tcp = fixtures::makeHost(3);
    ASSERT_TRUE(tcp);
    EXPECT_EQ(ownUDPSockets(), before);
    for (const auto& m : tcp->ListenAddrs()) EXPECT_FALSE(isQUICAddr(m)) << m.String();
    // Without QUIC a /quic-v1 address is not one the host dials.
    auto peer = quicHost(4);
    ASSERT_TRUE(peer);
    auto r = tcp->Connect(within(5s), peer->ID(), peer->ListenAddrs());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("unsupported address"), std::string::npos) << r.error().Text();
  }
  {
    auto quic = quicHost(5);
    ASSERT_TRUE(quic);
    // One more socket, not two: the host listens and dials through the same one.
    EXPECT_EQ(ownUDPSockets(), before + 1);
  }
  // Destroying the host must have closed its socket by the time the scope ends.
  EXPECT_EQ(ownUDPSockets(), before);
}

TEST(QuicHostOptions, AHostWithoutAQUICListenerDialsFromAnEphemeralPort) {
  // QUIC is enabled here without a QUIC listen address, so there is no listening socket for the
  // dial to leave from.
  auto a = fixtures::makeHost(6, [](Options& o) { o.enableQUIC = true; });
  auto b = quicHost(7);
  ASSERT_TRUE(a && b);
  serveEcho(*a);
  serveEcho(*b);
  ASSERT_TRUE(a->Connect(within(10s), b->ID(), b->ListenAddrs()));
  const auto conns = a->ConnsToPeer(b->ID());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(isQUICAddr(conns[0].localAddr)) << conns[0].localAddr.String();
  EXPECT_TRUE(echoOnce(*a, b->ID(), within(10s)));
  EXPECT_TRUE(echoOnce(*b, a->ID(), within(10s))) << "b answers over the same connection";
}

// A hole punch's datagrams leave from the QUIC listening socket, where the peer's dial will
// arrive; without QUIC, or to an address that is not QUIC v1, nothing is sent.
TEST(QuicHostOptions, PunchDatagramsLeaveFromTheListeningSocket) {
  auto h = quicHost(8);
  auto tcpOnly = fixtures::makeHost(9);
  ASSERT_TRUE(h && tcpOnly);
  asio::io_context io;
  asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto to =
      ma("/ip4/127.0.0.1/udp/" + std::to_string(peer.local_endpoint().port()) + "/quic-v1");
  ASSERT_TRUE(h->PunchQUIC(to));
  std::array<uint8_t, 2048> buf{};
  asio::ip::udp::endpoint from;
  peer.non_blocking(true);
  size_t n = 0;
  // The socket does not block, so this polls up to 500 times with 10 ms between tries, about 5
  // seconds, and a missing datagram fails the test instead of hanging it.
  for (int i = 0; i < 500 && n == 0; ++i) {
    asio::error_code ec;
    n = peer.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(n, 0u) << "no datagram";
  EXPECT_EQ(from.port(), *h->ListenAddrs()[0].PortForProtocol(multiformats::kProtoUDP));
  EXPECT_FALSE(h->PunchQUIC(ma("/ip4/127.0.0.1/tcp/4001")));
  // The first host accepted this same address, so the refusal comes from the host having no QUIC.
  EXPECT_FALSE(tcpOnly->PunchQUIC(to));
}

}  // namespace
}  // namespace p2p::host
