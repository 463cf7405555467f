/*
 * Pins down the sealed layout and the exact error texts of the at-rest functions. One test seals
 * and reopens a secret, the other opens a single sealed value under many altered inputs. Comparing
 * whole messages shows which check refused, so rewording an error in the implementation also means
 * changing it here.
 */
#include "norvex/crypto/at_rest.h"

#include <gtest/gtest.h>

#include <string>

namespace norvex::crypto {
namespace {

Bytes key(uint8_t fill) { return Bytes(kStorageKeySize, fill); }

TEST(AtRestTest, RoundTripAndFormat) {
  const Bytes secret = {1, 2, 3, 4, 5, 6, 7, 8};
  // The empty secret is the boundary case: it seals to 41 bytes, the shortest value OpenAtRest
  // lets through to decryption.
  for (const Bytes& plain : {secret, Bytes{}}) {
    auto sealed = SealAtRest(key(7), plain, "local_identity", "identity_private_key");
    ASSERT_TRUE(sealed) << sealed.error().Text();
    // The sizes are written out as numbers, so a change to the stored layout fails here. The
    // 8-byte secret gives 49.
    ASSERT_EQ(sealed->size(), 1 + 24 + plain.size() + 16);
    EXPECT_EQ((*sealed)[0], 1);
    auto opened = OpenAtRest(key(7), *sealed, "local_identity", "identity_private_key");
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), plain);
  }
  // A fresh nonce each time: sealing the same secret twice never gives the same bytes.
  EXPECT_NE(*SealAtRest(key(7), secret, "t", "c"), *SealAtRest(key(7), secret, "t", "c"));
}

TEST(AtRestTest, Refusals) {
  const Bytes plain(32, 0xAB);
  const Bytes sealed = *SealAtRest(key(1), plain, "local_device", "private_key");
  // Returns a copy with the lowest bit of one byte inverted. In this 73-byte value, byte 0 is the
  // version, 1 to 24 the nonce, 25 to 56 the ciphertext and 57 to 72 the tag.
  auto flipped = [&](size_t i) {
    Bytes b = sealed;
    b[i] ^= 0x01;
    return b;
  };
  const std::string kWrongKey = "wrong storage key, or the sealed value was altered";
  // The truncated value still has 72 bytes, so it passes the length check and fails on the tag,
  // while 40 bytes is one short of the minimum. Flipping byte 0 turns version 1 into 0.
  struct Case {
    const char* name;
    Bytes key;
    Bytes sealed;
    std::string table, column;
    std::string want;
  } cases[] = {
      {"wrong key", key(2), sealed, "local_device", "private_key", kWrongKey},
      {"other column", key(1), sealed, "local_identity", "private_key", kWrongKey},
      {"other table", key(1), sealed, "local_device", "public_key", kWrongKey},
      // The zero separators keep these apart although the concatenations are equal.
      {"shifted names", key(1), sealed, "local_devicep", "rivate_key", kWrongKey},
      {"nonce altered", key(1), flipped(5), "local_device", "private_key", kWrongKey},
      {"ciphertext altered", key(1), flipped(30), "local_device", "private_key", kWrongKey},
      {"tag altered", key(1), flipped(sealed.size() - 1), "local_device", "private_key", kWrongKey},
      {"truncated", key(1), Bytes(sealed.begin(), sealed.end() - 1), "local_device", "private_key",
       kWrongKey},
      {"unknown version", key(1), flipped(0), "local_device", "private_key",
       "sealed value has unknown version 0"},
      {"too short", key(1), Bytes(sealed.begin(), sealed.begin() + 40), "local_device",
       "private_key", "sealed value is too short: 40 bytes"},
      {"empty", key(1), Bytes{}, "local_device", "private_key", "sealed value is empty"},
      {"short key", Bytes(31, 1), sealed, "local_device", "private_key",
       "storage key must be 32 bytes, got 31"},
      {"long key", Bytes(33, 1), sealed, "local_device", "private_key",
       "storage key must be 32 bytes, got 33"},
  };
  for (const auto& c : cases) {
    auto opened = OpenAtRest(c.key, c.sealed, c.table, c.column);
    // Stops the test here on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().Text(), c.want) << c.name;
  }
  auto bad = SealAtRest(Bytes(16, 1), plain, "t", "c");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "storage key must be 32 bytes, got 16");
}

}  // namespace
}  // namespace norvex::crypto
