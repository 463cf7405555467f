/*
 * Turns fixed 32-byte seeds into peer ids twice, once in node through RunJs and once with our key
 * and peer id code, and compares the results. The marshalled key, the binary id and its text are
 * checked in that order, so the first mismatch shows the stage at which the two sides part.
 */
#include "p2p/multiformats/peer_id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "js_peer.h"
#include "norvex/base/encoding.h"
#include "p2p/crypto/keys.h"

namespace interop {
namespace {

using p2p::multiformats::PeerID;

TEST(PeerIdInterop, Ed25519SeedGivesTheSamePeerIdAsJs) {
  auto node = CheckNode();
  ASSERT_TRUE(node) << node.error().Text();
  struct Case {
    const char* name;
    std::string seed;
  } cases[] = {
      {"zero", std::string(64, '0')},
      {"counting", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
      {"all ones", std::string(64, 'f')},
      {"mixed", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"},
  };
  for (const auto& c : cases) {
    auto js = RunJs({"peerid", c.seed});
    ASSERT_TRUE(js) << c.name << ": " << js.error().Text();
    // RunJs reports a peer that ran and failed as a result with a non-zero "exit", so the status
    // needs its own check; a missing one reads as -1 and fails too.
    ASSERT_EQ(js->value("exit", -1), 0) << c.name << ": " << js->dump();

    auto seed = norvex::HexDecode(c.seed);
    ASSERT_TRUE(seed) << c.name;
    auto key = p2p::crypto::PrivateKey::FromSeed(*seed);
    ASSERT_TRUE(key) << c.name << ": " << key.error().Text();
    auto marshalled = key->Public().Marshal();
    auto id = PeerID::FromPublicKey(marshalled);
    ASSERT_TRUE(id) << c.name << ": " << id.error().Text();

    EXPECT_EQ(norvex::HexEncode(marshalled), js->value("publicKey", "")) << c.name;
    EXPECT_EQ(norvex::HexEncode(id->ToBytes()), js->value("multihash", "")) << c.name;
    EXPECT_EQ(id->ToString(), js->value("peerId", "")) << c.name;
    // The other direction: the text js wrote has to parse back to the id we derived.
    auto parsed = PeerID::Parse(js->value("peerId", ""));
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().Text();
    EXPECT_EQ(*parsed, *id) << c.name;
  }
}

}  // namespace
}  // namespace interop
