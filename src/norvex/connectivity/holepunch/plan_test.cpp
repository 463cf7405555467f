/*
 * Tests how BuildPlan sorts addresses and which dial lists a Plan derives from them. Cases are
 * written as address texts, turned into candidates by info() and back into texts by texts(), so
 * that a whole list is compared at once, order included.
 */
#include "norvex/connectivity/holepunch/plan.h"

#include <gtest/gtest.h>

#include "norvex/connectivity/holepunch/holepunch_test_util.h"

namespace norvex::holepunch {
namespace {

using fixtures::ma;
using fixtures::peer;

const std::string kUDP = "/ip4/203.0.113.5/udp/4001/quic-v1";
// UDP without QUIC is a direct address but not a UDP candidate, so it is expected among the
// others.
const std::string kUDPNoQUIC = "/ip4/203.0.113.5/udp/4001";
const std::string kTCP = "/ip4/203.0.113.5/tcp/4001";
const std::string kRelayTCP = "/ip4/198.51.100.7/tcp/4001/p2p/" + peer(9).String() + "/p2p-circuit";
// Matches the UDP pattern and the relay pattern at once, which makes it the address that shows
// relay is tested first.
const std::string kRelayQUIC =
    "/ip4/198.51.100.7/udp/4001/quic-v1/p2p/" + peer(9).String() + "/p2p-circuit";

AddrInfo info(const p2p::host::PeerID& id, std::vector<std::string> addrs) {
  AddrInfo a{id, {}};
  for (const auto& t : addrs) a.Addrs.push_back(ma(t));
  return a;
}

// Also checks on the way that an entry holds exactly one address, the form BuildPlan promises for
// its lists.
std::vector<std::string> texts(const std::vector<AddrInfo>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) {
    EXPECT_EQ(a.Addrs.size(), 1u);
    out.push_back(a.Addrs.front().ToString());
  }
  return out;
}

TEST(BuildPlan, SortsEachAddressByHowItReachesThePeer) {
  struct Case {
    std::string name;
    std::vector<AddrInfo> in;
    std::vector<std::string> udp, other, relay;
  };
  const auto p = peer(1);
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}, {}},
      {"one candidate split per address",
       {info(p, {kUDP, kTCP, kRelayTCP})},
       {kUDP},
       {kTCP},
       {kRelayTCP}},
      {"udp without quic is other", {info(p, {kUDPNoQUIC})}, {}, {kUDPNoQUIC}, {}},
      {"relay over quic is relay", {info(p, {kRelayQUIC})}, {}, {}, {kRelayQUIC}},
      {"repeats dropped, also inside a multi-address candidate",
       {info(p, {kTCP}), info(p, {kUDP, kTCP}), info(p, {kTCP})},
       {kUDP},
       {kTCP},
       {}},
      {"empty peer id dropped", {info(p2p::host::PeerID(), {kTCP})}, {}, {}, {}},
      {"candidate without address dropped", {info(p, {}), info(p, {kTCP})}, {}, {kTCP}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan plan = BuildPlan(c.in);
    EXPECT_EQ(texts(plan.UDP), c.udp);
    EXPECT_EQ(texts(plan.Other), c.other);
    EXPECT_EQ(texts(plan.Relay), c.relay);
    // The plan names a peer just when some candidate was kept. For the empty input and for the
    // candidate with an empty peer id, the id must stay empty.
    const bool kept = !(c.udp.empty() && c.other.empty() && c.relay.empty());
    EXPECT_EQ(plan.Peer, kept ? p : p2p::host::PeerID());
  }
}

// The first candidate is dropped for its empty id, so peer 2 is the first one kept. It wins
// although its address is relayed and peer 3 offers a direct one: kind plays no part in the
// choice.
TEST(BuildPlan, PeerIsTheFirstCandidateKept) {
  Plan plan = BuildPlan(
      {info(p2p::host::PeerID(), {kTCP}), info(peer(2), {kRelayTCP}), info(peer(3), {kUDP})});
  EXPECT_EQ(plan.Peer, peer(2));
}

TEST(Plan, PhasesAndCandidateLists) {
  const auto p = peer(1);
  struct Case {
    std::string name;
    std::vector<std::string> addrs;
    std::vector<std::pair<std::string, std::vector<std::string>>> phases;
    std::vector<std::string> direct, punch;
  };
  // In the mixed case TCP is given first, yet the direct list starts with QUIC, since the lists
  // are joined by kind and not by input order. The punch list leaves TCP out there, and falls back
  // to the other direct addresses when there is no QUIC.
  const std::vector<Case> cases = {
      {"udp only", {kUDP}, {{"udp", {kUDP}}}, {kUDP}, {kUDP}},
      {"udp and other",
       {kTCP, kUDP},
       {{"udp", {kUDP}}, {"udp->mixed", {kUDP, kTCP}}},
       {kUDP, kTCP},
       {kUDP}},
      {"other only",
       {kTCP, kUDPNoQUIC},
       {{"mixed", {kTCP, kUDPNoQUIC}}},
       {kTCP, kUDPNoQUIC},
       {kTCP, kUDPNoQUIC}},
      {"relay only", {kRelayTCP}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan plan = BuildPlan({info(p, c.addrs)});
    auto phases = plan.DialPhases();
    // Fatal, because the loop below indexes both lists by the same position.
    ASSERT_EQ(phases.size(), c.phases.size());
    for (size_t i = 0; i < phases.size(); ++i) {
      EXPECT_EQ(phases[i].Strategy, c.phases[i].first);
      EXPECT_EQ(texts(phases[i].Candidates), c.phases[i].second);
    }
    EXPECT_EQ(texts(plan.DirectCandidates()), c.direct);
    EXPECT_EQ(texts(plan.PunchCandidates()), c.punch);
  }
}

}  // namespace
}  // namespace norvex::holepunch
