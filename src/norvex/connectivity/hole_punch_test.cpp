/*
 * Tests the coordination timing, the responder's clamping, the ranking and merging of candidates,
 * the error texts, and whole runs against scripted operations. The run tests need no network: the
 * fake logs its calls in order and its settings choose which step fails, so the expected list
 * spells out the path through relays and phases. Afterwards the service's State() is compared with
 * that path. Where the service is given its own operations, it receives a copy of the fake, so
 * those calls do not land in the fixture's log.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/connectivity/connectivity_test_util.h"
#include "norvex/connectivity/hole_punch_internal.h"
#include "norvex/connectivity/holepunch/holepunch_test_util.h"
#include "norvex/connectivity/holepunch/plan.h"
#include "norvex/connectivity/ladder.h"
#include "p2p/crypto/keys.h"

namespace norvex::connectivity {
namespace {

using namespace std::chrono_literals;

using holepunch::fixtures::peer;

// The address must be a well-formed multiaddr, since the parsed value is taken directly.
holepunch::AddrInfo info(const p2p::host::PeerID& id, const std::string& addr) {
  return {id, {*p2p::host::Multiaddr::Parse(addr)}};
}

const p2p::host::PeerID kTarget = peer(2);
// Circuit addresses through two different relays, peers 8 and 9. The same strings serve as
// preference keys and as the relay path in expected errors, so they must be spelled exactly as
// Multiaddr::ToString gives them back.
const std::string kRelay1 = "/ip4/198.51.100.1/tcp/4001/p2p/" + peer(8).String() + "/p2p-circuit";
const std::string kRelay2 = "/ip4/198.51.100.9/tcp/4001/p2p/" + peer(9).String() + "/p2p-circuit";

TEST(HolePunchTiming, StartLeadAndTheWindowUnderClockSkew) {
  const Time t0 = Time::FromUnixMilli(1'700'000'000'000);
  // The 250 ms interval exceeds the 200 ms minimum and becomes the lead; with no interval the
  // minimum applies.
  EXPECT_EQ(coordinatedHolePunchStartAt(t0, {3s, 4, 250ms}), t0.Add(250ms));
  EXPECT_EQ(coordinatedHolePunchStartAt(t0, {5s, 0, 0s}), t0.Add(200ms));
  EXPECT_TRUE(unixMillisTime(0).IsZero());
  EXPECT_TRUE(unixMillisTime(-5).IsZero());
  EXPECT_EQ(unixMillisTime(t0.UnixMilli()), t0);

  const holePunchPolicy udp{3s, 4, 250ms};
  const Time start = coordinatedHolePunchStartAt(t0, udp);
  struct Case {
    std::string name;
    Duration checkerAhead;  // the checking side's clock against the initiator's
    std::string wantError;
  };
  // The start is t0 plus 250 ms. A checker 750 ms ahead sees it exactly 500 ms past, which still
  // passes, and 751 ms makes it 501. A checker 2750 ms behind sees it 3000 ms ahead, equal to the
  // 3 s wait, and 2751 ms makes it 3001.
  const std::vector<Case> cases = {
      {"same clock", 0s, ""},
      {"checker ahead by lead plus 500 ms", 750ms, ""},
      {"checker ahead by more", 751ms, "coordinated start time is stale"},
      {"checker behind by the horizon less the lead", -2750ms, ""},
      {"checker behind by more", -2751ms, "coordinated start time is too far in the future"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = validateHolePunchCoordinationTiming(t0.Add(c.checkerAhead), start, udp);
    if (c.wantError.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.wantError);
    }
  }
  EXPECT_EQ(validateHolePunchCoordinationTiming(t0, Time(), udp).error().Text(),
            "missing coordinated start time");
  // Four intervals widen the horizon past the wait.
  EXPECT_TRUE(validateHolePunchCoordinationTiming(t0, t0.Add(3900ms), {1s, 2, 1s}));
}

TEST(HolePunchTiming, WaitingForTheStartEndsWithTheContext) {
  // The background context does not end, so a zero or past start has to return without relying on
  // it.
  EXPECT_TRUE(waitUntilHolePunchStart(Context::Background(), Time(), SystemClock()));
  EXPECT_TRUE(
      waitUntilHolePunchStart(Context::Background(), SystemClock().Now().Add(-1s), SystemClock()));
  CancelScope ended(Context::Background());
  ended.Cancel();
  // With the start an hour away, only the cancelled scope can end this wait, and the error has to
  // be the context's own.
  auto waited = waitUntilHolePunchStart(ended, SystemClock().Now().Add(1h), SystemClock());
  ASSERT_FALSE(waited);
  EXPECT_TRUE(IsError(waited.error(), ErrCanceled));
}

TEST(HolePunchTiming, TheResponderClampsTheInitiatorsPolicy) {
  struct Case {
    std::string name;
    protocol::HolePunchCoordination request;
    holePunchPolicy want;
  };
  auto req = [](std::string strategy, int64_t wait, int64_t attempts, int64_t interval) {
    protocol::HolePunchCoordination r;
    r.Strategy = std::move(strategy);
    r.WaitTimeoutMs = wait;
    r.PrimingAttempts = attempts;
    r.PrimingIntervalMs = interval;
    return r;
  };
  // In the first case 60000 ms, 20 passes and 5000 ms all hit their caps. INT64_MAX milliseconds
  // would overflow if turned into a finer unit before the cap. Zero attempts is a real value
  // meaning one dial each, so the third case keeps 0 and takes only the wait from the default.
  // Negative attempts instead bring back the default passes together with their interval, 2 and
  // 150 ms.
  const std::vector<Case> cases = {
      {"too much of everything", req("udp", 60000, 20, 5000), {10s, 8, 1s}},
      {"huge values do not overflow", req("udp", INT64_MAX, INT64_MAX, INT64_MAX), {10s, 8, 1s}},
      {"no priming fields: each candidate once", req("udp", 0, 0, 0), {3s, 0, 0s}},
      {"negative attempts take the default", req("udp->mixed", 0, -1, 0), {5s, 2, 150ms}},
      {"as sent", req("udp", 3000, 4, 250), {3s, 4, 250ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(coordinationPolicy(c.request), c.want);
  }
}

TEST(HolePunchRun, ErrorTextsAndDecoration) {
  holePunchCoordinateResult three;
  // Default-constructed candidates are enough, because the error texts print only their number.
  three.Candidates.resize(3);
  EXPECT_EQ(holePunchMaterializationError("udp", "R", {}).Text(),
            "no direct connection materialized after udp relay-assisted attempt via R");
  EXPECT_EQ(holePunchMaterializationError("udp", "R", three).Text(),
            "no direct connection materialized after udp relay-assisted attempt via R "
            "(coordination_ack_candidates=3)");
  EXPECT_EQ(holePunchNonDirectError("relay", "mixed", "R", 0).Text(),
            "hole punch mixed via R produced non-direct delivery path \"relay\"");
  EXPECT_EQ(holePunchNonDirectError("relay", "mixed", "R", 2).Text(),
            "hole punch mixed via R produced non-direct delivery path \"relay\" "
            "(coordination_ack_candidates=2)");
  const Error cause = NewError("reset");
  EXPECT_FALSE(holePunchDeliverError("udp", "R", 1, std::nullopt));
  EXPECT_EQ(holePunchDeliverError("udp", "R", 0, cause)->Text(),
            "hole punch udp via R direct delivery failed: reset");
  auto withCount = holePunchDeliverError("udp", "R", 4, cause);
  EXPECT_EQ(withCount->Text(),
            "hole punch udp via R direct delivery failed (coordination_ack_candidates=4): reset");
  // The text would match even if the cause had merely been printed into it; this checks that it is
  // still in the chain.
  EXPECT_TRUE(IsError(*withCount, cause));

  EXPECT_FALSE(decorateHolePunchFailure(std::nullopt, 3, cause, cause));
  const Error coord = NewError("coordinate udp via R: no");
  const Error relay = NewError("connect to relay path R2: refused");
  // The additions come in a fixed order: coordination, relay connect, then the maximum count.
  auto decorated = decorateHolePunchFailure(NewError("last"), 5, coord, relay);
  EXPECT_EQ(decorated->Text(),
            "last (last_coordination_error=\"coordinate udp via R: no\") "
            "(last_relay_connect_error=\"connect to relay path R2: refused\") "
            "(max_coordination_ack_candidates_seen=5)");
  // Parts the text carries already are not repeated.
  EXPECT_EQ(decorateHolePunchFailure(coord, 0, coord, std::nullopt)->Text(), coord.Text());
  // The text already states 3 acknowledged candidates, so the maximum of 5 is not added.
  EXPECT_EQ(
      decorateHolePunchFailure(holePunchMaterializationError("udp", "R", three), 5, {}, {})->Text(),
      holePunchMaterializationError("udp", "R", three).Text());
}

TEST(HolePunchRun, RelayOrderMergingAndRepeats) {
  EXPECT_EQ(relayPathResultRank(" holepunched "), 0);
  EXPECT_EQ(relayPathResultRank("direct"), 1);
  EXPECT_EQ(relayPathResultRank(""), 2);
  EXPECT_EQ(relayPathResultRank("relay"), 3);
  EXPECT_EQ(relayPathResultRank("odd"), 3);
  EXPECT_EQ(relayPathResultRank("failed"), 4);

  const Time t1 = Time::FromUnix(100), t2 = Time::FromUnix(200);
  const relayPathPreference failed{4, 0, t2}, holepunched{0, 0, t1};
  // The failure is the later outcome, yet the earlier punch wins, because rank is compared before
  // time.
  EXPECT_EQ(betterRelayPathPreference(failed, holepunched).rank, 0);
  EXPECT_EQ(betterRelayPathPreference({1, 2, t1}, {1, 3, t1}).ackCandidates, 3);
  EXPECT_EQ(betterRelayPathPreference({1, 2, t1}, {1, 2, t2}).seenAt, t2);
  EXPECT_EQ(betterRelayPathPreference({1, 2, t2}, {1, 2, t2}).seenAt, t2);

  // Both lead to the same peer, so only the relay address tells them apart.
  const auto r1 = info(kTarget, kRelay1), r2 = info(kTarget, kRelay2);
  struct Case {
    std::string name;
    relayPathPreferenceMap prefs;
    std::vector<holepunch::AddrInfo> want;
  };
  // In the second case the relay without an entry counts as rank 1 and passes the one at rank 4.
  // In the last case 2 acknowledged candidates beat 1, although the outcome with 1 is later: the
  // count is compared before the time.
  const std::vector<Case> cases = {
      {"no outcomes: input order", {}, {r1, r2}},
      {"the first failed lately, the second unknown", {{kRelay1, {4, 0, t2}}}, {r2, r1}},
      {"same rank and count: the later first",
       {{kRelay1, {1, 0, t1}}, {kRelay2, {1, 0, t2}}},
       {r2, r1}},
      {"more acknowledged candidates first",
       {{kRelay1, {1, 1, t2}}, {kRelay2, {1, 2, t1}}},
       {r2, r1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orderRelayCandidates({r1, r2}, c.prefs), c.want);
  }

  EXPECT_EQ(holePunchRelayPath(r1), kRelay1);
  EXPECT_EQ(holePunchRelayPath({kTarget, {}}), kTarget.String());
  EXPECT_EQ(holePunchRelayPath({}), "<unknown>");

  const auto a = info(kTarget, "/ip4/10.0.0.1/tcp/1"), b = info(kTarget, "/ip4/10.0.0.2/tcp/1");
  holepunch::AddrInfo ab{kTarget, {a.Addrs[0], b.Addrs[0]}}, ba{kTarget, {b.Addrs[0], a.Addrs[0]}};
  // ba repeats ab in another order and is dropped, as is the second a. A single address is a
  // different set from the pair, so the first a stays.
  EXPECT_EQ(dedupeAddrInfos({ab, a, ba, a}), (std::vector<holepunch::AddrInfo>{ab, a}));
  // b is in both lists and takes its place from the acknowledged one.
  EXPECT_EQ(mergeHolePunchCandidates({a, b}, {b}), (std::vector<holepunch::AddrInfo>{b, a}));
  EXPECT_TRUE(mergeHolePunchCandidates({}, {}).empty());
}

// Scripted hole-punch operations that log every call.
class FakeOps final : public holePunchOps {
 public:
  std::vector<std::string> calls;
  std::set<std::string> failConnect;  // relay paths whose connect fails
  std::function<Result<holePunchCoordinateResult>(const std::string& strategy)> coordinate;
  std::string directAfter;  // the strategy whose wait finds a direct connection
  Result<holePunchDelivery> delivery = holePunchDelivery{Time::FromUnix(50), "direct"};

  // Logged before the outcome is chosen, so refused connects show up too. A run uses this call
  // both to reach a relay and to dial candidates when it does not prime, so both kinds appear as
  // "connect".
  Result<void> Connect(const Context&, const holepunch::AddrInfo& c) override {
    const std::string addr = c.Addrs.empty() ? "" : c.Addrs[0].ToString();
    calls.push_back("connect " + addr);
    if (failConnect.contains(addr)) return Fail(NewError("refused"));
    return {};
  }
  Result<holePunchCoordinateResult> Coordinate(const Context&, const p2p::host::PeerID&,
                                               std::string_view strategy,
                                               const holePunchPolicy&) override {
    calls.push_back("coordinate " + std::string(strategy));
    // WaitForDirect is not told the strategy, so it relies on this value. That works because a run
    // coordinates before it waits in each phase.
    current_ = std::string(strategy);
    if (coordinate) return coordinate(current_);
    // By default the exchange succeeds with no candidates and a zero start, so a run has no start
    // to wait for.
    return holePunchCoordinateResult{};
  }
  Result<holePunchDelivery> Deliver(const Context&, const p2p::host::PeerID&,
                                    const protocol::TransportPacket&) override {
    calls.push_back("deliver");
    return delivery;
  }
  size_t Prime(const Context&, const std::vector<holepunch::AddrInfo>& c, int attempts,
               Duration) override {
    calls.push_back(Sprintf("prime %d x %d", c.size(), attempts));
    // Counts one dial per candidate and pass, so 5 candidates over 2 passes report 10.
    return c.size() * static_cast<size_t>(attempts);
  }
  bool WaitForDirect(const Context&, const p2p::host::PeerID&, Duration poll) override {
    calls.push_back(Sprintf("wait %s", FormatDuration(poll)));
    // With directAfter left empty no wait finds a direct connection, and a run has to fail.
    return !directAfter.empty() && current_ == directAfter;
  }

 private:
  std::string current_;
};

// Each test gets its own service and fake, so counters and logs start from nothing. The service
// has null collaborators, which works here because the operations come from the fake.
struct RunFixture : ::testing::Test {
  std::shared_ptr<Service> svc =
      Service::Start(nullptr, nullptr, nullptr, nullptr, fixtures::localIdentity("me"));
  FakeOps ops;
  const holepunch::AddrInfo udp = info(kTarget, "/ip4/203.0.113.5/udp/4001/quic-v1");
  const holepunch::AddrInfo tcp = info(kTarget, "/ip4/203.0.113.5/tcp/4001");
  const holepunch::AddrInfo relay1 = info(kTarget, kRelay1);
  const holepunch::AddrInfo relay2 = info(kTarget, kRelay2);
  ~RunFixture() override { svc->Close(); }
};

TEST_F(RunFixture, BothPhasesOnEachRelayBeforeTheNextAndTheFailureRecorded) {
  ops.failConnect = {kRelay1};
  // The rejected "udp" exchange yields no candidates, yet the phase must still prime its own. The
  // second phase gets three addresses that the plan does not contain, so merging drops none of
  // them.
  ops.coordinate = [&](const std::string& strategy) -> Result<holePunchCoordinateResult> {
    if (strategy == "udp") return Fail(NewError("rejected"));
    holePunchCoordinateResult r;
    r.Candidates = {info(kTarget, "/ip4/203.0.113.6/tcp/1"),
                    info(kTarget, "/ip4/203.0.113.7/tcp/1"),
                    info(kTarget, "/ip4/203.0.113.8/tcp/1")};
    return r;
  };
  auto got = svc->runHolePunch(Context::Background(), ops,
                               holepunch::BuildPlan({relay1, tcp, udp, relay2}));
  ASSERT_FALSE(got);
  // The refused first relay is followed by no coordination. On the second, "udp" primes its single
  // candidate 4 times, and "udp->mixed" primes the 3 acknowledged ones plus the plan's own two, 5
  // in all, twice.
  EXPECT_EQ(ops.calls,
            (std::vector<std::string>{"connect " + kRelay1, "connect " + kRelay2, "coordinate udp",
                                      "prime 1 x 4", "wait 100ms", "coordinate udp->mixed",
                                      "prime 5 x 2", "wait 100ms"}));
  // The base text comes from the last phase. The rejection and the refusal happened earlier and
  // survive as additions, and no maximum follows because the count of 3 is already there.
  EXPECT_EQ(got.error().Text(),
            "no direct connection materialized after udp->mixed relay-assisted attempt via " +
                kRelay2 +
                " (coordination_ack_candidates=3) (last_coordination_error=\"coordinate udp via " +
                kRelay2 + ": rejected\") (last_relay_connect_error=\"connect to relay path " +
                kRelay1 + ": refused\")");
  const State s = svc->State();
  // One run is one attempt and one failure, however many relays and phases it went through.
  EXPECT_EQ(s.HolePunchAttempts, 1);
  EXPECT_EQ(s.HolePunchFailures, 1);
  EXPECT_EQ(s.HolePunchPrimingRuns, 2);
  // 1 candidate over 4 passes and 5 over 2 make 4 + 10 = 14.
  EXPECT_EQ(s.HolePunchPrimingConnects, 14);
  EXPECT_EQ(s.LastHolePunchStrategy, "udp->mixed");
  EXPECT_EQ(s.LastHolePunchRelayPath, kRelay2);
  EXPECT_EQ(s.LastHolePunchError, got.error().Text());
}

TEST_F(RunFixture, ARelayOnlyPlanRunsOneCoordinatedPhasePerRelay) {
  // With nothing acknowledged there is nothing to dial: no wait.
  auto empty =
      svc->runHolePunch(Context::Background(), ops, holepunch::BuildPlan({relay1, relay2}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"connect " + kRelay1, "coordinate coordinated",
                                                 "connect " + kRelay2, "coordinate coordinated"}));
  // Nothing was acknowledged and no step returned an error, so the text has neither a count nor
  // additions.
  EXPECT_EQ(
      empty.error().Text(),
      "no direct connection materialized after coordinated relay-assisted attempt via " + kRelay2);

  // Acknowledged candidates are dialled once each and the direct connection ends the run.
  ops.calls.clear();
  ops.directAfter = "coordinated";
  ops.coordinate = [&](const std::string&) -> Result<holePunchCoordinateResult> {
    holePunchCoordinateResult r;
    // StartAt stays zero, so dialling begins at once. "coordinated" has no priming passes, which
    // sends these through Connect in the acknowledged order, TCP before UDP.
    r.Candidates = {tcp, udp};
    r.AcceptedAt = Time::FromUnix(10);
    return r;
  };
  auto punched = svc->runHolePunch(Context::Background(), ops, holepunch::BuildPlan({relay1}));
  ASSERT_TRUE(punched) << punched.error().Text();
  EXPECT_EQ(ops.calls,
            (std::vector<std::string>{"connect " + kRelay1, "coordinate coordinated",
                                      "connect /ip4/203.0.113.5/tcp/4001",
                                      "connect /ip4/203.0.113.5/udp/4001/quic-v1", "wait 100ms"}));
  EXPECT_EQ(punched->PeerID, kTarget);
  EXPECT_EQ(punched->RelayPath, kRelay1);
  EXPECT_EQ(punched->Strategy, "coordinated");
  EXPECT_EQ(punched->AckCandidates, 2);
  EXPECT_EQ(svc->State().LastHolePunchAckCandidates, 2);
  // A run records no success itself; the connect-only rung does.
  EXPECT_EQ(svc->State().HolePunchSuccesses, 0);
  // The service takes ownership of a copy that keeps the script, including the strategy that ends
  // in a direct connection.
  svc->configureHolePunchOps(std::make_unique<FakeOps>(ops));
  auto established =
      svc->establishPeerViaHolePunch(Context::Background(), holepunch::BuildPlan({relay1}));
  ASSERT_TRUE(established);
  EXPECT_EQ(svc->State().HolePunchSuccesses, 1);
}

TEST_F(RunFixture, TheDeliveryRungLabelsOnlyADirectPathHolepunched) {
  // A plan of one TCP address and a relay runs a "mixed" phase. Finding the direct connection
  // there takes every case past the punch itself, so that only the delivery decides the outcome.
  ops.directAfter = "mixed";
  struct Case {
    std::string name;
    Result<holePunchDelivery> delivery;
    std::string wantVia, wantError;
  };
  // In the limited case the delivery goes through, but its label is not "direct", so the punch
  // still counts as failed. The last case wraps the delivery's own error instead.
  const std::vector<Case> cases = {
      {"direct", holePunchDelivery{Time::FromUnix(50), "direct"}, "holepunched", ""},
      {"limited", holePunchDelivery{Time::FromUnix(50), "relay"}, "",
       "hole punch mixed via " + kRelay1 + " produced non-direct delivery path \"relay\""},
      {"failed", Fail(NewError("reset")), "",
       "hole punch mixed via " + kRelay1 + " direct delivery failed: reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_unique<FakeOps>(ops);
    fake->delivery = c.delivery;
    svc->configureHolePunchOps(std::move(fake));
    auto got = svc->deliverEnvelopeViaHolePunch(Context::Background(), kOutcomeKindDM, {},
                                                holepunch::BuildPlan({tcp, relay1}));
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->Via, c.wantVia);
      // The time is the acknowledgement time reported by the delivery, not the time of the run.
      EXPECT_EQ(got->At, Time::FromUnix(50));
      EXPECT_TRUE(svc->State().LastHolePunchSucceeded);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.wantError);
      EXPECT_TRUE(isHolePunchAttemptError(got.error()));
      EXPECT_EQ(svc->State().LastHolePunchError, c.wantError);
    }
  }
  // The three cases share one service, so the counters add up across them: one success, then two
  // failures.
  EXPECT_EQ(svc->State().HolePunchSuccesses, 1);
  EXPECT_EQ(svc->State().HolePunchFailures, 2);
}

}  // namespace
}  // namespace norvex::connectivity
