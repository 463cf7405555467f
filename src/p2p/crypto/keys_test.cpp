/*
 * Tests the key encoding and the signatures against fixed vectors, then against damaged input. The
 * first two tests pin exact bytes, so a change in the encoding or in key derivation shows up even
 * if encoder and decoder still agree with each other. The last two feed in messages that are each
 * wrong in one respect and check that they are refused.
 */
#include "p2p/crypto/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace p2p::crypto {
namespace {

// Takes two digits at a time and drops an odd one at the end: "080" gives the single byte 0x08.
// Writing the bound as i + 1 keeps an empty string from underflowing.
std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The Ed25519 vectors published with libp2p's key encoding.
constexpr std::string_view kPrivateMessage =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8f"
    "d4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
// The header 08 01 12 20 announces type 1 and 0x20 = 32 bytes of data; the private message has 12
// 40 there, for 64.
constexpr std::string_view kPublicMessage =
    "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
// The first half of the private message's data; kPublic is the second half.
constexpr std::string_view kSeed =
    "7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d";
constexpr std::string_view kPublic =
    "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";

TEST(KeysTest, LibP2PVectorsRoundTrip) {
  auto priv = UnmarshalPrivateKey(FromHex(kPrivateMessage));
  ASSERT_TRUE(priv) << priv.error().Text();
  SecretBytes marshalled = priv->Marshal();
  EXPECT_EQ(std::vector<uint8_t>(marshalled.begin(), marshalled.end()), FromHex(kPrivateMessage));
  EXPECT_EQ(priv->Public().Marshal(), FromHex(kPublicMessage));

  auto pub = UnmarshalPublicKey(FromHex(kPublicMessage));
  ASSERT_TRUE(pub) << pub.error().Text();
  // Comparing public halves is enough to compare keys here, as each is derived from its seed.
  EXPECT_EQ(*pub, priv->Public());

  // The seed and libsodium's seed-and-public form give the same key.
  auto fromSeed = PrivateKey::FromSeed(FromHex(kSeed));
  ASSERT_TRUE(fromSeed);
  EXPECT_EQ(fromSeed->Public(), *pub);
  std::vector<uint8_t> sodiumForm = FromHex(kSeed);
  for (uint8_t b : FromHex(kPublic)) sodiumForm.push_back(b);
  auto fromSodium = PrivateKey::FromBytes(sodiumForm);
  ASSERT_TRUE(fromSodium);
  EXPECT_EQ(fromSodium->Public(), *pub);

  // The older 96-byte Data repeats the public key.
  std::vector<uint8_t> legacy = {0x08, 0x01, 0x12, 0x60};
  // The length byte 0x60 is 96: 64 bytes from sodiumForm and 32 more of the public key.
  legacy.insert(legacy.end(), sodiumForm.begin(), sodiumForm.end());
  for (uint8_t b : FromHex(kPublic)) legacy.push_back(b);
  auto fromLegacy = UnmarshalPrivateKey(legacy);
  ASSERT_TRUE(fromLegacy) << fromLegacy.error().Text();
  EXPECT_EQ(fromLegacy->Public(), *pub);
}

// Ed25519 signing uses no randomness, so the signature can be compared byte for byte. This vector
// signs the empty message.
TEST(KeysTest, SignsAndVerifiesRfc8032Vector) {
  auto key = PrivateKey::FromSeed(
      FromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(key);
  EXPECT_EQ(std::vector<uint8_t>(key->Public().Bytes().begin(), key->Public().Bytes().end()),
            FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  Signature sig = key->Sign({});
  EXPECT_EQ(std::vector<uint8_t>(sig.begin(), sig.end()),
            FromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33b"
                    "acc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
  EXPECT_TRUE(key->Public().Verify({}, sig));

  const std::vector<uint8_t> msg = {'h', 'i'};
  Signature other = key->Sign(msg);
  EXPECT_TRUE(key->Public().Verify(msg, other));
  // A valid signature, but of the empty message.
  EXPECT_FALSE(key->Public().Verify(msg, sig));
  EXPECT_FALSE(key->Public().Verify(msg, std::span(other).first(63)));
  // One flipped bit in the signature that verified above, so the flip alone explains the refusal.
  other[5] ^= 1;
  EXPECT_FALSE(key->Public().Verify(msg, other));
}

TEST(KeysTest, RefusesBadKeys) {
  const std::string key32(64, 'a');  // 32 bytes of 0xaa in hex
  struct Case {
    const char* name;
    std::string hex;
    // Separates a well-formed message of another type, which must wrap ErrBadKeyType, from a
    // malformed one, which must not.
    bool badType;  // refused as a key type we do not use
  } cases[] = {
      {"empty", "", false},
      {"truncated tag", "80", false},
      {"type without value", "08", false},
      {"data cut short", "0801122011", false},
      {"data length overflows", "080112ffffffffffffffffff01", false},
      {"missing data", "0801", false},
      {"missing type", "1220" + key32, false},
      {"repeated type", "08010801" + std::string("1220") + key32, false},
      {"repeated data", "08011220" + key32 + "1220" + key32, false},
      {"unknown field", "08011220" + key32 + "1800", false},
      {"type with wrong wire type", "0a01011220" + key32, false},
      {"short key", "08011210" + key32.substr(0, 32), false},
      {"RSA", "08001220" + key32, true},
      {"Secp256k1", "08021221" + key32 + "02", true},
      {"ECDSA", "08031220" + key32, true},
      {"unknown type", "08091220" + key32, true},
  };
  // In the overflow case the length is nine ff bytes and 01, which is 2^64 - 1 and a valid varint,
  // so the check against the remaining bytes must catch it. The short key is a well-formed message
  // whose 0x10 = 16 bytes fail only the key size check.
  for (const auto& c : cases) {
    auto key = UnmarshalPublicKey(FromHex(c.hex));
    // Must be an ASSERT: error() below is meaningful only when decoding failed.
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(IsError(key.error(), ErrBadKeyType), c.badType)
        << c.name << ": " << key.error().Text();
  }
  // Pins the whole text: context first, then the wrapped error, then the type's name.
  auto rsa = UnmarshalPublicKey(FromHex("08001220" + key32));
  EXPECT_EQ(rsa.error().Text(), "crypto: decode public key: unsupported key type: RSA");
}

TEST(KeysTest, RefusesBadPrivateKeys) {
  std::vector<uint8_t> good = FromHex(kPrivateMessage);
  std::vector<uint8_t> wrongPublic = good;
  wrongPublic.back() ^= 1;  // public half no longer belongs to the seed
  std::vector<uint8_t> shortData = FromHex("08011220" + std::string(kSeed));
  // The good message's 64 data bytes, taken from behind its 4-byte header, followed by 32 zeros
  // where the public key should be repeated.
  std::vector<uint8_t> legacyMismatch = {0x08, 0x01, 0x12, 0x60};
  legacyMismatch.insert(legacyMismatch.end(), good.begin() + 4, good.end());
  legacyMismatch.insert(legacyMismatch.end(), 32, 0);
  // Still announces 64 bytes of data but holds 63.
  std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
  for (const auto& bytes : {wrongPublic, shortData, legacyMismatch, truncated}) {
    EXPECT_FALSE(UnmarshalPrivateKey(bytes));
  }
  EXPECT_FALSE(PrivateKey::FromSeed(std::vector<uint8_t>(31)));
  // Skipping the 4-byte header leaves exactly 64 bytes, so the refusal comes from the public half
  // and not from the length.
  EXPECT_FALSE(PrivateKey::FromBytes(std::span(wrongPublic).subspan(4)));
  EXPECT_FALSE(PublicKey::FromBytes(std::vector<uint8_t>(33)));
}

}  // namespace
}  // namespace p2p::crypto
