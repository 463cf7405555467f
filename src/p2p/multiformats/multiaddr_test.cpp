/*
 * Checks that addresses convert between text and binary without loss, and that malformed input is
 * refused with a specific message. Most tests are tables: a local Case struct lists inputs and
 * expected results, and one loop runs them all through Parse or FromBytes. Expected bytes and
 * messages are written out as literals, so an encoder and a decoder that are wrong in the same way
 * still fail. The later tests start from addresses that parse and exercise joining, cutting,
 * component lookup and splitting off the peer id. The tests share only the two constants below and
 * can run in any order.
 */
#include "p2p/multiformats/multiaddr.h"

#include <gtest/gtest.h>

#include <string>

#include "norvex/base/encoding.h"
#include "norvex/base/test_util.h"

namespace p2p::multiformats {
namespace {

using norvex::Bytes;

using norvex::hexBytes;

// An Ed25519-style id whose binary form appears in the second RoundTrips case: an identity
// multihash (code 00) of 0x24 = 36 bytes. The Qm ids elsewhere in the tests are sha2-256
// multihashes (12 20), so both kinds are covered.
constexpr std::string_view kEdPeer = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
// The leading u marks base64url. The rest decodes to 12 20 and a 32-byte digest, as the certhash
// case in RoundTrips shows. This is also the spelling ToString prints, so tests can use it as the
// canonical form.
constexpr std::string_view kCertHash = "uEiAU10vJ45vssoE5FBOLrJccsTxCUJJRQklfXAdGPT4qTg";

// Each text here is already canonical, which is why the same string serves as both the input and
// the expected output. Spellings that change on the way through belong in CanonicalText.
TEST(MultiaddrTest, RoundTrips) {
  struct Case {
    std::string text;
    // Hex of each component in turn: the protocol code as a varint, then its value. Ports take two
    // big-endian bytes, so /udp/1234 is code 273 as 91 02 followed by 04 d2. Names, peer ids and
    // certificate hashes carry a varint length first, while tls or ws is the code alone.
    std::string binary;
  } cases[] = {
      // The example of the multiaddr format itself.
      {"/ip4/127.0.0.1/udp/1234", "047f000001910204d2"},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + std::string(kEdPeer),
       "0401020304060fa1a503260024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d4"
       "74fce27e"},
      {"/ip6/2001:db8::1/udp/4001/quic-v1", "2920010db800000000000000000000000191020fa1cd03"},
      {"/dns4/example.com/tcp/443/tls/sni/example.com/ws",
       "360b6578616d706c652e636f6d0601bbc003c1030b6578616d706c652e636f6ddd03"},
      {"/ip4/1.2.3.4/udp/443/quic-v1/webtransport/certhash/" + std::string(kCertHash),
       "0401020304910201bbcd03d103d20322122014d74bc9e39becb2813914138bac971cb13c4250925142495f5c07"
       "463d3e2a4e"},
      // The relay example of the addressing document.
      {"/p2p/QmdPU7PfRyKehdrP5A3WqmjyD6bhVpU1mLGKppa2FjGDjZ/p2p-circuit/p2p/"
       "QmVT6GYwjeeAF5TR485Yc58S3xRF5EFsZ5YAF4VcP3URHt",
       "a503221220df98100149311096b2d532b1dfa065a9835993b1e0accbb75c646aa70c31c8cca202a5032212206"
       "9a831853dfca2f1bcc129355b213b4889439dbe7b2734d7b3ab6b2f4abd630b"},
      {"/ip4/1.2.3.4/udp/9090/webrtc-direct", "0401020304910223829802"},
      {"/dnsaddr/bootstrap.libp2p.io", "3813626f6f7473747261702e6c69627032702e696f"},
      {"/dns/a.b/tcp/1/wss", "3503612e62060001de03"},
      {"/dns6/a.b/udp/1/quic", "3703612e6291020001cc03"},
      {"/ip6/::/tcp/0/ws", "2900000000000000000000000000000000060000dd03"},
  };
  for (const auto& c : cases) {
    auto parsed = Multiaddr::Parse(c.text);
    // An ASSERT leaves the whole test on failure, so the lines below never dereference a failed
    // result, but cases after the first refused one are not run.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().Text();
    EXPECT_EQ(parsed->ToString(), c.text);
    EXPECT_EQ(norvex::HexEncode(parsed->ToBytes()), c.binary) << c.text;
    // Decoding starts from the literal hex and not from the bytes just produced, so it is checked
    // independently of ToBytes.
    auto decoded = Multiaddr::FromBytes(hexBytes(c.binary));
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().Text();
    EXPECT_EQ(*decoded, *parsed) << c.text;
    EXPECT_EQ(decoded->ToString(), c.text);
  }
}

// Several spellings of one address must print the same way. Trailing slashes and leading zeros in
// a port disappear, ipfs becomes p2p, and peer ids and certificate hashes end up in one encoding
// whichever multibase prefix they came with.
TEST(MultiaddrTest, CanonicalText) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"/ip4/1.2.3.4/", "/ip4/1.2.3.4"},
      {"/ip4/1.2.3.4/tcp/80///", "/ip4/1.2.3.4/tcp/80"},
      {"/ip4/1.2.3.4/tcp/0080", "/ip4/1.2.3.4/tcp/80"},
      {"/ipfs/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
       "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
      {"/p2p/bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",
       "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
      {"/certhash/zQmPk1GkeCs1L8iwF8EZ5Lp6YzyfbA1CvfGowqoezqmypww",
       "/certhash/" + std::string(kCertHash)},
      {"/certhash/bciqbjv2lzhrzx3fsqe4rie4lvslrzmj4ijijeukcjfpvyb2ghu7cutq",
       "/certhash/" + std::string(kCertHash)},
      // IPv6 as Go prints it.
      {"/ip6/2001:DB8:0:0:0:0:0:1", "/ip6/2001:db8::1"},
      {"/ip6/0:0:0:0:0:0:0:0", "/ip6/::"},
      {"/ip6/0000:0000:0000:0000:0000:0000:0000:0001", "/ip6/::1"},
      {"/ip6/1:0:0:1:0:0:0:1", "/ip6/1:0:0:1::1"},
      {"/ip6/1:0:0:2:0:0:3:4", "/ip6/1::2:0:0:3:4"},
      {"/ip6/1:0:2:3:4:5:6:7", "/ip6/1:0:2:3:4:5:6:7"},
      {"/ip6/0:2:3:4:5:6:7:8", "/ip6/0:2:3:4:5:6:7:8"},
      {"/ip6/1:2:3:4:5:6:7::", "/ip6/1:2:3:4:5:6:7:0"},
      {"/ip6/0:0:1::", "/ip6/0:0:1::"},
      {"/ip6/fe80::0883:a581:fff1:0833", "/ip6/fe80::883:a581:fff1:833"},
      {"/ip6/::ffff:1.2.3.4", "/ip6/::ffff:1.2.3.4"},
      {"/ip6/::ffff:0102:0304", "/ip6/::ffff:1.2.3.4"},
      {"/ip6/::1.2.3.4", "/ip6/::102:304"},
      {"/ip6/1:2:3:4:5:6:1.2.3.4", "/ip6/1:2:3:4:5:6:102:304"},
  };
  for (const auto& c : cases) {
    auto got = Multiaddr::Parse(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->ToString(), c.want) << c.in;
  }
}

TEST(MultiaddrTest, TextRefusals) {
  std::string tooMany;
  // The <= makes 33 components, one over the limit. At 99 characters of text and 66 bytes of
  // binary the address stays under both size limits, so the component count is the only bound it
  // breaks.
  for (size_t i = 0; i <= kMaxMultiaddrComponents; ++i) tooMany += "/ws";
  struct Case {
    std::string text;
    // A part of the expected message; some cases spell out the whole text to pin the prefix with
    // the quoted input. The last case expects no quoted input, and its 4097 slashes would
    // otherwise count as an empty address, so it also shows that the length is checked first.
    std::string error;
  } cases[] = {
      {"", "failed to parse multiaddr \"\": empty multiaddr"},
      {"///", "failed to parse multiaddr \"///\": empty multiaddr"},
      {"ip4/1.2.3.4", "failed to parse multiaddr \"ip4/1.2.3.4\": must begin with /"},
      {"/ip4/1.2.3.4/tcp",
       "failed to parse multiaddr \"/ip4/1.2.3.4/tcp\": missing value for protocol tcp"},
      {"/tcp/", "failed to parse multiaddr \"/tcp/\": missing value for protocol tcp"},
      {"/ip4/1.2.3.4/foo/1",
       "failed to parse multiaddr \"/ip4/1.2.3.4/foo/1\": unknown protocol \"foo\""},
      {"/unix/a", "unknown protocol \"unix\""},
      {"/ip4/1.2.3.4//tcp/1", "empty protocol name"},
      {"/ip4/1.2.3.256",
       "failed to parse multiaddr \"/ip4/1.2.3.256\": invalid value \"1.2.3.256\" for protocol "
       "ip4: field above 255"},
      {"/ip4/01.2.3.4", "invalid value \"01.2.3.4\" for protocol ip4: field with a leading zero"},
      {"/ip4/1.2.3", "for protocol ip4: want 4 fields"},
      {"/ip4/1.2.3.4.5", "for protocol ip4: trailing characters"},
      {"/ip4/::ffff:1.2.3.4", "for protocol ip4"},
      {"/ip4//tcp/1", "invalid value \"\" for protocol ip4"},
      {"/ip6/1.2.3.4", "for protocol ip6"},
      {"/ip6/1::2::3", "for protocol ip6: more than one ::"},
      {"/ip6/12345::", "for protocol ip6: field with more than 4 hex digits"},
      {"/ip6/fe80::1%eth0", "for protocol ip6: unexpected character, want colon"},
      {"/ip6/1:2:3:4:5:6:7:8:9", "for protocol ip6: trailing characters"},
      {"/ip6/1:2:3:4:5:6:7:8::", "for protocol ip6: :: stands for no zero fields"},
      {"/ip6/1:2:3:4:5:6:7", "for protocol ip6: too few fields"},
      {"/ip6/1:2:3:4:5:1.2.3.4", "for protocol ip6: embedded IPv4 address not in the last 32 bits"},
      {"/ip6/::1.2.3.04", "for protocol ip6: embedded IPv4 address: field with a leading zero"},
      {"/ip6/:1::", "for protocol ip6: field without digits"},
      {"/ip6/1::2:", "for protocol ip6: colon at the end"},
      {"/tcp/65536", "invalid value \"65536\" for protocol tcp: port above 65535"},
      {"/udp/-1", "for protocol udp: port is not a decimal number"},
      {"/tcp/+80", "for protocol tcp: port is not a decimal number"},
      {"/tcp/99999999999999999999", "for protocol tcp: port above 65535"},
      {"/p2p/QmNotAPeer0", "for protocol p2p: invalid peer id"},
      {"/dns4//tcp/1", "invalid value \"\" for protocol dns4: empty name"},
      {"/certhash/fabcd", "for protocol certhash: multibase: unsupported encoding prefix \"f\""},
      {"/certhash/uAAE", "for protocol certhash: multihash: digest length 1 but 0 bytes follow"},
      {tooMany, "more than 32 components"},
      {"/dns/" + std::string(1100, 'a'), "binary form above 1024 bytes"},
      {std::string(kMaxMultiaddrText + 1, '/'),
       "failed to parse multiaddr: 4097 characters, at most 4096"},
  };
  for (const auto& c : cases) {
    auto got = Multiaddr::Parse(c.text);
    ASSERT_FALSE(got) << c.text;
    // Searching for a substring lets a case name only the reason it cares about. Changing the
    // wording of an error in the parser, or in the multibase and multihash decoders whose messages
    // pass through it, breaks these cases.
    EXPECT_NE(got.error().Text().find(c.error), std::string::npos)
        << c.text << ": " << got.error().Text();
  }
}

TEST(MultiaddrTest, BinaryRefusals) {
  std::string tooMany;
  // dd03 is the varint for ws (477), which has no value, so 33 copies make 33 complete components
  // in 66 bytes.
  for (size_t i = 0; i <= kMaxMultiaddrComponents; ++i) tooMany += "dd03";
  struct Case {
    // Printed on failure in place of the input, since the raw bytes would say little.
    std::string name;
    Bytes in;
    // The varint cases differ in small ways: 84 00 spells 4 in two bytes and is refused as not
    // minimal, eight ff and a 7f give the largest accepted length, 2^63-1, and a tenth byte is an
    // error in itself. The 1025 bytes of 04 would read as 205 ip4 components, so expecting the
    // size message proves that the size is checked before the components.
    std::string error;
  } cases[] = {
      {"empty", {}, "invalid multiaddr bytes: empty multiaddr"},
      {"truncated ip4", hexBytes("047f00"),
       "invalid multiaddr bytes: truncated ip4 value: 2 bytes of 4"},
      {"truncated port", hexBytes("047f00000106"), "truncated tcp value: 0 bytes of 2"},
      {"truncated code", hexBytes("047f00000191"),
       "invalid multiaddr bytes: truncated protocol code"},
      {"padded code", hexBytes("8400"), "protocol code: varint: not minimally encoded"},
      {"unknown code", hexBytes("0100"), "invalid multiaddr bytes: unknown protocol code 1"},
      {"known but unsupported code", hexBytes("900300"), "unknown protocol code 400"},
      {"no length", hexBytes("a503"), "truncated length of p2p value"},
      {"oversized length", hexBytes("a503ffffffffffffffff7f"),
       "truncated p2p value: 0 bytes of 9223372036854775807"},
      {"overflowing length", hexBytes("a503ffffffffffffffffff01"), "length of p2p value: varint"},
      {"length past end", hexBytes("3505612e62"), "truncated dns value: 3 bytes of 5"},
      {"empty name", hexBytes("3500"), "invalid value for protocol dns: empty name"},
      {"slash in name", hexBytes("3503612f62"),
       "invalid value for protocol dns: name contains a slash"},
      {"empty inline key", hexBytes("a503020000"),
       "invalid value for protocol p2p: invalid peer id: empty inline key"},
      {"short sha2-256", hexBytes("a503041202aabb"), "sha2-256 digest of 2 bytes, want 32"},
      {"certhash sha2-512", hexBytes("d203031301aa"), "invalid value for protocol certhash"},
      {"too many", hexBytes(tooMany), "more than 32 components"},
      {"too large", Bytes(kMaxMultiaddrSize + 1, 0x04), "1025 bytes, at most 1024"},
  };
  for (const auto& c : cases) {
    auto got = Multiaddr::FromBytes(c.in);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Text().find(c.error), std::string::npos)
        << c.name << ": " << got.error().Text();
  }
}

// Takes one valid address that mixes fixed-size, length-prefixed and valueless components, then
// damages it systematically. Refusal is a fine outcome; what is accepted must survive re-encoding.
TEST(MultiaddrTest, HostileBytesNeverCrash) {
  const Bytes valid =
      Multiaddr::Parse("/ip4/1.2.3.4/udp/443/quic-v1/webtransport/certhash/" +
                       std::string(kCertHash) + "/p2p/" + std::string(kEdPeer) + "/dns/x/sni/y")
          .value()
          .ToBytes();
  // A cut that falls between components leaves a shorter valid address, such as the first five
  // bytes, /ip4/1.2.3.4. Other cuts should fail, so the loop cannot demand failure for every n.
  for (size_t n = 0; n < valid.size(); ++n) {
    auto got = Multiaddr::FromBytes(std::span(valid).first(n));
    if (got) {
      // Equality with the prefix shows that the decoder used up exactly the n bytes it was given,
      // with nothing ignored or added.
      EXPECT_EQ(got->ToBytes(), Bytes(valid.begin(), valid.begin() + n));
    }
  }
  // Every single-byte change either fails or decodes to something that encodes back the same.
  for (size_t i = 0; i < valid.size(); ++i) {
    // Values at the edges of the format: 0x7f is the largest one-byte varint, 0x80 and 0xff set
    // its continuation bit, and 0x2f is the slash, which inside a name would split the text form.
    for (int v : {0x00, 0x01, 0x2f, 0x7f, 0x80, 0xff}) {
      Bytes mutated = valid;
      mutated[i] = static_cast<uint8_t>(v);
      auto got = Multiaddr::FromBytes(mutated);
      if (got) {
        // Holds only if an address has a single binary form. Accepting a padded varint would break
        // it, because encoding would write the shorter one.
        EXPECT_EQ(got->ToBytes(), mutated);
        // Whatever the binary decoder accepts must also be printable as text that parses back to
        // an equal address, so both parsers have to apply the same rules to values.
        EXPECT_EQ(Multiaddr::Parse(got->ToString()).value(), *got);
      }
    }
  }
}

// Both operations work on whole components, not on characters, and Encapsulate applies the same
// bounds as the parsers.
TEST(MultiaddrTest, EncapsulateDecapsulate) {
  auto ma = [](std::string_view s) { return Multiaddr::Parse(s).value(); };
  const Multiaddr base = ma("/ip4/198.51.100.1/tcp/1234/ws");
  struct Case {
    std::string inner;
    // The cut drops the match and everything after it, so removing /tcp/1234 takes /ws along. A
    // match at the start leaves the empty address, which prints as an empty string. /ws/ws must
    // match as a whole sequence, so one ws is not enough.
    std::string want;
  } cases[] = {
      {"/ws", "/ip4/198.51.100.1/tcp/1234"},
      {"/tcp/1234/ws", "/ip4/198.51.100.1"},
      {"/tcp/1234", "/ip4/198.51.100.1"},
      {"/ip4/198.51.100.1", ""},
      {"/tcp/1235", "/ip4/198.51.100.1/tcp/1234/ws"},
      {"/ws/ws", "/ip4/198.51.100.1/tcp/1234/ws"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base.Decapsulate(ma(c.inner)).ToString(), c.want) << c.inner;
  }
  // The inner address occurs at components 0 and 2; the last occurrence wins, so the first ip4 and
  // tcp remain.
  EXPECT_EQ(ma("/ip4/1.2.3.4/tcp/1/ip4/1.2.3.4/tcp/2").Decapsulate(ma("/ip4/1.2.3.4")).ToString(),
            "/ip4/1.2.3.4/tcp/1");
  EXPECT_EQ(base.Decapsulate(Multiaddr()), base);

  auto joined = ma("/ip4/198.51.100.1").Encapsulate(ma("/tcp/42"));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->ToString(), "/ip4/198.51.100.1/tcp/42");
  std::string many;
  for (int i = 0; i < 20; ++i) many += "/ws";
  // Each side is valid with 20 components, but the 40 together exceed 32.
  EXPECT_FALSE(ma(many).Encapsulate(ma(many)));
  // One such address takes 1 byte of code, 2 of length and 600 of name, 603 in all. Two make 1206
  // bytes, over 1024, with just two components.
  const Multiaddr big = ma("/dns/" + std::string(600, 'a'));
  auto tooBig = big.Encapsulate(big);
  ASSERT_FALSE(tooBig);
  EXPECT_NE(tooBig.error().Text().find("binary form above 1024 bytes"), std::string::npos);
}

TEST(MultiaddrTest, ProtocolsAndPorts) {
  const std::string relay = "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
  struct Case {
    std::string text;
    uint64_t code;
    bool has;
    // Kept apart from has because nullopt covers both an absent protocol and one without a port.
    // Port 0 is a real value and must not turn into nullopt, and 256 (bytes 01 00) would read as 1
    // if the byte order were swapped.
    std::optional<uint16_t> port;
  } cases[] = {
      {"/ip4/1.2.3.4/tcp/4001", kProtoTCP, true, 4001},
      {"/ip4/1.2.3.4/tcp/0", kProtoTCP, true, 0},
      {"/ip6/::1/tcp/256", kProtoTCP, true, 256},
      {"/ip6/::1/tcp/65535/p2p/" + std::string(kEdPeer), kProtoTCP, true, 65535},
      {"/ip4/1.2.3.4/udp/443/quic-v1", kProtoUDP, true, 443},
      {"/ip4/1.2.3.4/udp/443/quic-v1", kProtoTCP, false, std::nullopt},
      // Protocols without a port, and the first of two ports.
      {"/ip4/1.2.3.4/udp/443/quic-v1", kProtoQUICV1, true, std::nullopt},
      {"/ip4/1.2.3.4/tcp/1", kProtoIP4, true, std::nullopt},
      {"/ip4/1.2.3.4/tcp/1/ip4/5.6.7.8/tcp/2", kProtoTCP, true, 1},
      // A name that reads like a protocol is a value.
      {"/dns4/quic-v1/tcp/1", kProtoQUICV1, false, std::nullopt},
      {"/ip4/1.2.3.4/tcp/1" + relay + "/p2p-circuit/p2p/" + std::string(kEdPeer), kProtoP2PCircuit,
       true, std::nullopt},
      {"/ip4/1.2.3.4/tcp/1" + relay, kProtoP2PCircuit, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const Multiaddr addr = Multiaddr::Parse(c.text).value();
    EXPECT_EQ(addr.HasProtocol(c.code), c.has) << c.text << " " << c.code;
    EXPECT_EQ(addr.PortForProtocol(c.code), c.port) << c.text << " " << c.code;
  }
  EXPECT_FALSE(Multiaddr().HasProtocol(kProtoTCP));
  EXPECT_EQ(Multiaddr().PortForProtocol(kProtoTCP), std::nullopt);
}

TEST(MultiaddrTest, ComponentsValuesAndPeer) {
  const std::string text = "/ip4/1.2.3.4/tcp/4001/tls/p2p/" + std::string(kEdPeer);
  const Multiaddr addr = Multiaddr::Parse(text).value();
  struct Want {
    uint64_t code;
    std::string name;
    std::string value;
  } want[] = {
      {kProtoIP4, "ip4", "1.2.3.4"},
      {kProtoTCP, "tcp", "4001"},
      {kProtoTLS, "tls", ""},
      {kProtoP2P, "p2p", std::string(kEdPeer)},
  };
  // Must stop the test on a mismatch, since the loop indexes Components() by the length of want.
  ASSERT_EQ(addr.Components().size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const Component& c = addr.Components()[i];
    EXPECT_EQ(c.Code(), want[i].code);
    EXPECT_EQ(c.Name(), want[i].name);
    EXPECT_EQ(c.Value(), want[i].value);
  }
  // The raw value is the port in big-endian order: 0x0f * 256 + 0xa1 = 3840 + 161 = 4001.
  EXPECT_EQ(norvex::HexEncode(addr.Components()[1].RawValue()), "0fa1");
  EXPECT_EQ(addr.ValueForProtocol(kProtoTCP), "4001");
  EXPECT_EQ(addr.ValueForProtocol(kProtoUDP), std::nullopt);

  auto [transport, id] = addr.SplitPeer();
  EXPECT_EQ(transport.ToString(), "/ip4/1.2.3.4/tcp/4001/tls");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->ToString(), kEdPeer);

  // Only the final /p2p/ is split off a relay address.
  const Multiaddr relayed =
      Multiaddr::Parse(
          "/ip4/1.2.3.4/tcp/1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N/"
          "p2p-circuit/p2p/" +
          std::string(kEdPeer))
          .value();
  // The relay's own id sits before p2p-circuit and has to stay in the address; only the target's
  // id at the very end comes off.
  auto [relay, target] = relayed.SplitPeer();
  EXPECT_EQ(relay.ToString(),
            "/ip4/1.2.3.4/tcp/1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N/p2p-circuit");
  EXPECT_EQ(target, id);

  // The address left by the first split ends in tls, so splitting it again must return it whole
  // and without an id.
  auto [whole, none] = transport.SplitPeer();
  EXPECT_EQ(whole, transport);
  EXPECT_FALSE(none);
  EXPECT_EQ(norvex::Errorf("dial %s", transport).Text(), "dial /ip4/1.2.3.4/tcp/4001/tls");
}

}  // namespace
}  // namespace p2p::multiformats
