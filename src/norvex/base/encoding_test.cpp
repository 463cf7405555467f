/*
 * Pins the codecs to fixed vectors, to exact error texts with their offsets, and to their own
 * inverses. Small tables drive most tests: a row's input goes through one codec and decodedText
 * turns the Result into a string to compare with the expected text. For base64, longer generated
 * inputs are added, since block-wise and digit-wise work must agree at any position. The tests
 * share no state, though the base58 table relies on the hex codec to write its binary values.
 */
#include "norvex/base/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace norvex {
namespace {

using namespace std::literals;

// Folds success and failure into one string, so a table needs a single expected column for both. A
// failure carries the "error: " prefix, which keeps it apart from the payloads used here.
std::string decodedText(const Result<Bytes>& r) {
  return r ? std::string(AsText(*r)) : "error: " + r.error().Text();
}

// The last row tells the two base64 alphabets apart: 0xfb 0xff splits into the digits 62, 63 and
// 60, giving "+/8" in one and "-_8" in the other. The rows before it hold no digit above 61.
TEST(EncodingTest, RFC4648Vectors) {
  struct Case {
    std::string_view plain, std64, url64, base32;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "my"},
      {"fo", "Zm8=", "Zm8", "mzxq"},
      {"foo", "Zm9v", "Zm9v", "mzxw6"},
      {"foob", "Zm9vYg==", "Zm9vYg", "mzxw6yq"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "mzxw6ytb"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "mzxw6ytboi"},
      {"\xfb\xff", "+/8=", "-_8", "7p7q"},
  };
  for (const auto& c : cases) {
    ByteView plain = AsBytes(c.plain);
    EXPECT_EQ(Base64StdEncode(plain), c.std64) << c.plain;
    EXPECT_EQ(Base64URLEncode(plain), c.url64) << c.plain;
    EXPECT_EQ(Base32Encode(plain), c.base32) << c.plain;
    EXPECT_EQ(decodedText(Base64StdDecode(c.std64)), c.plain) << c.std64;
    EXPECT_EQ(decodedText(Base64URLDecode(c.url64)), c.plain) << c.url64;
    EXPECT_EQ(decodedText(Base32Decode(c.base32)), c.plain) << c.base32;
  }
}

// Offsets follow two rules. A bad character is reported where it stands, but a final group that is
// too short is reported at the end of input less the digits gathered: "AAAAAA" gives 6 - 2 = 4.
// Padding cut short is reported at the end, so "AA=" gives 3. Loose trailing bits are dropped: in
// "YR", the digits 24 and 17 are 011000 010001, whose first eight bits are 'a' and whose last four
// are ignored.
TEST(EncodingTest, Base64DecodeAsGo) {
  struct Case {
    std::string_view name, input;
    bool url;
    std::string want;  // the decoded text, or the error
  } cases[] = {
      {"newline only", "\n", false, ""},
      {"newlines anywhere", "Zm\r\n9v\nYmFy\r\n", false, "foobar"},
      {"newline inside padding", "Zg=\r\n=", false, "f"},
      {"newline after padding", "Zm8=\n", false, "fo"},
      {"loose trailing bits", "YR==", false, "a"},
      {"url loose trailing bits", "YR", true, "a"},
      {"url newlines", "Zm\n9vY\r\nmFy", true, "foobar"},
      {"bad char", "!!!!", false, "error: illegal base64 data at input byte 0"},
      {"padding only", "====", false, "error: illegal base64 data at input byte 0"},
      {"padding after one", "x===", false, "error: illegal base64 data at input byte 1"},
      {"pad first", "=AAA", false, "error: illegal base64 data at input byte 0"},
      {"pad second", "A=AA", false, "error: illegal base64 data at input byte 1"},
      {"half padding", "AA=A", false, "error: illegal base64 data at input byte 2"},
      {"data after padding", "AA==A", false, "error: illegal base64 data at input byte 4"},
      {"group after padding", "AAA=AAAA", false, "error: illegal base64 data at input byte 4"},
      {"too much padding", "YWJjZA=====", false, "error: illegal base64 data at input byte 8"},
      {"lone final char", "AAAAA", false, "error: illegal base64 data at input byte 4"},
      {"unpadded pair", "AAAAAA", false, "error: illegal base64 data at input byte 4"},
      {"unpadded triple", "AAA", false, "error: illegal base64 data at input byte 0"},
      {"short padding", "AA=", false, "error: illegal base64 data at input byte 3"},
      {"short padding later", "AAAAAA=", false, "error: illegal base64 data at input byte 7"},
      {"one pad for one char", "A=", false, "error: illegal base64 data at input byte 1"},
      {"bad after char", "A!\n", false, "error: illegal base64 data at input byte 1"},
      // Go counts back over the digits only, so a skipped newline shifts the offset.
      {"newline in short group", "AA\nA", false, "error: illegal base64 data at input byte 1"},
      {"url alphabet in std", "-_8=", false, "error: illegal base64 data at input byte 0"},
      {"url padding", "abc=", true, "error: illegal base64 data at input byte 3"},
      {"url pad pair", "ab==", true, "error: illegal base64 data at input byte 2"},
      {"url lone char", "a", true, "error: illegal base64 data at input byte 0"},
      {"url lone final char", "abcda", true, "error: illegal base64 data at input byte 4"},
      {"url lone char after newline", "\na", true, "error: illegal base64 data at input byte 1"},
      {"std alphabet in url", "a+bc", true, "error: illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    auto got = c.url ? Base64URLDecode(c.input) : Base64StdDecode(c.input);
    EXPECT_EQ(decodedText(got), c.want) << c.name;
  }
}

TEST(EncodingTest, Base64LargeRoundTrip) {
  Bytes data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  // The three sizes leave 1, 0 and 2 bytes over when divided by 3, so each base64 tail is met. For
  // base32 they leave 0, 4 and 3 bytes over a multiple of 5.
  for (size_t cut : {data.size(), data.size() - 1, data.size() - 2}) {
    ByteView part(data.data(), cut);
    EXPECT_EQ(*Base64StdDecode(Base64StdEncode(part)), Bytes(part.begin(), part.end()));
    EXPECT_EQ(*Base64URLDecode(Base64URLEncode(part)), Bytes(part.begin(), part.end()));
    EXPECT_EQ(*Base32Decode(Base32Encode(part)), Bytes(part.begin(), part.end()));
  }
}

// Long inputs are encoded a block at a time; every length and alignment must give the text a
// plain digit-by-digit encoder gives.
TEST(EncodingTest, Base64BlocksEncodeAsDigits) {
  // Packs up to three bytes into the 24-bit v, missing ones as zero, then emits n + 1 digits from
  // the top. For the single byte 0x66, v is 0x660000 and the digits are 25 and 32, "Zg", followed
  // by 3 - 1 = 2 pads when padding is on.
  auto reference = [](ByteView data, std::string_view alphabet, bool pad) {
    std::string out;
    for (size_t i = 0; i < data.size(); i += 3) {
      const size_t n = std::min<size_t>(3, data.size() - i);
      uint32_t v = 0;
      for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? data[i + k] : 0);
      for (size_t k = 0; k <= n; ++k) out += alphabet[(v >> (18 - 6 * k)) & 0x3F];
      if (pad) out.append(3 - n, '=');
    }
    return out;
  };
  constexpr std::string_view kStd =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr std::string_view kURL =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  Bytes data(400);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 97 + (i >> 3));
  for (size_t start = 0; start < 4; ++start) {
    // The start moves the data pointer off its alignment, while steps of 7 make the tail cycle
    // through 0, 1 and 2 bytes, as 7 leaves 1 when divided by 3.
    for (size_t size = 0; start + size <= data.size(); size += 7) {
      ByteView part(data.data() + start, size);
      ASSERT_EQ(Base64StdEncode(part), reference(part, kStd, true)) << start << " " << size;
      ASSERT_EQ(Base64URLEncode(part), reference(part, kURL, false)) << start << " " << size;
    }
  }
}

// Long texts are decoded a block at a time; wherever a block holds something else, the result
// and the offset of an error are those of the group-by-group reading.
TEST(EncodingTest, Base64BlocksAgreeAtEveryOffset) {
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  // As 300 is a multiple of 3, both texts are 400 digits with no padding, and the first 160
  // positions have plenty of text after them. The variable std does not hide the namespace below:
  // a name before :: is looked up only among namespaces, types and templates.
  const std::string url = Base64URLEncode(data), std = Base64StdEncode(data);
  for (size_t k = 0; k < 160; ++k) {
    SCOPED_TRACE(k);
    const std::string at = "error: illegal base64 data at input byte " + std::to_string(k);
    for (char bad : {'!', '+', '/', '=', '\x80', '\0'}) {
      std::string t = url;
      t[k] = bad;
      EXPECT_EQ(decodedText(Base64URLDecode(t)), at) << int(bad);
    }
    // '=' is left out here because the padded decoder does not report it at k in every position:
    // as the fourth character of a group it is valid padding, and the error moves to the data
    // after it, as in "AAA=AAAA" at 4.
    for (char bad : {'-', '_', '\xff'}) {
      std::string t = std;
      t[k] = bad;
      EXPECT_EQ(decodedText(Base64StdDecode(t)), at) << int(bad);
    }
    std::string broken = url;
    broken.insert(k, "\r\n");
    EXPECT_EQ(Base64URLDecode(broken).value(), data);
  }
}

// The refused lengths carry no more whole bytes than a shorter group: 3 characters hold 15 bits,
// one byte, which 2 characters already hold. Their error points to the start of the final group,
// so "mzxw6ytbm" gives 8. In "my\n!" the newline is not counted, which puts '!' at 2.
TEST(EncodingTest, Base32Decode) {
  struct Case {
    std::string_view input, want;
  } cases[] = {
      {"MZXW6YTBOI", "foobar"},
      {"mz\r\nxq", "fo"},
      {"my!", "error: illegal base32 data at input byte 2"},
      {"my======", "error: illegal base32 data at input byte 2"},
      {"my\n!", "error: illegal base32 data at input byte 2"},
      {"m", "error: illegal base32 data at input byte 0"},
      {"mzx", "error: illegal base32 data at input byte 0"},
      {"mzxw6y", "error: illegal base32 data at input byte 0"},
      {"mzxw6ytbm", "error: illegal base32 data at input byte 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodedText(Base32Decode(c.input)), c.want) << c.input;
}

// Leading zeros and the number are written separately: 000001 becomes "11" for two zero bytes,
// then "2" for the value 1. The byte 0x61 is 97 = 1 * 58 + 39, the digits '2' and 'g'. Input of
// zero bytes alone must give no extra digit for the value.
TEST(EncodingTest, Base58) {
  struct Case {
    std::string_view plainHex, encoded;
  } cases[] = {
      {"", ""},
      {"00", "1"},
      {"000001", "112"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"48656c6c6f20576f726c6421", "2NEpo7TZRRrLZSi2U"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"00000000000000000000", "1111111111"},
  };
  for (const auto& c : cases) {
    Bytes plain = *HexDecode(c.plainHex);
    EXPECT_EQ(Base58Encode(plain), c.encoded) << c.plainHex;
    auto back = Base58Decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(HexEncode(*back), c.plainHex) << c.encoded;
  }

  // A peer identifier: a sha2-256 multihash.
  constexpr std::string_view kPeer = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
  auto peer = Base58Decode(kPeer);
  ASSERT_TRUE(peer);
  // Two header bytes, the hash code 0x12 and the digest length 0x20, come before the 32 bytes of
  // digest.
  ASSERT_EQ(peer->size(), 34u);
  EXPECT_EQ((*peer)[0], 0x12);
  EXPECT_EQ((*peer)[1], 0x20);
  EXPECT_EQ(Base58Encode(*peer), kPeer);

  struct Bad {
    std::string_view input, want;
  } bad[] = {
      {"0", "illegal base58 character '0' at input byte 0"},
      {"11abIl", "illegal base58 character 'I' at input byte 4"},
      {"2g\xff", "illegal base58 character '\\xff' at input byte 2"},
      {"2g ", "illegal base58 character ' ' at input byte 2"},
  };
  for (const auto& c : bad)
    EXPECT_EQ(decodedText(Base58Decode(c.input)), "error: " + std::string(c.want));
}

TEST(EncodingTest, Hex) {
  // The sv suffix keeps the length; as a plain C string the literal would end at its first zero
  // byte.
  EXPECT_EQ(HexEncode(AsBytes("\x00\x01\xf0\xff"sv)), "0001f0ff");
  // The offending byte is taken as a code point of its own, not as part of UTF-8: 0xc3 is reported
  // as U+00C3 and printed as that character's two-byte encoding. Unprintable ones, such as U+0001
  // and U+00AD, appear without the quoted form. "d4aaz" has odd length too, yet the bad byte is
  // what gets reported.
  struct Case {
    std::string_view input, want;
  } cases[] = {
      {"", ""},
      {"666F6f", "foo"},
      {"0g", "error: encoding/hex: invalid byte: U+0067 'g'"},
      {"00gg", "error: encoding/hex: invalid byte: U+0067 'g'"},
      {"0\x01", "error: encoding/hex: invalid byte: U+0001"},
      {"zd4aa", "error: encoding/hex: invalid byte: U+007A 'z'"},
      {"d4aaz", "error: encoding/hex: invalid byte: U+007A 'z'"},
      {"30313", "error: encoding/hex: odd length hex string"},
      {"0", "error: encoding/hex: odd length hex string"},
      {"\xc3\xbf", "error: encoding/hex: invalid byte: U+00C3 '\xc3\x83'"},
      {"0\xad", "error: encoding/hex: invalid byte: U+00AD"},
      {"0\xa0", "error: encoding/hex: invalid byte: U+00A0"},
      {"0'", "error: encoding/hex: invalid byte: U+0027 '''"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodedText(HexDecode(c.input)), c.want) << c.input;
}

}  // namespace
}  // namespace norvex
