/*
 * Drives an AutoRelay against two in-process relay services on a manual clock, so the refresh and
 * the loss of a relay are brought about by advancing time instead of waiting for it. What a pass
 * changed is read from the host's event bus, through a subscription taken before Start so that the
 * first event cannot be missed. A second case needs no relay at all, since the address is refused
 * in Start.
 */
#include "p2p/relay/auto_relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <variant>

#include "norvex/base/clock.h"
#include "norvex/base/format.h"
#include "p2p/host/host_test_util.h"
#include "p2p/relay/circuit_addr.h"
#include "p2p/relay/circuits.h"
#include "p2p/relay/relay_test_util.h"
#include "p2p/relay/service.h"

namespace p2p::relay {
namespace {

using fixtures::hostAt;
using host::Host;
using host::fixtures::key;
using host::fixtures::ma;
using host::fixtures::within;
using namespace std::chrono_literals;

Multiaddr relayAddr(Host& r) {
  return *r.ListenAddrs().front().Encapsulate(ma("/p2p/" + r.ID().ToString()));
}

// The next auto-relay addresses the subscription brings, as texts.
std::vector<std::string> nextRelayAddrs(host::Subscription& sub) {
  // Events of other kinds are skipped, and each wait gets ten seconds of its own. A failed wait
  // marks the test failed and returns an empty list, so the caller's comparison fails as well.
  for (;;) {
    auto ev = sub.Next(within(10s));
    if (!ev) {
      ADD_FAILURE() << ev.error().Text();
      return {};
    }
    if (auto* u = std::get_if<host::AutoRelayAddrsUpdated>(&*ev)) {
      std::vector<std::string> out;
      for (const auto& a : u->relayAddrs) out.push_back(a.ToString());
      return out;
    }
  }
}

TEST(AutoRelay, KeepsAndRefreshesReservationsAndTellsEachChange) {
  norvex::ManualClock clock;
  auto r1 = hostAt(1, 1);
  auto r2 = hostAt(2, 2);
  auto s1 = Service::Start(*r1, key(1), clock);
  auto s2 = Service::Start(*r2, key(2), clock);
  ASSERT_TRUE(s1 && s2);
  auto a = host::fixtures::makeHost(3, [](host::Options& o) { o.listenAddrs = {}; });
  ASSERT_TRUE(EnableCircuits(*a));
  host::fixtures::serveEcho(*a);
  auto events = a->Events().Subscribe();

  const std::string c1 = relayAddr(*r1).ToString() + "/p2p-circuit";
  const std::string c2 = relayAddr(*r2).ToString() + "/p2p-circuit";
  // R1 is listed twice, yet only two addresses are expected: a repeated relay counts once. The
  // check interval of 1h is longer than the 58 minute steps below, so those steps end at a refresh
  // and not at a connection check.
  auto started = AutoRelay::Start(
      *a, clock,
      {.staticRelays = {relayAddr(*r1), relayAddr(*r2), relayAddr(*r1)}, .checkInterval = 1h});
  ASSERT_TRUE(started) << started.error().Text();
  auto& autoRelay = *started;
  auto both = std::vector<std::string>{c1, c2};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(nextRelayAddrs(*events), both);
  EXPECT_EQ(autoRelay->Addrs().size(), 2u);

  // 58 minutes on, two before the reservations expire, both are refreshed.
  clock.WaitForTimers(1);
  clock.Advance(58min);
  // R2 goes away; at the next refresh only R1 is left, and that is told.
  clock.WaitForTimers(1);
  r2->Close();
  clock.Advance(58min);
  EXPECT_EQ(nextRelayAddrs(*events), std::vector<std::string>{c1});
  EXPECT_EQ((*s1)->Reservations(), 1u);

  // Past the first reservation's expiry, A is still reached through R1.
  auto b = hostAt(4, 4);
  ASSERT_TRUE(EnableCircuits(*b));
  // The clock has moved 2 x 58 = 116 minutes, well past the first hour, so only a refreshed
  // reservation can let this circuit through.
  auto circuit = CircuitAddrFor(relayAddr(*r1), a->ID());
  ASSERT_TRUE(circuit);
  auto connected = b->Connect(within(10s), a->ID(), {*circuit});
  EXPECT_TRUE(connected) << connected.error().Text();
  autoRelay->Close();
}

TEST(AutoRelay, ARelayAddressWithoutPeerIDIsRefused) {
  auto a = host::fixtures::makeHost(3);
  norvex::ManualClock clock;
  auto r = AutoRelay::Start(*a, clock, {.staticRelays = {ma("/ip4/127.0.0.1/tcp/4001")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "auto relay: /ip4/127.0.0.1/tcp/4001: no /p2p/ peer id");
}

}  // namespace
}  // namespace p2p::relay
