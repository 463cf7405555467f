#include "p2p/record/envelope.h"

#include <gtest/gtest.h>

namespace p2p::record {
namespace {

crypto::PrivateKey key(uint8_t n) {
  std::vector<uint8_t> seed(crypto::PrivateKey::kSeedSize, n);
  return *crypto::PrivateKey::FromSeed(seed);
}

// The envelope's fields and the signed bytes are those of the wire format: the key, the type,
// the payload, then the signature as field 5, over varint-prefixed domain, type and payload.
TEST(Envelope, WireFormatAndSignedBytes) {
  const norvex::Bytes type = {0x03, 0x02};
  const norvex::Bytes payload = {'h', 'i'};
  auto sealed = SealEnvelope(key(1), "dom", type, payload);
  const auto pub = key(1).Public().Marshal();  // 36 bytes
  norvex::Bytes want = {0x0a, static_cast<uint8_t>(pub.size())};
  want.insert(want.end(), pub.begin(), pub.end());
  want.insert(want.end(), {0x12, 0x02, 0x03, 0x02, 0x1a, 0x02, 'h', 'i', 0x2a, 0x40});
  const norvex::Bytes toSign = {3, 'd', 'o', 'm', 2, 0x03, 0x02, 2, 'h', 'i'};
  auto sig = key(1).Sign(toSign);
  want.insert(want.end(), sig.begin(), sig.end());
  EXPECT_EQ(sealed, want);

  auto opened = OpenEnvelope(sealed, "dom");
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->publicKey, key(1).Public());
  EXPECT_EQ(opened->payloadType, type);
  EXPECT_EQ(opened->payload, payload);

  auto wrongDomain = OpenEnvelope(sealed, "other");
  ASSERT_FALSE(wrongDomain);
  EXPECT_TRUE(norvex::IsError(wrongDomain.error(), ErrBadSignature));
  auto big = OpenEnvelope(norvex::Bytes(kMaxEnvelopeSize + 1, 0), "dom");
  ASSERT_FALSE(big);
  EXPECT_TRUE(norvex::IsError(big.error(), ErrMalformedEnvelope));
  auto noKey = OpenEnvelope(norvex::Bytes{0x12, 0x00}, "dom");
  ASSERT_FALSE(noKey);
  EXPECT_TRUE(norvex::IsError(noKey.error(), ErrMalformedEnvelope));
}

}  // namespace
}  // namespace p2p::record
