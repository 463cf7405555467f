// Contacts stay reachable across restarts on a segment: both programs stop and start again, in
// different orders, and reach each other at once, through mDNS or through a bootstrap peer.
//
// With LIFE_FIGURES set, the Figures tests run ten rounds each and print the medians.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "segment.h"

namespace life {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sends text from a to b; the message id, or "" with the failure added to the test.
std::string send(Program& a, Program& b, const std::string& text) {
  // A send to a peer that is away dials each of its addresses first; a QUIC address waits out
  // its handshake limit.
  auto sent = a.must({{"cmd", "send"}, {"to", b.fingerprint()}, {"text", text}}, 90s);
  EXPECT_TRUE(sent) << a.why();
  return sent ? (*sent)["message"].value("message_id", std::string()) : std::string();
}

// Whether b stores text from a within limit, and whether a's row then reads delivered directly.
bool arrives(Program& a, Program& b, const std::string& id, const std::string& text,
             std::chrono::milliseconds limit) {
  if (!waitFor([&] { return b.hasInbound(a.fingerprint(), text); }, limit)) {
    ADD_FAILURE() << "not stored at the other: " << a.outbound(b.fingerprint(), id).dump();
    return false;
  }
  // The acknowledgement closes the sender's row a moment after the receiver stored it.
  return waitFor(
      [&] {
        const Json row = a.outbound(b.fingerprint(), id);
        return row.value("state", std::string()) == "delivered" &&
               row.value("via", std::string()) == "direct_ack";
      },
      10s);
}

struct Pair {
  explicit Pair(bool mdns) : seg(mdns ? 2 : 3), mdns(mdns) {}

  bool setUp() {
    if (!seg.ok) return false;
    if (!mdns) {
      // C is always up and in both bootstrap lists; nobody announces on the segment.
      Program& c = seg.program(2);
      c.configure([](norvex::config::Config& cfg) { cfg.Discovery.MdnsEnabled = false; });
      if (!c.start()) return fail(c.why());
      for (int i : {0, 1}) {
        seg.program(i).configure([&](norvex::config::Config& cfg) {
          cfg.Discovery.MdnsEnabled = false;
          cfg.Discovery.DhtBootstrap = {c.segmentAddress()};
        });
      }
    }
    if (!a().start()) return fail(a().why());
    if (!b().start()) return fail(b().why());
    std::string why;
    if (!makeContacts(a(), b(), &why)) return fail(why);
    return true;
  }
  bool fail(const std::string& why) {
    ADD_FAILURE() << why;
    return false;
  }
  Program& a() { return seg.program(0); }
  Program& b() { return seg.program(1); }

  Segment seg;
  bool mdns;
};

enum class Order { kBFirst, kAFirst, kBoth };

// Stops both and starts them again in order; returns when the later one runs. The one that
// starts first sends a message before the later start (into the queue).
struct Round {
  std::string earlyID, earlyText;
  Program* early = nullptr;
  Program* late = nullptr;
  Clock::time_point lateStarted;
};

bool restartBoth(Pair& p, Order order, Round& round, int n, bool sendEarly = true) {
  std::thread stopA([&] { p.a().stop(); });
  p.b().stop();
  stopA.join();
  if (order == Order::kBoth) {
    bool aOK = false;
    std::thread startA([&] { aOK = p.a().start(); });
    const bool bOK = p.b().start();
    startA.join();
    round.lateStarted = Clock::now();
    return aOK && bOK;
  }
  round.early = order == Order::kBFirst ? &p.b() : &p.a();
  round.late = order == Order::kBFirst ? &p.a() : &p.b();
  if (!round.early->start()) return p.fail(round.early->why());
  if (sendEarly) {
    round.earlyText = "queued " + std::to_string(n);
    round.earlyID = send(*round.early, *round.late, round.earlyText);
  }
  if (!round.late->start()) return p.fail(round.late->why());
  round.lateStarted = Clock::now();
  return true;
}

void threeRounds(bool mdns) {
  Pair p(mdns);
  if (!p.seg.ok) GTEST_SKIP() << p.seg.why;
  ASSERT_TRUE(p.setUp());
  int n = 0;
  for (Order order : {Order::kBFirst, Order::kAFirst, Order::kBoth}) {
    SCOPED_TRACE("round " + std::to_string(n));
    Round round;
    ASSERT_TRUE(restartBoth(p, order, round, n));
    // A message sent after the later start, each way.
    const std::string ab = "after a " + std::to_string(n), ba = "after b " + std::to_string(n);
    const std::string abID = send(p.a(), p.b(), ab);
    const std::string baID = send(p.b(), p.a(), ba);
    const auto limit = mdns ? 5s : 15s;
    EXPECT_TRUE(arrives(p.a(), p.b(), abID, ab, limit)) << secondsSince(round.lateStarted);
    EXPECT_TRUE(arrives(p.b(), p.a(), baID, ba, limit)) << secondsSince(round.lateStarted);
    // The one sent before the later start goes out at the next pass.
    if (round.early != nullptr) {
      EXPECT_TRUE(arrives(*round.early, *round.late, round.earlyID, round.earlyText, 15s))
          << secondsSince(round.lateStarted);
    }
    ++n;
  }
}

TEST(LifeReach, BothRestartThreeRoundsWithMDNS) { threeRounds(true); }

TEST(LifeReach, BothRestartThreeRoundsThroughABootstrapPeer) { threeRounds(false); }

// The Figures: from the later start to a new message stored at the other, median of ten.
void figure(bool mdns, const char* label) {
  if (std::getenv("LIFE_FIGURES") == nullptr) GTEST_SKIP() << "set LIFE_FIGURES to measure";
  Pair p(mdns);
  if (!p.seg.ok) GTEST_SKIP() << p.seg.why;
  ASSERT_TRUE(p.setUp());
  std::vector<double> times;
  for (int n = 0; n < 10; ++n) {
    Round round;
    // Without a message queued before the later start: a send to an absent peer waits out its
    // dials, which is not what this measures.
    ASSERT_TRUE(restartBoth(p, n % 2 == 0 ? Order::kBFirst : Order::kAFirst, round, n, false));
    const std::string text = "figure " + std::to_string(n);
    const std::string id = send(p.a(), p.b(), text);
    ASSERT_TRUE(arrives(p.a(), p.b(), id, text, 60s));
    times.push_back(secondsSince(round.lateStarted));
  }
  std::sort(times.begin(), times.end());
  std::printf("figure %s: median %.2f s, min %.2f s, max %.2f s over %zu rounds\n", label,
              (times[4] + times[5]) / 2, times.front(), times.back(), times.size());
}

TEST(LifeReachFigures, ReconnectWithMDNS) { figure(true, "reconnect with mDNS"); }
TEST(LifeReachFigures, ReconnectThroughABootstrapPeer) {
  figure(false, "reconnect through a bootstrap peer");
}

}  // namespace
}  // namespace life
