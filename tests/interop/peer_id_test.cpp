#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "js_peer.h"
#include "norvex/base/encoding.h"
#include "p2p/crypto/keys.h"

namespace interop {
namespace {

// The identity multihash of a marshalled key is the peer id of every key this short.
std::vector<uint8_t> identityMultihash(const std::vector<uint8_t>& marshalled) {
  std::vector<uint8_t> mh = {0x00, static_cast<uint8_t>(marshalled.size())};
  mh.insert(mh.end(), marshalled.begin(), marshalled.end());
  return mh;
}

TEST(PeerIdInterop, Ed25519SeedGivesTheSamePeerIdAsJs) {
  ASSERT_TRUE(CheckNode()) << CheckNode().error().Text();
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
    ASSERT_EQ(js->value("exit", -1), 0) << c.name << ": " << js->dump();

    auto seed = norvex::HexDecode(c.seed);
    ASSERT_TRUE(seed) << c.name;
    auto key = p2p::crypto::PrivateKey::FromSeed(*seed);
    ASSERT_TRUE(key) << c.name << ": " << key.error().Text();
    auto marshalled = key->Public().Marshal();
    auto mh = identityMultihash(marshalled);

    EXPECT_EQ(norvex::HexEncode(marshalled), js->value("publicKey", "")) << c.name;
    EXPECT_EQ(norvex::HexEncode(mh), js->value("multihash", "")) << c.name;
    EXPECT_EQ(norvex::Base58Encode(mh), js->value("peerId", "")) << c.name;
  }
}

}  // namespace
}  // namespace interop
