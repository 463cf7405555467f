/*
 * Checks which address shapes the parser accepts and how it splits them, and that the builder
 * produces the same text form.
 */
#include "p2p/relay/circuit_addr.h"

#include <gtest/gtest.h>

#include "p2p/crypto/keys.h"
#include "p2p/relay/relay_test_util.h"

namespace p2p::relay {
namespace {

using fixtures::peer;

TEST(CircuitAddr, ReadsRelayAndTargetAndRefusesOtherShapes) {
  const std::string r = peer(1).ToString(), t = peer(2).ToString(), u = peer(3).ToString();
  auto parse = [](const std::string& text) { return ParseCircuitAddr(*Multiaddr::Parse(text)); };

  auto full = parse("/ip4/1.2.3.4/tcp/5/p2p/" + r + "/p2p-circuit/p2p/" + t);
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(full->relayTransport, *Multiaddr::Parse("/ip4/1.2.3.4/tcp/5"));
  EXPECT_EQ(full->relay, peer(1));
  EXPECT_EQ(full->target, peer(2));

  // The shortest accepted form: neither a transport nor a target, and both absences are visible in
  // the result.
  auto listen = parse("/p2p/" + r + "/p2p-circuit");
  ASSERT_TRUE(listen) << listen.error().Text();
  EXPECT_TRUE(listen->relayTransport.Empty());
  EXPECT_FALSE(listen->target);

  // In order: no circuit, no relay id, two circuits, two peer ids before the circuit, a component
  // after the target, and something other than a peer id after the circuit.
  const std::string bad[] = {
      "/ip4/1.2.3.4/tcp/5/p2p/" + r,
      "/ip4/1.2.3.4/tcp/5/p2p-circuit/p2p/" + t,
      "/p2p/" + u + "/p2p-circuit/p2p/" + r + "/p2p-circuit/p2p/" + t,
      "/p2p/" + u + "/p2p/" + r + "/p2p-circuit/p2p/" + t,
      "/p2p/" + r + "/p2p-circuit/p2p/" + t + "/tcp/1",
      "/p2p/" + r + "/p2p-circuit/ip4/1.2.3.4",
  };
  for (const auto& b : bad) {
    auto got = parse(b);
    ASSERT_FALSE(got) << b;
    EXPECT_TRUE(norvex::IsError(got.error(), ErrNotCircuitAddr)) << b;
  }

  auto made = CircuitAddrFor(*Multiaddr::Parse("/ip4/1.2.3.4/tcp/5/p2p/" + r), peer(2));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->ToString(), "/ip4/1.2.3.4/tcp/5/p2p/" + r + "/p2p-circuit/p2p/" + t);
  // The relay address is a valid multiaddr here, so the refusal comes from the builder parsing its
  // own result.
  EXPECT_FALSE(CircuitAddrFor(*Multiaddr::Parse("/ip4/1.2.3.4/tcp/5"), peer(2)));
}

}  // namespace
}  // namespace p2p::relay
