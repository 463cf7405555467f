// The service's reactions to host events, its republish throttle and its relay reservation
// passes, on a manual clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "norvex/discovery/dht/network_test_util.h"
#include "norvex/discovery/dht/service.h"
#include "norvex/discovery/dht/service_internal.h"
#include "p2p/crypto/keys.h"
#include "p2p/relay/circuits.h"

namespace norvex::dht {

// Reaches the service's private steps, as the host's events and the throttle's tasks do.
struct ServiceTesting {
  static void handle(Service& s, const p2p::host::Event& ev) { s.handleHostEvent(ev); }
  static void trigger(Service& s, std::string_view reason) { s.triggerSelfRepublish(reason); }
  static void finishRun(Service& s, bool foundEmptyTable = false) {
    s.finishRepublish(foundEmptyTable);
  }
  static void setInFlight(Service& s) {
    std::unique_lock lock(s.mu_);
    s.republishInFlight_ = true;
  }
  struct Throttle {
    bool inFlight;
    bool pending;
    std::string reason;
  };
  static Throttle throttle(Service& s) {
    std::shared_lock lock(s.mu_);
    return {s.republishInFlight_, s.republishPending_, s.republishPendingReason_};
  }
  // As while Start still publishes, before its end marks the publish tried.
  static void reopenStartPublish(Service& s) {
    std::unique_lock lock(s.mu_);
    s.startPublishTried_ = false;
  }
  static void endStartPublish(Service& s, bool foundEmptyTable) {
    s.endStartPublish(foundEmptyTable);
  }
  static void peerIdentified(Service& s) { s.publishForFirstRoutingPeer(); }
  static void reservePass(Service& s, std::vector<PeerAddrInfo> candidates) {
    s.reserveRelaySlots(Context::Background(), candidates);
  }
};

namespace {

using namespace std::chrono_literals;
using p2p::multiformats::Multiaddr;
using testing::DialAddr;
using testing::eventually;
using testing::Loopback;
using testing::ma;
using testing::MakeIdentity;
using testing::Network;
using testing::NodeConfig;
using Strings = std::vector<std::string>;

// Polls the condition on the real clock: background tasks run on their own threads.
std::shared_ptr<Service> startAlone(Clock& clock, config::Config cfg = NodeConfig(),
                                    StartOptions options = {}) {
  options.clock = &clock;
  if (options.listenAddrs.empty()) options.listenAddrs = {"/ip4/127.0.0.1/tcp/0"};
  auto s = Service::Start(Context::Background(), cfg, MakeIdentity("alone", 0x51), options);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

TEST(HostEvents, EachKindUpdatesTheStateAndChangedHintsTriggerARepublish) {
  ManualClock clock(Time::FromUnix(1'767'225'600));
  auto s = startAlone(clock);
  ASSERT_TRUE(s);
  const std::string self = s->Host().ID().ToString();
  const Strings listen = s->State().ListenAddresses;
  ASSERT_EQ(s->State().AdvertisedAddressHints, listen);

  // Fake event source: the events a host would emit, handed over in order.
  struct FakeEventSource {
    Service& s;
    void emit(const p2p::host::Event& ev) { ServiceTesting::handle(s, ev); }
  } source{*s};
  // Alone, the node never publishes: every trigger starts a run that fails, and triggers during
  // a run add one more trigger after it. Counts are compared once the throttle is idle.
  auto settled = [&] {
    EXPECT_TRUE(eventually([&] {
      auto th = ServiceTesting::throttle(*s);
      return !th.inFlight && !th.pending;
    }));
    return s->State();
  };

  source.emit(
      p2p::host::ReachableAddrsChanged{.reachable = {ma("/ip4/198.51.100.9/udp/4001/quic-v1")},
                                       .unreachable = {ma("/ip4/10.0.0.2/tcp/4001")}});
  dht::State st = settled();
  const Strings reachable = {"/ip4/198.51.100.9/udp/4001/quic-v1/p2p/" + self};
  EXPECT_EQ(st.ReachableAddresses, reachable);
  EXPECT_EQ(st.AdvertisedAddressHints, reachable);  // the listen addresses left the hints
  // The node's own addresses, read without State's refresh, follow the event as well.
  const dht::OwnAddresses own = s->OwnAddresses();
  EXPECT_EQ(own.ReachableAddresses, reachable);
  EXPECT_EQ(own.ListenAddresses, listen);
  EXPECT_EQ(st.AutoRepublishTriggers, 1);
  EXPECT_EQ(st.LastAutoRepublishReason, "reachable address update");
  int64_t triggers = st.AutoRepublishTriggers;

  source.emit(p2p::host::AutoRelayAddrsUpdated{
      .relayAddrs = {ma("/ip4/203.0.113.7/tcp/4001/p2p/"
                        "12D3KooWNvSZnPi3RrhrTwEY4LuuBeB6K6facKUCJcyWG1aoDd2p/p2p-circuit")}});
  st = settled();
  ASSERT_EQ(st.RelayAddresses.size(), 1u);
  EXPECT_TRUE(st.RelayAddresses[0].ends_with("/p2p-circuit/p2p/" + self)) << st.RelayAddresses[0];
  EXPECT_EQ(st.AdvertisedAddressHints, (Strings{reachable[0], st.RelayAddresses[0]}));
  EXPECT_GT(st.AutoRepublishTriggers, triggers);
  EXPECT_EQ(st.LastAutoRepublishReason, "auto relay address update");
  triggers = st.AutoRepublishTriggers;

  clock.Advance(1s);
  source.emit(
      p2p::host::LocalReachabilityChanged{.reachability = p2p::host::Reachability::kPublic});
  st = settled();
  EXPECT_EQ(st.Reachability, "Public");
  EXPECT_EQ(st.ReachabilityUpdatedAt, clock.Now());
  EXPECT_EQ(st.RelayAddresses.size(), 1u);  // kept, only no longer advertised
  EXPECT_EQ(st.AdvertisedAddressHints, reachable);
  EXPECT_GT(st.AutoRepublishTriggers, triggers);
  EXPECT_EQ(st.LastAutoRepublishReason, "reachability update");
  triggers = st.AutoRepublishTriggers;

  // The same reachability again changes no hint: its time moves, nothing is republished.
  clock.Advance(1s);
  source.emit(
      p2p::host::LocalReachabilityChanged{.reachability = p2p::host::Reachability::kPublic});
  st = settled();
  EXPECT_EQ(st.ReachabilityUpdatedAt, clock.Now());
  EXPECT_EQ(st.AutoRepublishTriggers, triggers);

  source.emit(
      p2p::host::NATDeviceTypeChanged{.transport = p2p::host::NATTransport::kUDP,
                                      .type = p2p::host::NATDeviceType::kEndpointDependent});
  source.emit(
      p2p::host::NATDeviceTypeChanged{.transport = p2p::host::NATTransport::kTCP,
                                      .type = p2p::host::NATDeviceType::kEndpointIndependent});
  source.emit(p2p::host::NATDeviceTypeChanged{.transport = static_cast<p2p::host::NATTransport>(7),
                                              .type = p2p::host::NATDeviceType::kUnknown});
  source.emit(p2p::host::PeerIdentified{.peer = s->Host().ID()});
  st = settled();
  EXPECT_EQ(st.NATDeviceUDP, "Endpoint Dependent");
  EXPECT_EQ(st.NATDeviceTCP, "Endpoint Independent");
  EXPECT_EQ(st.AutoRepublishTriggers, triggers);

  // The reachable list emptied: the hints fall back to the listen addresses.
  source.emit(p2p::host::ReachableAddrsChanged{});
  st = s->State();
  EXPECT_TRUE(st.ReachableAddresses.empty());
  EXPECT_EQ(st.AdvertisedAddressHints, st.ListenAddresses);
}

TEST(HostEvents, EventsPublishedOnTheHostsBusAreHandledInOrder) {
  ManualClock clock(Time::FromUnix(1'767'225'600));
  auto s = startAlone(clock);
  ASSERT_TRUE(s);
  const std::string self = s->Host().ID().ToString();
  auto& bus = s->Host().Events();
  // As the reachability layer and the relay layer publish them, one after the other.
  bus.Emit(p2p::host::LocalReachabilityChanged{.reachability = p2p::host::Reachability::kPrivate});
  bus.Emit(p2p::host::ReachableAddrsChanged{.reachable = {ma("/ip4/198.51.100.9/tcp/4001")}});
  bus.Emit(p2p::host::ReachableAddrsChanged{.reachable = {ma("/ip4/198.51.100.10/tcp/4001")}});
  bus.Emit(p2p::host::NATDeviceTypeChanged{.transport = p2p::host::NATTransport::kUDP,
                                           .type = p2p::host::NATDeviceType::kEndpointIndependent});
  ASSERT_TRUE(eventually([&] { return !s->State().NATDeviceUDP.empty(); }));
  const dht::State st = s->State();
  EXPECT_EQ(st.Reachability, "Private");
  EXPECT_EQ(st.ReachableAddresses, (Strings{"/ip4/198.51.100.10/tcp/4001/p2p/" + self}));
  EXPECT_EQ(st.AdvertisedAddressHints, st.ReachableAddresses);
  EXPECT_EQ(st.NATDeviceUDP, "Endpoint Independent");
  // Closing ends the watcher, which waits on the bus.
  EXPECT_TRUE(s->Close());
}

// Two nodes, so that a publish finds a peer and counts for the interval.
struct PublishedPair {
  ManualClock clock{Time::FromUnix(1'767'225'600)};
  Network net{2, clock};
  Service& b() { return *net.nodes[1].svc; }
};

TEST(RepublishThrottle, ABurstAfterAPublishWaitsOnceAndPublishesUnderTheLastReason) {
  PublishedPair pair;
  Service& b = pair.b();
  ASSERT_EQ(b.State().PublishCount, 1);
  const Time published = b.State().LastPublishedAt;
  ASSERT_EQ(published, pair.clock.Now());
  const size_t timersBefore = pair.clock.PendingTimers();

  pair.clock.Advance(2s);
  ServiceTesting::trigger(b, "first");
  pair.clock.Advance(3s);
  ServiceTesting::trigger(b, "second");
  pair.clock.Advance(5s);
  ServiceTesting::trigger(b, "  third ");
  dht::State st = b.State();
  EXPECT_EQ(st.AutoRepublishTriggers, 3);
  EXPECT_EQ(st.AutoRepublishDeferred, 3);
  EXPECT_EQ(st.NextAutoRepublishAt, published.Add(30s));
  EXPECT_EQ(st.RepublishMinInterval, "30s");
  auto th = ServiceTesting::throttle(b);
  EXPECT_FALSE(th.inFlight);
  EXPECT_TRUE(th.pending);
  EXPECT_EQ(th.reason, "third");

  EXPECT_EQ(pair.clock.PendingTimers(), timersBefore + 1);  // exactly one delay timer
  pair.clock.AdvanceTo(published.Add(30s));
  ASSERT_TRUE(eventually([&] { return b.State().PublishCount == 2; }))
      << b.State().LastError << " timers " << pair.clock.PendingTimers() << " triggers "
      << b.State().AutoRepublishTriggers << " inflight " << ServiceTesting::throttle(b).inFlight;
  ASSERT_TRUE(eventually([&] { return !ServiceTesting::throttle(b).inFlight; }));
  st = b.State();
  EXPECT_EQ(st.AutoRepublishTriggers, 4);  // the timer's own trigger
  EXPECT_EQ(st.AutoRepublishDeferred, 3);
  EXPECT_EQ(st.LastAutoRepublishReason, "third");
  EXPECT_EQ(st.LastPublishedAt, published.Add(30s));
  EXPECT_TRUE(st.NextAutoRepublishAt.IsZero());
  EXPECT_FALSE(ServiceTesting::throttle(b).pending);
}

TEST(RepublishThrottle, ATriggerDuringARunPublishesOnceMoreAfterTheInterval) {
  PublishedPair pair;
  Service& b = pair.b();
  const Time published = b.State().LastPublishedAt;
  pair.clock.Advance(40s);
  // A run is in flight: triggers only note the latest reason.
  ServiceTesting::setInFlight(b);
  ServiceTesting::trigger(b, "one");
  ServiceTesting::trigger(b, "");
  auto th = ServiceTesting::throttle(b);
  EXPECT_TRUE(th.inFlight);
  EXPECT_TRUE(th.pending);
  EXPECT_EQ(th.reason, "unspecified");
  EXPECT_EQ(b.State().AutoRepublishDeferred, 2);
  // The run ends having published a moment ago: the pending trigger waits for the interval.
  ASSERT_TRUE(b.PublishSelf(Context::Background()));
  ServiceTesting::finishRun(b);
  th = ServiceTesting::throttle(b);
  EXPECT_FALSE(th.inFlight);
  EXPECT_TRUE(th.pending);
  const dht::State st = b.State();
  EXPECT_EQ(st.NextAutoRepublishAt, published.Add(40s).Add(30s));
  EXPECT_EQ(st.AutoRepublishTriggers, 3);
  EXPECT_EQ(st.PublishCount, 2);
}

TEST(RepublishThrottle, NeverPublishedPublishesAtOnceAndAFailureClearsTheRun) {
  ManualClock clock(Time::FromUnix(1'767'225'600));
  auto s = startAlone(clock);  // no peer: every publish fails
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->State().LastPublishedAt.IsZero());
  ServiceTesting::trigger(*s, "reachable address update");
  ASSERT_TRUE(eventually([&] {
    return s->State().LastError.starts_with("auto republish self after reachable address update: ");
  })) << s->State().LastError;
  ASSERT_TRUE(eventually([&] { return !ServiceTesting::throttle(*s).inFlight; }));
  const dht::State st = s->State();
  EXPECT_EQ(st.AutoRepublishDeferred, 0);
  EXPECT_EQ(st.LastError,
            "auto republish self after reachable address update: publish peer advertisement: " +
                p2p::kad::ErrNoPeersInTable.Text());
}

// A node that started alone is found by nobody until it publishes. It publishes once its first
// peer comes, not at the application's next republish job; the peer, whose own start published,
// publishes nothing more.
TEST(FirstRoutingPeer, ANodeThatStartedAlonePublishesOnceWhenItsFirstPeerComes) {
  ManualClock clock(Time::FromUnix(1'767'225'600));
  auto alone = startAlone(clock);
  ASSERT_TRUE(alone);
  ASSERT_EQ(alone->State().PublishCount, 0);
  auto peer = Service::Start(Context::Background(), NodeConfig({DialAddr(*alone)}),
                             MakeIdentity("peer", 0x52), Loopback(clock));
  ASSERT_TRUE(peer) << peer.error().Text();
  EXPECT_EQ((*peer)->State().PublishCount, 1);

  ASSERT_TRUE(eventually([&] { return alone->State().PublishCount == 1; }))
      << alone->State().LastError;
  ASSERT_TRUE(eventually([&] { return !ServiceTesting::throttle(*alone).inFlight; }));
  // The clock stands still, so a second publish would wait here as a pending trigger.
  for (Service* s : {alone.get(), peer->get()}) {
    const dht::State st = s->State();
    EXPECT_EQ(st.PublishCount, 1);
    EXPECT_FALSE(ServiceTesting::throttle(*s).pending);
    EXPECT_TRUE(st.NextAutoRepublishAt.IsZero());
  }
  EXPECT_EQ(alone->State().AutoRepublishTriggers, 1);
  EXPECT_EQ(alone->State().LastAutoRepublishReason, "first routing peer");
  EXPECT_EQ((*peer)->State().AutoRepublishTriggers, 0);
  ServiceTesting::peerIdentified(*alone);  // published already: nothing more
  EXPECT_EQ(alone->State().AutoRepublishTriggers, 1);
}

// A peer identified while a publish is under way (Start's own, or a republish run) is left to
// it; when that publish found the table empty, its end publishes for the peer.
TEST(FirstRoutingPeer, APeerThatCameDuringAnEmptyPublishIsTakenAtItsEnd) {
  struct {
    const char* name;
    std::function<void(Service&)> begin;
    std::function<void(Service&)> end;
  } cases[] = {
      {"start", ServiceTesting::reopenStartPublish,
       [](Service& s) { ServiceTesting::endStartPublish(s, true); }},
      {"republish run", ServiceTesting::setInFlight,
       [](Service& s) { ServiceTesting::finishRun(s, true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(Time::FromUnix(1'767'225'600));
    auto alone = startAlone(clock);
    ASSERT_TRUE(alone);
    c.begin(*alone);
    auto peer = Service::Start(Context::Background(), NodeConfig({DialAddr(*alone)}),
                               MakeIdentity("peer", 0x52), Loopback(clock));
    ASSERT_TRUE(peer) << peer.error().Text();
    ASSERT_TRUE(eventually([&] { return alone->State().RoutingPeers == 1; }));
    ServiceTesting::peerIdentified(*alone);
    EXPECT_EQ(alone->State().AutoRepublishTriggers, 0);
    EXPECT_EQ(alone->State().PublishCount, 0);

    c.end(*alone);
    ASSERT_TRUE(eventually([&] { return alone->State().PublishCount == 1; }))
        << alone->State().LastError;
    EXPECT_EQ(alone->State().LastAutoRepublishReason, "first routing peer");
    ASSERT_TRUE(eventually([&] { return !ServiceTesting::throttle(*alone).inFlight; }));
    EXPECT_FALSE(ServiceTesting::throttle(*alone).pending);
  }
}

TEST(RepublishThrottle, CloseEndsAWaitingTimerWithoutAPublish) {
  PublishedPair pair;
  Service& b = pair.b();
  const size_t timersBefore = pair.clock.PendingTimers();
  ServiceTesting::trigger(b, "waiting");
  EXPECT_EQ(pair.clock.PendingTimers(), timersBefore + 1);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(b.Close());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_EQ(b.State().PublishCount, 1);
}

TEST(ConfigureRepublishMinInterval, StoresTheNormalisedTextForTheNextTrigger) {
  ManualClock clock;
  auto s = startAlone(clock);
  ASSERT_TRUE(s);
  struct {
    const char* text;
    const char* want;
  } cases[] = {{"90s", "1m30s"}, {" 5s ", "5s"}, {"4s", "30s"}, {"", "30s"}, {"soon", "30s"}};
  for (const auto& c : cases) {
    s->ConfigureRepublishMinInterval(c.text);
    EXPECT_EQ(s->State().RepublishMinInterval, c.want) << c.text;
  }
}

// Stands in for the circuit relay client: grants or refuses as told.
struct FakeRelayReserver {
  explicit FakeRelayReserver(ManualClock& c) : clock(c) {}
  ManualClock& clock;
  std::mutex mu;
  std::optional<Error> refuse{};
  int calls = 0;

  RelayReserveFunc func() {
    return [this](const Context&, const PeerAddrInfo&) -> Result<RelayReservation> {
      std::lock_guard g(mu);
      calls++;
      if (refuse) return Fail(*refuse);
      return RelayReservation{.Expiry = clock.Now().Add(1h)};
    };
  }
};

std::unique_ptr<p2p::host::Host> relayHost() {
  std::vector<uint8_t> seed(p2p::crypto::PrivateKey::kSeedSize, 0x77);
  auto h = p2p::host::Host::Create({.identity = *p2p::crypto::PrivateKey::FromSeed(seed),
                                    .listenAddrs = {ma("/ip4/127.0.0.1/tcp/0")}});
  EXPECT_TRUE(h) << h.error().Text();
  return h ? std::move(*h) : nullptr;
}

TEST(RelayReservations, StartReservesRenewsFromTheExpiryAndBacksOffAfterARefusal) {
  ManualClock clock(Time::FromUnix(1'767'225'600));
  auto relay = relayHost();
  ASSERT_TRUE(relay);
  const std::string relayID = relay->ID().ToString();
  const std::string relayAddr = relay->ListenAddrs().at(0).ToString();
  FakeRelayReserver fake(clock);
  auto cfg = NodeConfig();
  cfg.Network.EnableAutoRelay = true;
  cfg.Network.StaticRelays = {relayAddr + "/p2p/" + relayID, " " + relayAddr + "/p2p/" + relayID};
  auto s = startAlone(clock, cfg, StartOptions{.relayReserve = fake.func()});
  ASSERT_TRUE(s);
  const std::string self = s->Host().ID().ToString();
  const std::string circuit = relayAddr + "/p2p/" + relayID + "/p2p-circuit/p2p/" + self;

  dht::State st = s->State();
  EXPECT_EQ(fake.calls, 1);  // the same text twice is one candidate
  EXPECT_EQ(st.RelayReservationAttempts, 1);
  EXPECT_EQ(st.RelayReservationSuccesses, 1);
  EXPECT_EQ(st.LastRelayReservedAt, clock.Now());
  EXPECT_EQ(st.LastRelayReservationExpiresAt, clock.Now().Add(1h));
  EXPECT_EQ(st.RelayAddresses, (Strings{circuit}));
  EXPECT_EQ(st.AdvertisedAddressHints, (Strings{circuit}));
  EXPECT_EQ(st.LastAutoRepublishReason, "relay reservation refresh");

  // The renewal comes 15 minutes later (an hour left is more than the cap). Later passes arm
  // their timers on the task's thread, so from then on the clock moves in steps, each one only
  // once the task has armed its next pass: a slow machine delays the task, never the time it
  // sees between passes.
  const Time started = clock.Now();
  size_t armed = 0;
  auto stepUntil = [&](int64_t attempts, Duration limit) {
    const Time from = clock.Now();
    while (s->State().RelayReservationAttempts < attempts && clock.Now().Sub(from) < limit) {
      eventually([&] { return clock.PendingTimers() >= armed; });
      clock.Advance(1s);
      // A pass this step started gets a moment to run before time moves on (other services'
      // timers, such as auto relay's, make the armed count alone no proof).
      const auto until = std::chrono::steady_clock::now() + 50ms;
      while (s->State().RelayReservationAttempts < attempts &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
    }
    return eventually([&] { return s->State().RelayReservationAttempts >= attempts; });
  };
  clock.AdvanceTo(started.Add(15min).Add(-1s));
  EXPECT_EQ(s->State().RelayReservationAttempts, 1);
  armed = clock.PendingTimers();
  {
    std::lock_guard g(fake.mu);
    fake.refuse = Errorf("reservation refused: %s", "NO_RESERVATION");
  }
  clock.Advance(1s);
  ASSERT_TRUE(eventually([&] { return s->State().RelayReservationAttempts == 2; }));
  ASSERT_TRUE(eventually([&] { return s->State().RelayAddresses.empty(); }));
  st = s->State();
  EXPECT_EQ(st.RelayReservationFailures, 1);
  EXPECT_EQ(st.LastRelayReservationError, "reservation refused: NO_RESERVATION");
  EXPECT_EQ(st.AdvertisedAddressHints, st.ListenAddresses);

  // Failures and no relay addresses: the next passes come after 5 s, then 10 s.
  const auto began = std::chrono::steady_clock::now();
  Time before = clock.Now();
  ASSERT_TRUE(stepUntil(3, 1min));
  EXPECT_GE(clock.Now().Sub(before), 4s);
  before = clock.Now();
  ASSERT_TRUE(stepUntil(4, 1min));
  EXPECT_GE(clock.Now().Sub(before), 9s);  // the steps are 1 s apart
  EXPECT_LT(clock.Now().Sub(before), 20s);
  // An attempt is counted as it begins, its failure once the answer is in.
  EXPECT_TRUE(eventually([&] { return s->State().RelayReservationFailures == 3; }));
  EXPECT_TRUE(s->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

TEST(RelayReservations, AnUnreachableRelayIsCountedAndReportedAndAutoRelayOffReservesNothing) {
  ManualClock clock(Time::FromUnix(1'767'225'600));
  auto relay = relayHost();
  ASSERT_TRUE(relay);
  const std::string relayID = relay->ID().ToString();
  const std::string dead = relay->ListenAddrs().at(0).ToString() + "/p2p/" + relayID;
  relay->Close();
  FakeRelayReserver fake(clock);
  auto cfg = NodeConfig();
  cfg.Network.StaticRelays = {dead};
  {
    auto off = startAlone(clock, cfg, StartOptions{.relayReserve = fake.func()});
    ASSERT_TRUE(off);
    EXPECT_EQ(off->State().RelayCandidates, (Strings{dead}));
    EXPECT_EQ(off->State().RelayReservationAttempts, 0);
  }
  cfg.Network.EnableAutoRelay = true;
  auto s = startAlone(clock, cfg, StartOptions{.relayReserve = fake.func()});
  ASSERT_TRUE(s);
  dht::State st = s->State();
  EXPECT_EQ(fake.calls, 0);
  EXPECT_EQ(st.RelayReservationAttempts, 1);
  EXPECT_EQ(st.RelayReservationFailures, 1);
  EXPECT_FALSE(st.LastRelayReservationError.empty());
  EXPECT_TRUE(st.RelayAddresses.empty());
  // Start's first publish came after the pass and failed alone, so the pass's error shows in
  // LastError once the next pass, 5 s on, has failed too.
  clock.Advance(5s);
  const std::string want = "relay reservation errors: " + relayID + " connect: ";
  EXPECT_TRUE(eventually([&] { return s->State().LastError.starts_with(want); }))
      << s->State().LastError;
  st = s->State();
  EXPECT_EQ(st.RelayReservationAttempts, 2);
  EXPECT_EQ(st.RelayReservationFailures, 2);
  EXPECT_EQ(st.LastError, want + st.LastRelayReservationError);
}

TEST(RelayReservations, ARealRelayServiceGrantsTheDefaultReservationAndCarriesACircuit) {
  // Only the configuration: the relay node serves the relay, the other reserves there through
  // the service's own reservation and its host's auto relay, and a third peer reaches it through
  // the circuit address it advertises.
  auto relayCfg = NodeConfig();
  relayCfg.Network.EnableRelayServer = true;
  auto relay =
      Service::Start(Context::Background(), relayCfg, MakeIdentity("relay", 0x61), Loopback());
  ASSERT_TRUE(relay) << relay.error().Text();
  const std::string relayText = DialAddr(**relay);

  auto cfg = NodeConfig();
  cfg.Network.EnableAutoRelay = true;
  cfg.Network.StaticRelays = {relayText};
  auto node = Service::Start(Context::Background(), cfg, MakeIdentity("behind", 0x62), Loopback());
  ASSERT_TRUE(node) << node.error().Text();
  const std::string circuit = relayText + "/p2p-circuit/p2p/" + (*node)->Host().ID().ToString();
  dht::State st = (*node)->State();
  EXPECT_EQ(st.RelayReservationSuccesses, 1) << st.LastRelayReservationError;
  EXPECT_GT(st.LastRelayReservationExpiresAt, Time::FromUnix(0));
  EXPECT_EQ(st.RelayAddresses, (Strings{circuit}));
  EXPECT_TRUE(
      eventually([&] { return (*node)->State().AdvertisedAddressHints == Strings{circuit}; }));

  std::vector<uint8_t> seed(p2p::crypto::PrivateKey::kSeedSize, 0x63);
  auto dialer = p2p::host::Host::Create({.identity = *p2p::crypto::PrivateKey::FromSeed(seed),
                                         .listenAddrs = {ma("/ip4/127.0.0.1/tcp/0")}});
  ASSERT_TRUE(dialer) << dialer.error().Text();
  ASSERT_TRUE(p2p::relay::EnableCircuits(**dialer));
  auto target = Multiaddr::Parse(circuit);
  ASSERT_TRUE(target);
  auto [via, peer] = target->SplitPeer();
  ASSERT_TRUE(peer);
  auto connected = (*dialer)->Connect(CancelScope(Context::Background(), 10s), *peer, {via});
  ASSERT_TRUE(connected) << connected.error().Text();
  auto conns = (*dialer)->ConnsToPeer(*peer);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_NE(conns[0].remoteAddr.ToString().find("/p2p-circuit"), std::string::npos);
  (*dialer)->Close();
  EXPECT_TRUE((*node)->Close());
  EXPECT_TRUE((*relay)->Close());
}

}  // namespace
}  // namespace norvex::dht
