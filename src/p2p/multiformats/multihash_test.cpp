/*
 * Pins the encodings that peer ids rest on: multibase text, and multihashes laid out as a hash
 * code, a digest length and the digest. The tests walk small tables, and the refusal tables
 * compare whole error texts, so rewording a codec message breaks them.
 */
#include "p2p/multiformats/multihash.h"

#include <gtest/gtest.h>

#include <string>

#include "norvex/base/encoding.h"
#include "norvex/base/test_util.h"
#include "p2p/multiformats/multibase.h"

namespace p2p::multiformats {
namespace {

using norvex::Bytes;

using norvex::hexBytes;

TEST(MultibaseTest, RoundTripAndRefusals) {
  // The leading zero byte exercises base58, which writes it as a '1': in "z1VAR" the z names the
  // base, the 1 is the zero byte and VAR is the number 0x017212.
  const Bytes data = hexBytes("00017212");
  struct Case {
    Multibase base;
    std::string text;
  } cases[] = {
      {Multibase::kBase58BTC, "z1VAR"},
      {Multibase::kBase32, "baaaxeeq"},
      {Multibase::kBase64URL, "uAAFyEg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MultibaseEncode(c.base, data), c.text);
    auto back = MultibaseDecode(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().Text();
    EXPECT_EQ(*back, data) << c.text;
  }

  // The prefix is case sensitive and so is the base32 body, each with its own error. Offsets count
  // from after the prefix, so the '0' in "z0" is at byte 0.
  struct Bad {
    std::string text;
    std::string error;
  } bad[] = {
      {"", "multibase: empty text"},
      {"BAAAXEEQ", "multibase: unsupported encoding prefix \"B\""},
      {"f00017212", "multibase: unsupported encoding prefix \"f\""},
      {"bAAAXEEQ", "multibase: upper case in base32 text"},
      {"z0", "multibase: illegal base58 character '0' at input byte 0"},
  };
  for (const auto& b : bad) {
    auto got = MultibaseDecode(b.text);
    ASSERT_FALSE(got) << b.text;
    EXPECT_EQ(got.error().Text(), b.error) << b.text;
  }
}

TEST(MultihashTest, SumEncodeDecode) {
  // SHA-256 of "abc" (FIPS 180-2).
  const std::string abc = "abc";
  auto sha = SumMultihash(kMultihashSha2_256, norvex::AsBytes(abc));
  ASSERT_TRUE(sha);
  EXPECT_EQ(norvex::HexEncode(*sha),
            "1220ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The identity code stores the input itself: code 00, length 03, then 61 62 63.
  auto identity = SumMultihash(kMultihashIdentity, norvex::AsBytes(abc));
  ASSERT_TRUE(identity);
  EXPECT_EQ(norvex::HexEncode(*identity), "0003616263");

  for (const Bytes& mh : {*sha, *identity, hexBytes("0000")}) {
    auto got = DecodeMultihash(mh);
    ASSERT_TRUE(got) << norvex::HexEncode(mh);
    // Codes and lengths below 0x80 take one varint byte each, so here the code is mh[0] and the
    // digest starts at offset 2.
    EXPECT_EQ(got->code, mh[0]);
    EXPECT_EQ(Bytes(got->digest.begin(), got->digest.end()), Bytes(mh.begin() + 2, mh.end()));
  }
}

TEST(MultihashTest, Refusals) {
  // A digest must fill the rest of the input exactly, neither short nor with a byte to spare. The
  // huge length is the largest nine-byte varint, and 80 00 is code 0 spelled in two bytes.
  struct Case {
    std::string name;
    Bytes in;
    std::string error;
  } cases[] = {
      {"empty", {}, "multihash: truncated hash code"},
      {"no length", hexBytes("12"), "multihash: truncated digest length"},
      {"short digest", hexBytes("1220aabb"), "multihash: digest length 32 but 2 bytes follow"},
      {"trailing byte", hexBytes("000161ff"), "multihash: digest length 1 but 2 bytes follow"},
      {"huge length", hexBytes("00ffffffffffffffff7f"),
       "multihash: digest length 9223372036854775807 but 0 bytes follow"},
      {"padded code", hexBytes("800000"), "multihash: hash code: varint: not minimally encoded"},
      {"sha2-256 of 2", hexBytes("1202aabb"), "multihash: sha2-256 digest of 2 bytes, want 32"},
      {"sha2-512", hexBytes("1301aa"), "multihash: unsupported hash code 0x13"},
  };
  for (const auto& c : cases) {
    auto got = DecodeMultihash(c.in);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
  }
  EXPECT_FALSE(EncodeMultihash(kMultihashSha2_256, hexBytes("aabb")));
  EXPECT_FALSE(EncodeMultihash(0x13, hexBytes("aabb")));
}

}  // namespace
}  // namespace p2p::multiformats
