/*
 * Tests the direct-connection checks, the dial passes and the polling wait. Most timing tests run
 * the call on a second thread against a ManualClock, wait until it has a timer pending and then
 * move the clock or cancel, so no real pause is needed. FakeHost records the dials and looks that
 * show how far the call got. The last test uses two real hosts and the system clock.
 */
#include "norvex/connectivity/holepunch/direct.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "norvex/base/cancel_scope.h"
#include "norvex/connectivity/holepunch/holepunch_test_util.h"
#include "p2p/host/host_test_util.h"

namespace norvex::holepunch {
namespace {

using namespace std::chrono_literals;
using fixtures::FakeHost;
using fixtures::ma;
using fixtures::peer;
using p2p::host::ConnInfo;

TEST(ConnIsDirect, LimitedOrRelayedIsNot) {
  struct Case {
    std::string name;
    std::optional<ConnInfo> conn;
    bool direct;
  };
  // Left unflagged in the table, so that the address text alone has to reveal the relay.
  const std::string circuit = "/ip4/198.51.100.7/tcp/4001/p2p/" + peer(9).String() + "/p2p-circuit";
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false},
      {"plain tcp", fixtures::conn("/ip4/192.0.2.1/tcp/1"), true},
      {"no remote address", fixtures::conn(""), true},
      {"limited", fixtures::conn("/ip4/192.0.2.1/tcp/1", true), false},
      {"circuit address, not flagged", fixtures::conn(circuit), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConnIsDirect(c.conn ? &*c.conn : nullptr), c.direct);
  }
}

TEST(HasDirectConn, AbsentHostOrPeerHasNone) {
  FakeHost host;
  // FakeHost reports these connections for whatever peer is asked, so the empty peer id below must
  // be turned down by HasDirectConn itself.
  host.setConns({fixtures::conn("/ip4/192.0.2.1/tcp/1")});
  EXPECT_TRUE(HasDirectConn(&host, peer(1)));
  EXPECT_FALSE(HasDirectConn(nullptr, peer(1)));
  EXPECT_FALSE(HasDirectConn(&host, p2p::host::PeerID()));
  host.setConns({fixtures::conn("/ip4/192.0.2.1/tcp/1", true)});
  EXPECT_FALSE(HasDirectConn(&host, peer(1)));
}

std::vector<AddrInfo> threeCandidates() {
  return {AddrInfo{peer(1), {ma("/ip4/192.0.2.1/udp/1/quic-v1")}},
          AddrInfo{peer(1), {ma("/ip4/192.0.2.1/tcp/1")}},
          AddrInfo{peer(1), {ma("/ip4/192.0.2.2/tcp/2")}}};
}

TEST(PrimeCandidates, DialsEveryCandidateEachAttemptWithPausesBetween) {
  ManualClock clock;
  FakeHost host;
  const Time start = clock.Now();
  auto dials = std::async(std::launch::async, [&] {
    return PrimeCandidates(Context::Background(), &host, threeCandidates(), 4, 250ms, clock);
  });
  for (int pause = 0; pause < 3; ++pause) {
    // A pending timer means the call has finished a pass and is in its pause, so the dial count is
    // stable here: 3, 6, then 9. The fourth pass follows the last advance and brings it to 12.
    clock.WaitForTimers(1);
    EXPECT_EQ(host.dials().size(), size_t(3 * (pause + 1)));
    clock.Advance(250ms);
  }
  EXPECT_EQ(dials.get(), 12u);
  EXPECT_EQ(host.dials().size(), 12u);
  EXPECT_EQ(host.dials()[3], threeCandidates()[0]);  // each pass in candidate order
  EXPECT_EQ(clock.Now().Sub(start), 750ms);          // three pauses, none after the last pass
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(PrimeCandidates, NothingToDoGivesZero) {
  ManualClock clock;
  FakeHost host;
  const auto ctx = Context::Background();
  EXPECT_EQ(PrimeCandidates(ctx, nullptr, threeCandidates(), 4, 1ms, clock), 0u);
  EXPECT_EQ(PrimeCandidates(ctx, &host, threeCandidates(), 0, 1ms, clock), 0u);
  EXPECT_EQ(PrimeCandidates(ctx, &host, {}, 4, 1ms, clock), 0u);
  // With a direct connection already present, the look ahead of the first pass ends the call
  // before it dials.
  host.setConns({fixtures::conn("/ip4/192.0.2.1/tcp/1")});
  EXPECT_EQ(PrimeCandidates(ctx, &host, threeCandidates(), 4, 1ms, clock), 0u);
  EXPECT_TRUE(host.dials().empty());
}

TEST(PrimeCandidates, ContextEndingInThePauseKeepsTheFirstPass) {
  ManualClock clock;
  FakeHost host;
  CancelScope scope(Context::Background());
  auto dials = std::async(std::launch::async, [&] {
    return PrimeCandidates(scope, &host, threeCandidates(), 4, 250ms, clock);
  });
  // The pending timer shows that the first pass is over; cancelling earlier could cut it short and
  // give fewer than three dials.
  clock.WaitForTimers(1);
  scope.Cancel();
  EXPECT_EQ(dials.get(), 3u);
}

TEST(PrimeCandidates, APassThatConnectsEndsWithoutAPause) {
  ManualClock clock;
  FakeHost host;
  host.directAfterLooks(2);  // none before the first pass, one after it
  CancelScope scope(Context::Background());
  auto dials = std::async(std::launch::async, [&] {
    return PrimeCandidates(scope, &host, threeCandidates(), 4, 250ms, clock);
  });
  // The manual clock never moves: a pause would hold the call until the scope ends it.
  const bool returned = dials.wait_for(10s) == std::future_status::ready;
  // Releases a call that is stuck in a pause, so that a failing test reports it instead of hanging
  // in get().
  scope.Cancel();
  EXPECT_TRUE(returned);
  EXPECT_EQ(dials.get(), 3u);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(WaitForDirectConn, PollsEveryHundredMillisecondsByDefault) {
  ManualClock clock;
  FakeHost host;
  host.directAfterLooks(4);  // the first look, then three polls
  CancelScope bounded(Context::Background(), 10s);
  const Time start = clock.Now();
  auto found = std::async(std::launch::async, [&] {
    return WaitForDirectConn(bounded, &host, peer(1), Duration::zero(), clock);
  });
  // Look 1 comes before the ticker starts, and the three advances lead to looks 2, 3 and 4. The
  // fourth finds the connection, so the clock stops at 300 ms. Waiting for the look count first
  // makes sure the previous tick was used before time moves again.
  for (int look = 1; look <= 3; ++look) {
    host.waitForLooks(look);  // the waiter has looked and is back at its ticker
    clock.WaitForTimers(1);
    clock.Advance(100ms);
  }
  EXPECT_TRUE(found.get());
  EXPECT_EQ(host.looks(), 4);
  EXPECT_EQ(clock.Now().Sub(start), 300ms);
}

TEST(WaitForDirectConn, EndedContextReturnsAtOnceWithOneLastLook) {
  ManualClock clock;
  FakeHost host;
  CancelScope scope(Context::Background());
  scope.Cancel();
  EXPECT_FALSE(WaitForDirectConn(scope, &host, peer(1), 100ms, clock));
  host.setConns({fixtures::conn("/ip4/192.0.2.1/tcp/1")});
  // An ended context doesn't hide an existing connection: the look taken before the ticker starts
  // already finds it.
  EXPECT_TRUE(WaitForDirectConn(scope, &host, peer(1), 100ms, clock));
}

TEST(WaitForDirectConn, RealHostTurnsTrueWhenAConnectionComesUp) {
  auto a = p2p::host::fixtures::makeHost(1);
  auto b = p2p::host::fixtures::makeHost(2);
  ASSERT_TRUE(a && b);
  P2PHost view(*a);
  // Declared before the future, so it outlives the waiting thread. If the connect below fails, the
  // future's destructor blocks until that thread returns, which this limit holds to about ten
  // seconds.
  CancelScope bounded(Context::Background(), 10s);
  auto found = std::async(std::launch::async,
                          [&] { return WaitForDirectConn(bounded, &view, b->ID(), 10ms); });
  EXPECT_FALSE(HasDirectConn(&view, b->ID()));
  ASSERT_TRUE(view.Connect(bounded, AddrInfo{b->ID(), b->ListenAddrs()}));
  EXPECT_TRUE(found.get());
}

}  // namespace
}  // namespace norvex::holepunch
