/*
 * Checks the varint functions against fixed encodings, including the largest value, and checks
 * that unfinished input is told apart from invalid input.
 */
#include "p2p/multiformats/varint.h"

#include <gtest/gtest.h>

#include <string>

namespace p2p::multiformats {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(VarintTest, RoundTrip) {
  // The values sit where the encoding grows: 127 fits in one byte and 128 needs two. For 300, the
  // low seven bits 0x2c gain the top bit to become ac, and 300 >> 7 leaves 02.
  struct Case {
    uint64_t value;
    Bytes encoded;
  } cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {255, {0xff, 0x01}},
      {300, {0xac, 0x02}},
      {16384, {0x80, 0x80, 0x01}},
      {kMaxVarintValue, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
  };
  for (const auto& c : cases) {
    Bytes out = {0xaa};  // appends, never overwrites
    ASSERT_TRUE(AppendUvarint(out, c.value)) << c.value;
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), c.encoded) << c.value;
    EXPECT_EQ(UvarintSize(c.value), c.encoded.size()) << c.value;

    Bytes withTail = c.encoded;
    // The extra byte has its continuation bit set, so a decoder that read past the end would
    // return a wrong value or length.
    withTail.push_back(0xff);
    auto got = DecodeUvarint(withTail);
    ASSERT_TRUE(got && *got) << c.value;
    EXPECT_EQ((*got)->value, c.value);
    EXPECT_EQ((*got)->length, c.encoded.size());

    // Every strict prefix is a wait, not an error.
    for (size_t n = 0; n < c.encoded.size(); ++n) {
      auto partial = DecodeUvarint(std::span(c.encoded).first(n));
      ASSERT_TRUE(partial) << c.value << " prefix " << n;
      EXPECT_FALSE(*partial) << c.value << " prefix " << n;
    }
  }
}

TEST(VarintTest, Errors) {
  // Nine bytes that all have the continuation bit set already overflow, with no need for a tenth.
  struct Case {
    std::string name;
    Bytes in;
    const norvex::Error& want;
  } cases[] = {
      {"zero padded", {0x80, 0x00}, ErrVarintNotMinimal},
      {"one padded", {0x81, 0x80, 0x00}, ErrVarintNotMinimal},
      {"ten bytes", Bytes(9, 0xff), ErrVarintOverflow},
      {"nine continuation then end",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       ErrVarintOverflow},
  };
  for (const auto& c : cases) {
    auto got = DecodeUvarint(c.in);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(norvex::IsError(got.error(), c.want)) << c.name << ": " << got.error().Text();
  }
  Bytes out;
  // This is 2^63, one past the limit. The range check runs before the first push_back, so a failed
  // append leaves out untouched.
  auto tooBig = AppendUvarint(out, kMaxVarintValue + 1);
  ASSERT_FALSE(tooBig);
  EXPECT_TRUE(norvex::IsError(tooBig.error(), ErrVarintOverflow));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace p2p::multiformats
