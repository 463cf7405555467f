/*
 * Checks key derivation against published vectors and at the edges of its output length. The
 * vector test runs extract and expand separately and then the combined call, so a mismatch shows
 * which step went wrong. The length test compares outputs of different sizes made from one key.
 */
#include "norvex/crypto/hkdf.h"

#include <gtest/gtest.h>

#include "norvex/base/encoding.h"

namespace norvex::crypto {
namespace {

// Both ends are included, so run(0x00, 0x0c) gives 13 bytes. The loop variable is an int because a
// uint8_t could never exceed a last of 0xff, and the loop would not end.
Bytes run(uint8_t first, uint8_t last) {
  Bytes out;
  for (int b = first; b <= last; ++b) out.push_back(static_cast<uint8_t>(b));
  return out;
}

std::string hex(const SecretBytes& b) { return HexEncode(ByteView(b.data(), b.size())); }

// The SHA-256 test cases of RFC 5869, appendix A.1 to A.3.
TEST(HKDFTest, MatchesRFC5869) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    size_t length;
    std::string prk, okm;
  } cases[] = {
      {"basic", Bytes(22, 0x0b), run(0x00, 0x0c), run(0xf0, 0xf9), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"longer inputs and outputs", run(0x00, 0x4f), run(0x60, 0xaf), run(0xb0, 0xff), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"empty salt and info",
       Bytes(22, 0x0b),
       {},
       {},
       42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SecretBytes prk = HKDFExtract(c.salt, c.ikm);
    EXPECT_EQ(hex(prk), c.prk) << c.name;
    auto expanded = HKDFExpand(ByteView(prk.data(), prk.size()), c.info, c.length);
    // An assertion that stops the test, since the next line dereferences the result.
    ASSERT_TRUE(expanded) << c.name;
    EXPECT_EQ(hex(*expanded), c.okm) << c.name;
    auto whole = HKDF(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(whole) << c.name;
    EXPECT_EQ(hex(*whole), c.okm) << c.name;
  }
}

// The limit is 255 * 32 = 8160 bytes: that length succeeds and 8161 is refused. A length of 33
// needs one byte of a second block, so the prefix comparison also covers the chaining between
// blocks. Length 0 is a success with empty output, not an error.
TEST(HKDFTest, OutputLengthLimit) {
  SecretBytes prk = HKDFExtract({}, Bytes(32, 1));
  ByteView view(prk.data(), prk.size());
  auto longest = HKDFExpand(view, {}, 255 * 32);
  ASSERT_TRUE(longest);
  auto shorter = HKDFExpand(view, {}, 33);
  ASSERT_TRUE(shorter);
  // Every output is a prefix of the longest one.
  EXPECT_TRUE(std::equal(shorter->begin(), shorter->end(), longest->begin()));
  EXPECT_TRUE(HKDFExpand(view, {}, 0).value().empty());
  auto tooLong = HKDFExpand(view, {}, 255 * 32 + 1);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Text(), "hkdf: entropy limit reached");
}

}  // namespace
}  // namespace norvex::crypto
