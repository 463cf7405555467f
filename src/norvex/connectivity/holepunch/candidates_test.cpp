/*
 * Checks how hole punch candidates are read from address text, projected and accepted from a peer.
 * The first test pins the text helpers, the second passes a node's own addresses through
 * buildPunchCandidates, and the third passes a peer's candidates and hints through
 * receivedHolePunchAddresses. The addresses are built with one shared peer suffix, which is cut
 * off again before the lists are compared. Order counts in those comparisons.
 */
#include "norvex/connectivity/holepunch/candidates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvex/connectivity/holepunch/holepunch_test_util.h"

namespace norvex::holepunch {
namespace {

const std::string kSelf = "/p2p/" + fixtures::peer(1).String();

std::string at(const std::string& addr) { return addr + kSelf; }

// Keeps the class text as given, so a case can pass "LISTEN " and see how it is read. The
// transport comes from the address unless the case names one, as the mismatch case does by
// claiming udp_quic for a TCP address.
HolePunchCandidate cand(std::string cls, const std::string& addr, std::string transport = "") {
  const std::string full = at(addr);
  if (transport.empty()) transport = holePunchCandidateTransport(full);
  return {std::move(cls), std::move(transport), full};
}

std::vector<std::string> classesOf(const std::vector<HolePunchCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list)
    out.push_back(c.Class + " " + c.Address.substr(0, c.Address.find("/p2p/")));
  return out;
}

TEST(HolePunchCandidates, KeysRanksAndClassesReadTheAddressText) {
  EXPECT_EQ(holePunchCandidateSocketKey(at("/ip4/203.0.113.7/udp/4001/quic-v1")),
            "ip4|udp_quic|4001");
  // The exact key is the socket key with the IP added, so two IPs using the same transport and
  // port share a socket key but differ in this one.
  EXPECT_EQ(holePunchCandidateExactKey(at("/ip4/203.0.113.7/udp/4001/quic-v1")),
            "ip4|udp_quic|4001|203.0.113.7");
  EXPECT_EQ(holePunchCandidateSocketKey(at("/ip6/2001:db8::1/tcp/9")), "ip6|tcp|9");
  EXPECT_EQ(holePunchCandidateSocketKey("/ip4/1.2.3.4/tcp/7"), "ip4|tcp|7");
  EXPECT_EQ(holePunchCandidateSocketKey(at("/dns4/example.com/tcp/4001")), "");
  EXPECT_FALSE(holePunchCandidateIP(at("/dns4/example.com/tcp/4001")));
  EXPECT_FALSE(holePunchCandidateIP(at("/ip4/999.1.1.1/tcp/1")));
  EXPECT_EQ(holePunchCandidateTransport(at("/ip4/1.2.3.4/udp/1")), "udp");
  EXPECT_EQ(holePunchCandidateTransport(at("/ip4/1.2.3.4/tcp/1")), "tcp");
  EXPECT_EQ(holePunchCandidateTransport(at("/ip4/1.2.3.4")), "");
  EXPECT_EQ(normalizeHolePunchCandidateClass(" LISTEN "), "listen");
  EXPECT_EQ(normalizeHolePunchCandidateClass("Stun"), "stun");
  // Unknown and empty classes fall back to listen instead of being refused.
  EXPECT_EQ(normalizeHolePunchCandidateClass("observed"), "listen");
  EXPECT_EQ(normalizeHolePunchCandidateClass(""), "listen");
  EXPECT_EQ(holePunchCandidateTransportRank(" UDP_QUIC"), 0);
  EXPECT_EQ(holePunchCandidateTransportRank("sctp"), 3);
}

TEST(HolePunchCandidates, OwnCandidatesAreProjectedAndFiltered) {
  struct Case {
    std::string name;
    std::vector<std::string> stun, reachable, listen;
    std::vector<std::string> want;
  };
  // In the first case the private UDP address and the STUN address share the socket key
  // ip4|udp_quic|4001, so the listen entry goes, while the TCP address has the key ip4|tcp|4001
  // and stays. Loopback gives way in the same manner to a reachable address with its socket key.
  // An address found both by STUN and as reachable keeps the stun class.
  const std::vector<Case> cases = {
      {"a private listen address shadowed by the observed socket",
       {at("/ip4/203.0.113.7/udp/4001/quic-v1")},
       {},
       {at("/ip4/192.168.1.10/udp/4001/quic-v1"), at("/ip4/192.168.1.10/tcp/4001")},
       {"stun /ip4/203.0.113.7/udp/4001/quic-v1", "listen /ip4/192.168.1.10/tcp/4001"}},
      {"the same address reachable and by STUN",
       {at("/ip4/203.0.113.7/udp/4001/quic-v1")},
       {at("/ip4/203.0.113.7/udp/4001/quic-v1")},
       {},
       {"stun /ip4/203.0.113.7/udp/4001/quic-v1"}},
      {"unspecified and multicast never, loopback unless shadowed",
       {},
       {},
       {at("/ip4/0.0.0.0/tcp/1"), at("/ip4/224.0.0.251/udp/5353"), at("/ip4/127.0.0.1/tcp/4001"),
        at("/ip4/127.0.0.1/tcp/4001"), at("/ip4/1.2.3.4/tcp/1/p2p-circuit")},
       {"listen /ip4/127.0.0.1/tcp/4001"}},
      {"loopback shadowed by an observed socket",
       {},
       {at("/ip4/198.51.100.4/tcp/4001")},
       {at("/ip4/127.0.0.1/tcp/4001")},
       {"reachable /ip4/198.51.100.4/tcp/4001"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classesOf(buildPunchCandidates(c.stun, c.reachable, c.listen)), c.want);
  }
  // Two candidates equal in every field both stay.
  const auto twin = cand("listen", "/ip4/10.0.0.1/tcp/1");
  // The repeated loopback address in the table comes out of buildPunchCandidates once, yet
  // projection by itself keeps both twins, so a caller can't rely on it to remove exact repeats.
  EXPECT_EQ(projectHolePunchCandidates({twin, twin}).size(), 2u);
  EXPECT_TRUE(projectHolePunchCandidates({}).empty());
}

TEST(HolePunchCandidates, ReceivedCandidatesAreCheckedWholeAndOrdered) {
  struct Case {
    std::string name;
    std::vector<HolePunchCandidate> candidates;
    std::vector<std::string> hints;
    bool allowLoopback;
    std::vector<std::string> want;  // addresses without the peer part
    // Empty means the call must succeed; otherwise the exact text is compared, so rewording a
    // message breaks its case.
    std::string wantError;
  };
  std::vector<HolePunchCandidate> seventeen, sixteenProjected;
  for (int i = 0; i < 17; ++i) {
    seventeen.push_back(cand("listen", "/ip4/10.0.0." + std::to_string(i + 1) + "/tcp/4001"));
  }
  // Fifteen listen candidates plus a stun and a reachable one make 17, but the last two name the
  // same address and projection leaves one of them, so 16 remain. The limit is therefore counted
  // after projection; the 17 distinct listen candidates exceed it.
  sixteenProjected = std::vector<HolePunchCandidate>(seventeen.begin(), seventeen.begin() + 15);
  sixteenProjected.push_back(cand("stun", "/ip4/203.0.113.9/udp/1/quic-v1"));
  sixteenProjected.push_back(cand("reachable", "/ip4/203.0.113.9/udp/1/quic-v1"));
  std::vector<std::string> seventeenHints;
  for (const auto& c : seventeen) seventeenHints.push_back(c.Address);
  // Unwanted input is treated in two ways: a loopback listen address is dropped and the rest used,
  // whereas a relayed or mislabelled candidate fails the call. When dropping leaves nothing to
  // dial, the call fails too.
  const std::vector<Case> cases = {
      {"dialled stun, reachable, listen",
       {cand("listen", "/ip4/10.0.0.1/tcp/1"), cand("stun", "/ip4/203.0.113.5/udp/1/quic-v1"),
        cand("reachable", "/ip4/198.51.100.5/udp/2")},
       {},
       false,
       {"/ip4/203.0.113.5/udp/1/quic-v1", "/ip4/198.51.100.5/udp/2", "/ip4/10.0.0.1/tcp/1"},
       ""},
      {"two listen: QUIC first",
       {cand("listen", "/ip4/10.0.0.1/tcp/1"), cand("listen", "/ip4/10.0.0.1/udp/1/quic-v1")},
       {},
       false,
       {"/ip4/10.0.0.1/udp/1/quic-v1", "/ip4/10.0.0.1/tcp/1"},
       ""},
      {"an upper-case class reads as listen",
       {cand("LISTEN ", "/ip4/10.0.0.1/tcp/1")},
       {},
       false,
       {"/ip4/10.0.0.1/tcp/1"},
       ""},
      {"seventeen", seventeen, {}, false, {}, "too many hole punch candidates"},
      {"sixteen after projection", sixteenProjected, {}, false, {}, ""},
      {"stun over tcp",
       {cand("stun", "/ip4/203.0.113.5/tcp/1")},
       {},
       false,
       {},
       "hole punch candidate stun class requires udp_quic"},
      {"stun on a private ip",
       {cand("stun", "/ip4/10.0.0.5/udp/1/quic-v1")},
       {},
       false,
       {},
       "hole punch candidate has non-public observed ip"},
      {"reachable on a host name",
       {cand("reachable", "/dns4/example.com/tcp/1")},
       {},
       false,
       {},
       "hole punch candidate missing ip"},
      {"relayed",
       {cand("listen", "/ip4/1.2.3.4/tcp/1/p2p-circuit")},
       {},
       false,
       {},
       "hole punch candidate must be direct"},
      {"no transport",
       {cand("listen", "/ip4/1.2.3.4")},
       {},
       false,
       {},
       "hole punch candidate has unsupported transport"},
      {"transport claimed wrongly",
       {cand("listen", "/ip4/1.2.3.4/tcp/1", "udp_quic")},
       {},
       false,
       {},
       "hole punch candidate transport mismatch"},
      {"empty address",
       {HolePunchCandidate{"listen", "", " "}},
       {},
       false,
       {},
       "hole punch candidate missing address"},
      {"listen on a host name",
       {cand("listen", "/dns4/example.com/tcp/1")},
       {},
       false,
       {},
       "hole punch candidate has unusable listen address"},
      {"only relayed hints",
       {},
       {at("/ip4/1.2.3.4/tcp/1/p2p-circuit")},
       false,
       {},
       "no direct hole punch hints"},
      {"seventeen hints", {}, seventeenHints, false, {}, "too many hole punch hints"},
      {"hints without candidates",
       {},
       {" " + at("/ip4/10.0.0.1/tcp/1"), ""},
       false,
       {"/ip4/10.0.0.1/tcp/1"},
       ""},
      {"loopback dropped, the rest kept",
       {cand("listen", "/ip4/127.0.0.1/tcp/1"), cand("listen", "/ip4/10.0.0.1/tcp/1")},
       {},
       false,
       {"/ip4/10.0.0.1/tcp/1"},
       ""},
      {"only loopback and unspecified: nothing to dial",
       {cand("listen", "/ip4/127.0.0.1/tcp/1")},
       {at("/ip6/::1/tcp/1"), at("/ip4/0.0.0.0/tcp/1")},
       false,
       {},
       "no direct hole punch hints"},
      {"loopback kept over a loopback connection",
       {cand("listen", "/ip4/127.0.0.1/tcp/1")},
       {},
       true,
       {"/ip4/127.0.0.1/tcp/1"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = receivedHolePunchAddresses(c.candidates, c.hints, c.allowLoopback);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    // Success with no expected list is the sixteen-candidate case, whose size is checked after the
    // loop.
    if (c.want.empty()) continue;
    std::vector<std::string> addrs;
    for (const auto& a : *got) addrs.push_back(a.substr(0, a.find("/p2p/")));
    EXPECT_EQ(addrs, c.want);
  }
  // The table has already required this call to succeed, and a failure there would have ended the
  // test, so the result is read without a check.
  EXPECT_EQ(receivedHolePunchAddresses(sixteenProjected, {}, false)->size(), 16u);
}

}  // namespace
}  // namespace norvex::holepunch
