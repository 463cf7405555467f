// The pure rules of the advertised hints, the republish throttle's delay and the relay renewal.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "norvex/discovery/dht/service_internal.h"

namespace norvex::dht {
namespace {

using namespace std::chrono_literals;
using p2p::multiformats::Multiaddr;
using Strings = std::vector<std::string>;

// Both lists are written in the order the final sort gives, since some cases expect them back
// unchanged. The S at the end need not be a valid peer id: advertisedEndpointKey only splits at
// slashes.
const Strings kListen = {"/ip4/127.0.0.1/udp/4001/quic-v1/p2p/S", "/ip4/127.0.0.1/tcp/4001/p2p/S"};
const Strings kReachable = {"/ip4/198.51.100.9/tcp/4001/p2p/S"};
// R, before /p2p-circuit, is the relay's id and S, after it, the node reached through it. The IP
// and port are the relay's, which is why endpoint keys mark such addresses with "relay_".
const Strings kRelay = {"/ip4/203.0.113.7/udp/4001/quic-v1/p2p/R/p2p-circuit/p2p/S"};
const Strings kNone;

// Each case feeds one mix of lists and reachability through the whole merge. Vectors compare in
// order, so the expected lists check the sort as well as the selection.
TEST(AdvertisedAddressHints, ReachableFirstRelaysUnlessPublicListenOnlyWhenNothingElse) {
  const Strings stun = {"/ip4/198.51.100.9/tcp/4001/p2p/S",  // the reachable endpoint again
                        "/ip4/198.51.100.9/udp/4001/quic-v1/p2p/S",
                        "/ip4/198.51.100.9/udp/4001/quic-v1/p2p/S2",  // repeats a kept endpoint
                        "/dns4/example.org/tcp/1/p2p/S"};             // no key: kept
  struct Case {
    const char* name;
    // The inputs are references and must outlive the table, while want is a copy because some
    // expected lists are built in place.
    const Strings& reachable;
    const Strings& relay;
    const Strings& stunHints;
    bool advertiseSTUN;
    const char* forced;
    const char* reachability;
    Strings want;
  } cases[] = {
      {"nothing but listen", kNone, kNone, kNone, false, "", "", kListen},
      {"reachable replaces listen", kReachable, kNone, kNone, false, "", "", kReachable},
      {"relay after reachable",
       kReachable,
       kRelay,
       kNone,
       false,
       "",
       "Private",
       {kReachable[0], kRelay[0]}},
      {"relay alone", kNone, kRelay, kNone, false, "", "", kRelay},
      {"forced public drops relay", kReachable, kRelay, kNone, false, " PUBLIC ", "", kReachable},
      {"reported public drops relay, listen back", kNone, kRelay, kNone, false, "", " public ",
       kListen},
      {"stun off", kReachable, kNone, stun, false, "", "", kReachable},
      {"stun by endpoint",
       kReachable,
       kNone,
       stun,
       true,
       "",
       "",
       {"/ip4/198.51.100.9/udp/4001/quic-v1/p2p/S", "/dns4/example.org/tcp/1/p2p/S",
        kReachable[0]}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(advertisedAddressHints({.listen = kListen,
                                      .reachable = c.reachable,
                                      .relay = c.relay,
                                      .stunHints = c.stunHints,
                                      .advertiseSTUN = c.advertiseSTUN,
                                      .forceReachability = c.forced,
                                      .reachability = c.reachability}),
              c.want)
        << c.name;
  }
}

// Either source is enough, so a reported "Public" suppresses relays even when "private" is forced.
// The word must match whole: "publicly" does not count as public.
TEST(ShouldSuppressAdvertisedRelayHints, ForcedOrReportedPublic) {
  EXPECT_TRUE(shouldSuppressAdvertisedRelayHints("public", ""));
  EXPECT_TRUE(shouldSuppressAdvertisedRelayHints("", "PUBLIC"));
  EXPECT_TRUE(shouldSuppressAdvertisedRelayHints("private", "Public"));
  EXPECT_FALSE(shouldSuppressAdvertisedRelayHints("private", "Private"));
  EXPECT_FALSE(shouldSuppressAdvertisedRelayHints("publicly", "Unknown"));
  EXPECT_FALSE(shouldSuppressAdvertisedRelayHints("", "(unrecognized)"));
}

// The second address has just the five parts needed once trimmed, and the one ending in "/tcp" has
// four and gives no key. The /dns4/ one has five but no IP, so it fails the later check instead.
TEST(AdvertisedEndpointKey, TransportIPAndPortWithQUICAndRelayMarks) {
  struct {
    const char* addr;
    const char* want;
  } cases[] = {
      {"/ip4/203.0.113.5/udp/4001/quic-v1/p2p/S", "udp_quic|203.0.113.5|4001"},
      {" /ip4/198.51.100.9/tcp/4001 ", "tcp|198.51.100.9|4001"},
      {"/ip4/198.51.100.9/tcp/4001/p2p/R/p2p-circuit/p2p/S", "relay_tcp|198.51.100.9|4001"},
      {"/ip6/2001:db8::1/udp/9/webrtc-direct", "udp|2001:db8::1|9"},
      {"/dns4/example.org/tcp/1", ""},
      {"/ip4/192.0.2.1/tcp", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(advertisedEndpointKey(c.addr), c.want) << c.addr;
}

// "Public" must keep this spelling, letter case aside, since shouldSuppressAdvertisedRelayHints
// compares the reported reachability with it. The value 9 lies outside the known ones, and the two
// fallback texts differ: only the reachability one has parentheses.
TEST(HostEventNames, KnownValuesAndTheUnrecognized) {
  EXPECT_EQ(reachabilityName(p2p::host::Reachability::kUnknown), "Unknown");
  EXPECT_EQ(reachabilityName(p2p::host::Reachability::kPublic), "Public");
  EXPECT_EQ(reachabilityName(p2p::host::Reachability::kPrivate), "Private");
  EXPECT_EQ(reachabilityName(static_cast<p2p::host::Reachability>(9)), "(unrecognized)");
  EXPECT_EQ(natDeviceTypeName(p2p::host::NATDeviceType::kUnknown), "Unknown");
  EXPECT_EQ(natDeviceTypeName(p2p::host::NATDeviceType::kEndpointIndependent),
            "Endpoint Independent");
  EXPECT_EQ(natDeviceTypeName(p2p::host::NATDeviceType::kEndpointDependent), "Endpoint Dependent");
  EXPECT_EQ(natDeviceTypeName(static_cast<p2p::host::NATDeviceType>(9)), "unrecognized");
}

TEST(RepublishDelay, NeverPublishedNowElseTheRestOfTheInterval) {
  const Time t0 = Time::FromUnix(1'767'225'600);
  // A zero Time stands for never published and gives no wait.
  EXPECT_EQ(republishDelay(t0, Time(), 30s), 0s);
  EXPECT_EQ(republishDelay(t0.Add(10s), t0, 30s), 20s);
  EXPECT_EQ(republishDelay(t0.Add(30s), t0, 30s), 0s);
  // An hour after the last publish the rest would be 30 s - 3600 s, so the delay has to stop at
  // zero and not go negative.
  EXPECT_EQ(republishDelay(t0.Add(1h), t0, 30s), 0s);
  EXPECT_EQ(normalizeRepublishMinInterval(" 5s "), 5s);
  // A value below the accepted 5 s is replaced by 30 s, not raised to 5 s.
  EXPECT_EQ(normalizeRepublishMinInterval("4.999s"), 30s);
}

// With no failures, or with a relay in hand, the expiry decides: ten minutes left gives eight, two
// minutes ahead of it, and an hour is capped at 15 minutes. For 140 s that margin would leave 20
// s, so half is expected; for 50 s half would be 25 s, and 30 s is the floor. Without a relay,
// failures win even over an expiry an hour away: 5, 10, 20 and 40 s, then 60 s where doubling
// would give 80.
TEST(RelayReservationRenewalDelay, FromTheExpiryOrBackingOffAfterFailures) {
  const Time now = Time::FromUnix(1'767'225'600);
  struct {
    const char* name;
    Time expires;
    int64_t failures;
    bool haveRelay;
    Duration want;
  } cases[] = {
      {"never granted", Time(), 0, false, 5min},
      {"one hour", now.Add(1h), 0, true, 15min},
      {"ten minutes", now.Add(10min), 3, true, 8min},
      {"140 s halves", now.Add(140s), 0, false, 70s},
      {"50 s", now.Add(50s), 0, true, 30s},
      {"passed", now.Add(-1min), 0, true, 30s},
      {"relay event, no own grant", Time(), 7, true, 5min},
      {"1 failure", now.Add(1h), 1, false, 5s},
      {"2 failures", now.Add(1h), 2, false, 10s},
      {"3 failures", Time(), 3, false, 20s},
      {"4 failures", Time(), 4, false, 40s},
      {"5 failures", Time(), 5, false, 60s},
      {"many failures", Time(), 1'000'000, false, 60s},
  };
  // A million failures must still give 60 s: doubling once per failure without a bound would
  // overflow any integer duration long before that.
  for (const auto& c : cases) {
    EXPECT_EQ(relayReservationRenewalDelay(now, c.expires, c.failures, c.haveRelay), c.want)
        << c.name;
  }
}

// The third address repeats the first, and the expected list holds it once. Without a relay id, an
// own id or any address no circuit address can be formed, so the result is empty.
TEST(RelayCircuitAddrStrings, JoinsEachRelayAddressWithBothIdsInAdvertisingOrder) {
  const std::vector<Multiaddr> addrs = {*Multiaddr::Parse("/ip4/203.0.113.7/tcp/4001"),
                                        *Multiaddr::Parse("/ip4/203.0.113.7/udp/4001/quic-v1"),
                                        *Multiaddr::Parse("/ip4/203.0.113.7/tcp/4001")};
  EXPECT_EQ(relayCircuitAddrStrings("R", addrs, "S"),
            (Strings{"/ip4/203.0.113.7/tcp/4001/p2p/R/p2p-circuit/p2p/S",
                     "/ip4/203.0.113.7/udp/4001/quic-v1/p2p/R/p2p-circuit/p2p/S"}));
  EXPECT_EQ(relayCircuitAddrStrings("", addrs, "S"), kNone);
  EXPECT_EQ(relayCircuitAddrStrings("R", {}, "S"), kNone);
  EXPECT_EQ(relayCircuitAddrStrings("R", addrs, ""), kNone);
}

}  // namespace
}  // namespace norvex::dht
