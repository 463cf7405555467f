// STUN observations turned into hints, and the hint policy, on a service.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/ip.h"
#include "norvex/discovery/dht/network_test_util.h"
#include "norvex/discovery/dht/service.h"
#include "norvex/discovery/dht/service_internal.h"
#include "platform/stun/responder_test_util.h"

namespace norvex::dht {

struct STUNTesting {
  static bool set(Service& s, const std::vector<std::string>& ips,
                  const std::vector<std::string>& hints, std::string_view err, Time at,
                  bool success) {
    return s.setSTUNObservations(ips, hints, err, at, success);
  }
  static void advertise(Service& s, bool on) {
    std::unique_lock lock(s.mu_);
    s.state_.AdvertiseSTUN = on;
  }
  static Result<void> refresh(Service& s) {
    return s.refreshSTUNCandidatesForPublish(Context::Background());
  }
  // Waits until no republish runs or waits: a changed hint list starts one on the service's own
  // tasks, and its publish would refresh the observations at a clock time the test did not pick.
  static bool settle(Service& s) {
    for (int i = 0; i < 1000; i++) {
      {
        std::unique_lock lock(s.mu_);
        if (!s.republishInFlight_ && !s.republishPending_) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

namespace {

using namespace std::chrono_literals;
using p2p::multiformats::Multiaddr;
using platform::stun::testing::Answer;
using platform::stun::testing::Responder;
using testing::ma;
using testing::MakeIdentity;
using testing::NodeConfig;
using Strings = std::vector<std::string>;

TEST(STUNHintRules, UsefulBasesAndIPsAndTheReplacement) {
  EXPECT_TRUE(isUsefulSTUNBaseAddr(ma("/ip4/192.168.1.20/udp/4001/quic-v1")));
  EXPECT_TRUE(isUsefulSTUNBaseAddr(ma("/ip4/0.0.0.0/udp/4001/quic-v1")));
  EXPECT_FALSE(isUsefulSTUNBaseAddr(ma("/ip4/192.168.1.20/tcp/4001")));
  EXPECT_FALSE(isUsefulSTUNBaseAddr(ma("/ip4/127.0.0.1/udp/4001/quic-v1")));
  EXPECT_FALSE(isUsefulSTUNBaseAddr(ma("/ip6/fe80::1/udp/4001/quic-v1")));
  EXPECT_FALSE(isUsefulSTUNBaseAddr(ma("/dns4/example.org/udp/4001/quic-v1")));

  EXPECT_TRUE(isUsefulObservedIP(" 203.0.113.7 "));
  EXPECT_TRUE(isUsefulObservedIP("127.0.0.1"));
  EXPECT_TRUE(isUsefulObservedIP("2001:db8::7"));
  for (const char* ip : {"192.168.1.5", "10.1.2.3", "fd00::1", "169.254.1.1", "224.0.0.1",
                         "::", "0.0.0.0", "not an ip"}) {
    EXPECT_FALSE(isUsefulObservedIP(ip)) << ip;
  }

  auto replaced = replaceMultiaddrIP(ma("/ip4/192.168.1.20/udp/4001/quic-v1"), "203.0.113.7");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->ToString(), "/ip4/203.0.113.7/udp/4001/quic-v1");
  EXPECT_FALSE(replaceMultiaddrIP(ma("/ip4/192.168.1.20/udp/4001/quic-v1"), "2001:db8::7"));
  EXPECT_FALSE(replaceMultiaddrIP(ma("/ip6/fd00::1/udp/4001/quic-v1"), "203.0.113.7"));
  EXPECT_FALSE(replaceMultiaddrIP(ma("/ip6/fd00::1/udp/4001/quic-v1"), "::ffff:203.0.113.7"));
  EXPECT_FALSE(replaceMultiaddrIP(ma("/dns4/example.org/udp/1/quic-v1"), "203.0.113.7"));
  EXPECT_FALSE(replaceMultiaddrIP(ma("/ip4/192.168.1.20/udp/4001/quic-v1"), "x"));
}

TEST(STUNHintRules, CandidateHintsPutUsefulIPsIntoQUICBases) {
  const auto self =
      *p2p::multiformats::PeerID::Parse("12D3KooWC4T1AXU2s2YBgGJ2FeaYVtsKoHZWJeubnWe9SnuSE7Zb");
  const std::string id = "/p2p/" + self.ToString();
  const std::vector<Multiaddr> bases = {ma("/ip4/192.168.1.20/udp/4001/quic-v1"),
                                        ma("/ip4/192.168.1.20/tcp/4001"),
                                        ma("/ip4/10.0.0.2/udp/4001/quic-v1")};
  EXPECT_EQ(stunCandidateHints(self, bases, {"203.0.113.7", "192.168.1.5", "2001:db8::7"}),
            (Strings{"/ip4/203.0.113.7/udp/4001/quic-v1" + id}));
  EXPECT_TRUE(stunCandidateHints(self, {}, {"203.0.113.7"}).empty());
  EXPECT_TRUE(stunCandidateHints(self, bases, {}).empty());
}

std::shared_ptr<Service> startWith(Clock& clock, config::Config cfg) {
  auto s = Service::Start(Context::Background(), cfg, MakeIdentity("stun", 0x71),
                          testing::Loopback(clock));
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

TEST(GatherSTUNCandidates, StoresObservationsAndAFailureClearsThem) {
  auto good = Responder::Start("127.0.0.1");
  auto silent = Responder::Start("127.0.0.1", {Answer::kSilent});
  ASSERT_TRUE(good && silent);
  ManualClock clock(Time::FromUnix(1'767'225'600));
  auto cfg = NodeConfig();
  cfg.Network.StunServers = {good->UDPAddress()};
  cfg.Network.StunTimeout = "200ms";
  auto s = startWith(clock, cfg);
  ASSERT_TRUE(s);
  // Start gathered once, and neither its own first publish nor the republish of the new
  // observations asked again.
  ASSERT_TRUE(STUNTesting::settle(*s));
  EXPECT_EQ(good->Requests(), 1);
  dht::State st = s->State();
  EXPECT_EQ(st.STUNObservedIPs, (Strings{"127.0.0.1"}));
  EXPECT_EQ(st.STUNGatherAttempts, 1);

  clock.Advance(1s);
  auto hints = s->GatherSTUNCandidates(Context::Background());
  ASSERT_TRUE(hints) << hints.error().Text();
  EXPECT_TRUE(hints->empty());  // a loopback host has no base worth advertising
  st = s->State();
  EXPECT_EQ(st.STUNObservedIPs, (Strings{"127.0.0.1"}));
  EXPECT_EQ(st.STUNGatherAttempts, 2);
  EXPECT_EQ(st.STUNGatherSuccesses, 2);
  EXPECT_EQ(st.LastSTUNGatheredAt, clock.Now());
  EXPECT_TRUE(st.LastSTUNError.empty());

  // Within 30 s of the last attempt a publish does not ask again; after that it does, both for
  // the peer advertisement and for the mailbox one, whether or not the publish then succeeds.
  clock.Advance(29s);
  EXPECT_TRUE(STUNTesting::refresh(*s));
  EXPECT_FALSE(s->PublishSelf(Context::Background()));  // nobody to publish to
  EXPECT_EQ(good->Requests(), 2);
  clock.Advance(1s);
  EXPECT_FALSE(s->PublishSelf(Context::Background()));
  EXPECT_EQ(good->Requests(), 3);
  clock.Advance(30s);
  EXPECT_FALSE(s->PublishMailbox(Context::Background()));
  EXPECT_EQ(good->Requests(), 4);
  clock.Advance(30s);
  EXPECT_TRUE(STUNTesting::refresh(*s));
  EXPECT_EQ(good->Requests(), 5);
  EXPECT_EQ(s->State().STUNGatherAttempts, 5);

  // The only server falls silent: the observations go, the error stays.
  auto silentCfg = NodeConfig();
  silentCfg.Network.StunServers = {"udp://" + silent->UDPAddress()};
  silentCfg.Network.StunTimeout = "100ms";
  auto quiet = startWith(clock, silentCfg);
  ASSERT_TRUE(quiet);
  ASSERT_TRUE(STUNTesting::set(*quiet, {"203.0.113.7"}, {}, "", clock.Now(), true));
  auto failed = quiet->GatherSTUNCandidates(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("gather STUN candidates: udp://" +
                                                silent->UDPAddress() + ": "))
      << failed.error().Text();
  st = quiet->State();
  EXPECT_TRUE(st.STUNObservedIPs.empty());
  EXPECT_EQ(st.LastSTUNError + "",
            failed.error().Text().substr(std::string("gather STUN candidates: ").size()));
  EXPECT_EQ(st.STUNGatherSuccesses, 1);  // only the stored one
}

// Gatherings run on their callers' threads, their exchanges outside the lock; each stores its
// whole result at once. However they interleave, every one asks each server once, and the
// state a reader sees at any moment is one gathering's whole answer with the counters that
// go with it.
TEST(GatherSTUNCandidates, ConcurrentGatheringsEachAskOnceAndStoreWhole) {
  using platform::stun::MappedAddress;
  auto a = Responder::Start("127.0.0.1",
                            {Answer::kCorrect, 0, MappedAddress{*IP::Parse("203.0.113.7"), 4001}});
  auto b = Responder::Start("127.0.0.1",
                            {Answer::kCorrect, 0, MappedAddress{*IP::Parse("198.51.100.9"), 4001}});
  ASSERT_TRUE(a && b);
  ManualClock clock(Time::FromUnix(1'767'225'600));
  auto cfg = NodeConfig();
  cfg.Network.StunServers = {a->UDPAddress(), "udp://" + b->UDPAddress()};
  cfg.Network.StunTimeout = "2s";
  auto s = startWith(clock, cfg);
  ASSERT_TRUE(s);
  ASSERT_TRUE(STUNTesting::settle(*s));
  const Strings both{"203.0.113.7", "198.51.100.9"};
  ASSERT_EQ(s->State().STUNObservedIPs, both);
  const int64_t triggers = s->State().AutoRepublishTriggers;

  constexpr int kGatherings = 6;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const dht::State st = s->State();
      if (!st.STUNObservedIPs.empty() && st.STUNObservedIPs != both) torn++;
      if (st.STUNGatherSuccesses > st.STUNGatherAttempts) torn++;
    }
  });
  std::vector<std::thread> gatherers;
  std::atomic<int> failed{0};
  for (int i = 0; i < kGatherings; i++) {
    gatherers.emplace_back([&] {
      if (!s->GatherSTUNCandidates(Context::Background())) failed++;
    });
  }
  for (auto& t : gatherers) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(failed, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(a->Requests(), 1 + kGatherings);
  EXPECT_EQ(b->Requests(), 1 + kGatherings);
  const dht::State st = s->State();
  EXPECT_EQ(st.STUNObservedIPs, both);
  EXPECT_EQ(st.STUNGatherAttempts, 1 + kGatherings);
  EXPECT_EQ(st.STUNGatherSuccesses, 1 + kGatherings);
  EXPECT_TRUE(st.LastSTUNError.empty());
  // Equal answers change nothing, so none of them asked for a republish.
  EXPECT_EQ(st.AutoRepublishTriggers, triggers);
}

TEST(STUNHintPolicy, HintsAdvertisedOnlyWhenSwitchedOnAndNotSuppressed) {
  ManualClock clock(Time::FromUnix(1'767'225'600));
  auto s = startWith(clock, NodeConfig());
  ASSERT_TRUE(s);
  const std::string self = s->Host().ID().ToString();
  const std::string hint = "/ip4/203.0.113.7/udp/4001/quic-v1/p2p/" + self;
  EXPECT_TRUE(STUNTesting::set(*s, {"203.0.113.7"}, {hint}, "", clock.Now(), true));
  EXPECT_EQ(s->OwnAddresses().STUNCandidateHints, (Strings{hint}));
  EXPECT_EQ(s->State().AdvertisedAddressHints, s->State().ListenAddresses);  // switch off
  STUNTesting::advertise(*s, true);
  // Without a change of input the hints are recomputed by the next writer: the policy call.
  EXPECT_TRUE(s->ConfigureSTUNHintSuppression(false, " "));
  dht::State st = s->State();
  EXPECT_EQ(st.LastSTUNHintPolicyReason, "enabled");
  EXPECT_EQ(st.AdvertisedAddressHints, (Strings{hint}));
  EXPECT_EQ(st.LastAutoRepublishReason, "stun hint policy update");

  clock.Advance(1s);
  EXPECT_TRUE(s->ConfigureSTUNHintSuppression(true, ""));
  st = s->State();
  EXPECT_TRUE(st.SuppressSTUNHints);
  EXPECT_EQ(st.LastSTUNHintPolicyReason, "suppressed");
  EXPECT_EQ(st.AdvertisedAddressHints, st.ListenAddresses);
  clock.Advance(1s);
  EXPECT_FALSE(s->ConfigureSTUNHintSuppression(true, "suppressed"));
  EXPECT_EQ(s->State().LastSTUNHintPolicyUpdatedAt, clock.Now());

  // A failed gathering stores nothing and clears what was there.
  EXPECT_TRUE(STUNTesting::set(*s, {}, {}, " all failed ", Time(), false));
  st = s->State();
  EXPECT_TRUE(st.STUNCandidateHints.empty());
  EXPECT_TRUE(s->OwnAddresses().STUNCandidateHints.empty());
  EXPECT_EQ(st.LastSTUNError, "all failed");
}

}  // namespace
}  // namespace norvex::dht
