// Hosts under hostile peers: a raw client that speaks the wire by hand does the abuse while a
// well-behaved host keeps pinging and echoing on another protocol.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "norvex/base/clock.h"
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

// A protocol whose request is one line, read by the loop before the handler gets the stream.
constexpr std::string_view kLine = "/test/line/1.0.0";
constexpr size_t kLineLimit = 1024;

// Answers the line it got, newline and all; "too long\n" when the limit came first and
// "ended\n" when the remote ended before its newline. Its reads never wait: the loop handed
// the stream over with the bytes there.
void answerLine(Stream s) {
  std::string got;
  uint8_t buf[256];
  std::string answer;
  for (;;) {
    if (auto nl = got.find('\n'); nl != std::string::npos) {
      answer = got.substr(0, nl + 1);
      break;
    }
    if (got.size() >= kLineLimit) {
      answer = "too long\n";
      break;
    }
    auto n = s.Read(within(1s), buf);
    if (!n) {
      (void)s.Reset();
      return;
    }
    if (*n == 0) {
      answer = "ended\n";
      break;
    }
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  (void)s.Write(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
  (void)s.Close();
}

TEST(HostileFirstMessage, SilentAndTricklingStreamsWaitOnTheLoopUntilTheirMessageIsWhole) {
  norvex::ManualClock clock;
  // A small pool: were the held streams on its threads, the bystander would find none.
  auto victimHost = makeHost(1, [](Options& o) {
    o.handlerThreads = 4;
    o.handlerQueue = 4;
  });
  ASSERT_TRUE(victimHost);
  Host& victim = *victimHost;
  serveEcho(victim);
  FirstMessage line{.newFramer =
                        [] {
                          return [](std::span<const uint8_t> b) {
                            return std::find(b.begin(), b.end(), '\n') != b.end();
                          };
                        },
                    .limit = kLineLimit,
                    .wait = 30s,
                    .clock = &clock};
  ASSERT_TRUE(victim.SetStreamHandler(std::string(kLine), answerLine, {.firstMessage = line}));
  auto friendly = makeEchoHost(2);
  ASSERT_TRUE(friendly->Connect(within(5s), victim.ID(), victim.Addrs()));
  auto askLine = [&](std::string_view text) -> norvex::Result<std::string> {
    auto s = friendly->NewStream(within(5s), victim.ID(), kLine);
    if (!s) return norvex::Fail(s.error());
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (auto w = s->Write(within(5s), bytes); !w) return norvex::Fail(w.error());
    std::string back;
    uint8_t buf[256];
    for (;;) {
      auto n = s->Read(within(5s), buf);
      if (!n) return norvex::Fail(n.error());
      if (*n == 0) return back;
      back.append(reinterpret_cast<const char*>(buf), *n);
    }
  };
  Bystander by{*friendly, victim.ID()};

  // Four identities, each with as many streams as one peer may have handled: half silent, half
  // sending the start of a line that never ends.
  const std::vector<uint8_t> start = {'a', 'b', 'c'};
  std::vector<std::unique_ptr<RawPeer>> attackers;
  std::vector<std::vector<uint32_t>> silent(4), trickling(4);
  for (uint8_t i = 0; i < 4; ++i) {
    attackers.push_back(attacker(60 + i, portOf(victim)));
    ASSERT_TRUE(attackers.back());
    for (int k = 0; k < 16; ++k) {
      silent[i].push_back(attackers[i]->Propose(kLine));
      trickling[i].push_back(attackers[i]->Propose(kLine, start));
    }
    attackers[i]->Pump(50ms);
  }
  // One more is over the peer's bound and is reset at once.
  const uint32_t extra = attackers[0]->Propose(kLine);
  ASSERT_TRUE(attackers[0]->Pump(2s, [&] { return attackers[0]->WasReset(extra); }));

  const auto asked = std::chrono::steady_clock::now();
  for (int round = 0; round < 3; ++round) {
    by.Check("while streams wait for their first line");
    auto answer = askLine("hello\n");
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(*answer, "hello\n");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  for (size_t i = 0; i < attackers.size(); ++i) {
    for (auto* list : {&silent[i], &trickling[i]}) {
      for (uint32_t id : *list) EXPECT_FALSE(attackers[i]->WasReset(id)) << "attacker " << i;
    }
  }

  // A line that ends is answered whole, from the first bytes on; one that runs past the limit
  // goes to the handler as it is, and so does one whose sender ends early.
  RawPeer& a = *attackers[0];
  const uint32_t ends = trickling[0][0];
  a.Send(ends, std::vector<uint8_t>{'d', '\n'});
  const uint32_t longer = trickling[0][1];
  a.Send(longer, std::vector<uint8_t>(2 * kLineLimit, 'x'));
  const uint32_t cut = trickling[0][2];
  (void)a.Mux().CloseWrite(cut);
  a.Flush();
  // Each answer is all the host sends on its stream; the sender's end of cut may make the
  // session forget that stream before its end is seen, so the bytes tell.
  const size_t head = acceptance(kLine);
  const size_t endsWant = head + std::string_view("abcd\n").size();
  const size_t longerWant = head + std::string_view("too long\n").size();
  const size_t cutWant = head + std::string_view("ended\n").size();
  EXPECT_TRUE(a.Pump(5s,
                     [&] {
                       return a.Received(ends) == endsWant && a.Received(longer) == longerWant &&
                              a.Received(cut) == cutWant;
                     }))
      << a.Received(ends) << " " << a.Received(longer) << " " << a.Received(cut);
  for (uint32_t id : {ends, longer, cut}) EXPECT_FALSE(a.WasReset(id)) << id;

  // The wait ends on the clock: every stream still without its line is reset, on any peer.
  clock.Advance(29s);
  for (auto& p : attackers) p->Pump(100ms);
  EXPECT_FALSE(attackers[1]->WasReset(silent[1][0]));
  clock.Advance(1s);
  for (size_t i = 0; i < attackers.size(); ++i) {
    RawPeer& p = *attackers[i];
    auto allReset = [&] {
      for (uint32_t id : silent[i]) {
        if (!p.WasReset(id)) return false;
      }
      for (size_t k = 3; k < trickling[i].size(); ++k) {
        if (!p.WasReset(trickling[i][k])) return false;
      }
      return true;
    };
    EXPECT_TRUE(p.Pump(5s, allReset)) << "attacker " << i;
    EXPECT_FALSE(p.closed);
  }
  by.Check("after the wait");
  auto answer = askLine("again\n");
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, "again\n");
}

}  // namespace
}  // namespace p2p::host
