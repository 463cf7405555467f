/*
 * Checks how hints become dial targets, how targets that lead back to the node are removed, and
 * how a connection is told as direct or relayed. The addresses are only parsed and compared as
 * text. Peer ids come from numbered fixtures: a test builds its hints from a number and later
 * compares the parsed target with the same number.
 */
#include "norvex/connectivity/address_hints.h"

#include <gtest/gtest.h>

#include "norvex/connectivity/delivery_path.h"
#include "norvex/connectivity/holepunch/holepunch_test_util.h"

namespace norvex::connectivity {
namespace {

using holepunch::fixtures::peer;

// Whatever a list or an advertisement says, the node's own id is never a target: neither as
// the peer dialled nor as the relay of a circuit.
TEST(WithoutSelf, DropsTargetsOfTheOwnIdAndCircuitsThroughIt) {
  const std::string self = peer(1).String();
  const std::string other = peer(2).String();
  const std::string viaSelf = "/ip4/192.0.2.9/tcp/4001/p2p/" + self + "/p2p-circuit/p2p/" + other;
  const std::string viaOther =
      "/ip4/192.0.2.8/tcp/4001/p2p/" + peer(3).String() + "/p2p-circuit/p2p/" + other;
  auto targets = addrInfosFromHints(
      {"/ip4/192.0.2.1/tcp/1/p2p/" + self, "/ip4/192.0.2.2/tcp/2/p2p/" + other, viaSelf, viaOther});
  ASSERT_TRUE(targets) << targets.error().Text();
  const auto kept = withoutSelf(*targets, peer(1));
  // Four targets go in; the own id and the circuit through it go, leaving the plain address and
  // the circuit through peer 3, still in hint order.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Addrs.front().ToString(), "/ip4/192.0.2.2/tcp/2");
  // SplitPeer took the final id off the address, so it is put back before comparing with the full
  // hint.
  EXPECT_EQ(kept[1].Addrs.front().ToString() + "/p2p/" + other, viaOther);
  EXPECT_EQ(withoutSelf(*targets, peer(4)).size(), 4u) << "another id keeps them all";

  // The circuit through self is the target's reservation here: while its connection is up the
  // circuit stays (it is reached over that connection); the own id never does.
  const auto connected = withoutSelf(*targets, peer(1), [&](const p2p::host::PeerID& id) {
    // Answering true for peer 1 as well shows that no answer of the callback can keep the own id.
    return id == peer(2) || id == peer(1);
  });
  ASSERT_EQ(connected.size(), 3u);
  EXPECT_EQ(connected[1].Addrs.front().ToString() + "/p2p/" + other, viaSelf);
}

TEST(AddrInfosFromHints, OneTargetPerAddressInHintOrder) {
  const std::string a = peer(1).String();
  const std::string b = peer(2).String();
  const std::string relay = "/ip4/198.51.100.7/tcp/4001/p2p/" + peer(9).String() + "/p2p-circuit";
  // Of six hints three survive: the blank, the exact repeat and the bare id are dropped, and peer
  // 1 stays twice because its direct and circuit addresses differ.
  auto targets = addrInfosFromHints({"  ", "/ip4/192.0.2.1/tcp/1/p2p/" + a,
                                     " /ip4/192.0.2.2/tcp/2/p2p/" + b + " ", relay + "/p2p/" + a,
                                     "/ip4/192.0.2.1/tcp/1/p2p/" + a, "/p2p/" + a});
  ASSERT_TRUE(targets) << targets.error().Text();
  ASSERT_EQ(targets->size(), 3u);
  EXPECT_EQ((*targets)[0].ID, peer(1));
  EXPECT_EQ((*targets)[0].Addrs.front().ToString(), "/ip4/192.0.2.1/tcp/1");
  EXPECT_EQ((*targets)[1].ID, peer(2));
  EXPECT_EQ((*targets)[2].ID, peer(1));
  EXPECT_EQ((*targets)[2].Addrs.front().ToString(), relay);

  auto none = addrInfosFromHints({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(AddrInfosFromHints, TheFirstHintThatDoesNotParseFailsTheCall) {
  struct Case {
    std::string hint;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/ip4/192.0.2.1/tcp/1",
       R"(parse address hint "/ip4/192.0.2.1/tcp/1": invalid p2p multiaddr)"},
      {"not an address", R"(parse address hint "not an address": )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hint);
    // A good hint comes first, so the failure shows that targets already gathered are not
    // returned.
    auto targets = addrInfosFromHints({"/ip4/192.0.2.9/tcp/9/p2p/" + peer(1).String(), c.hint});
    ASSERT_FALSE(targets);
    // Only the start is compared, because the second case's text goes on with the parser's own
    // error.
    EXPECT_TRUE(targets.error().Text().starts_with(c.error)) << targets.error().Text();
  }
}

TEST(SanitizeAddressHints, TrimsDropsRepeatsAndSorts) {
  EXPECT_EQ(sanitizeAddressHints({" /b ", "", "/a", "/b", "  "}),
            (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(sanitizeAddressHints({}).empty());
}

TEST(DeliveryPath, RelayForLimitedOrCircuitConnections) {
  using holepunch::fixtures::conn;
  const std::string circuit = "/ip4/198.51.100.7/tcp/4001/p2p/" + peer(9).String() + "/p2p-circuit";
  const auto plain = conn("/ip4/192.0.2.1/tcp/1");
  // The address is the plain one's, so only the flag can make this a relay.
  const auto limited = conn("/ip4/192.0.2.1/tcp/1", true);
  const auto relayed = conn(circuit);
  EXPECT_EQ(deliveryPath(&plain), "direct");
  EXPECT_EQ(deliveryPath(&limited), "relay");
  EXPECT_EQ(deliveryPath(&relayed), "relay");
  EXPECT_EQ(deliveryPath(nullptr), "");
}

}  // namespace
}  // namespace norvex::connectivity
