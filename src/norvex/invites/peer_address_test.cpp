/*
 * Runs one table of peer address texts through two readers, checkPeerAddress and
 * p2p::multiformats::ParsePeerAddress, and demands the same verdict from both. A few well-formed
 * pieces (peer ids, multihashes, a CID, long names) are built first, and the rows combine them or
 * break them in one place. For each row the loop compares the verdicts, then the two error texts
 * with each other, and last the end of that text with the reason in the table. A change to a limit
 * or a wording therefore has to be made in both readers and in the table together.
 */
#include "p2p/multiformats/peer_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvex/base/encoding.h"
#include "norvex/invites/invites_internal.h"

namespace norvex::invites {
namespace {

// Invites read bootstrap peer addresses without the peer-to-peer layer. Each case goes through
// both readers: they must accept the same addresses and refuse the rest with the same text, and
// the text must end in the reason the table gives (empty: accepted).
TEST(BootstrapPeerAddressTest, AgreesWithThePeerToPeerLayer) {
  // Two peer ids that both readers accept. P is 52 characters long, and the count in the over-long
  // row rests on that: 6 for "/dns4/", 4100 for the name, 5 for "/p2p/" and 52 make 4163.
  const std::string P = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  const std::string Q = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
  // The leading "b" is the multibase prefix for lower-case base32. The bytes are not checked here,
  // so broken CIDs can be built the same way as good ones.
  auto cid = [](const Bytes& b) { return "b" + Base32Encode(b); };
  // Takes the prefix by value, so the append works on a copy and blocks such as mhSha can be
  // reused as the rest of several rows.
  auto withPrefix = [](Bytes prefix, const Bytes& rest) {
    prefix.insert(prefix.end(), rest.begin(), rest.end());
    return prefix;
  };
  // A well-formed sha2-256 multihash: code 0x12, length 0x20 (32), then 32 digest bytes. The
  // digest is filler, since the readers can check only its length and not what it was taken from.
  const Bytes mhSha = withPrefix({0x12, 0x20}, Bytes(32, 0xab));
  // A CID is a version (1), a content type (0x72, libp2p-key) and a multihash. The refused rows
  // change one of these: 0x02 in front gives the version error, 0x70 in second place the content
  // type error.
  const Bytes cidOk = withPrefix({0x01, 0x72}, mhSha);
  // The same multihash under "u", the multibase prefix for base64url; other rows write it under
  // "z" (base58) and "b" (base32).
  const std::string certOk = "u" + Base64URLEncode(mhSha);
  // Hash code 0x00 means the key itself is stored inline. Its length byte agrees with the 43 bytes
  // that follow, so the row fails on the limit of 42 and not on a length mismatch.
  const Bytes inline43 = withPrefix({0x00, 43}, Bytes(43, 0x08));
  // Sized around the limit of 1024 bytes for the binary form: three such names come to 900 bytes
  // and leave room for the rest, while four come to 1200 and are refused. The accepted row also
  // shows that a name of 300 characters is not refused for its own length.
  const std::string longName(300, 'a');
  // Built around the limit of 32 components. The closing /p2p counts as one, so tcp31 gives 31 + 1
  // = 32 and is accepted, and tcp33 gives 34 and is refused.
  std::string tcp31, tcp33;
  for (int i = 0; i < 31; ++i) tcp31 += "/tcp/1";
  tcp33 = tcp31 + "/tcp/1/tcp/1";

  struct Case {
    std::string in;
    // Matched against the end of the error text, so a row need not spell out the context a reader
    // puts before the reason.
    std::string reason;
  };
  // Near misses pin which check answers first. Multihash bytes 12 20 01 declare 32 bytes with one
  // following, a length mismatch; 12 01 00 agree with themselves and fail the sha2-256 size
  // instead. Varints must be minimal, so 80 00 is refused as a long way to write zero. Slashes at
  // the end are ignored, which is why "/p2p/" lacks a value, while an empty part in the middle is
  // an error. Blanks around the whole text are dropped, and a text of blanks alone counts as
  // empty.
  const std::vector<Case> cases = {
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + P, ""},
      {"/ip4/0.0.0.0/tcp/0/p2p/" + P, ""},
      {"/ip4/255.255.255.255/tcp/65535/p2p/" + Q, ""},
      {"/dns4/example.com/tcp/443/wss/p2p/" + P, ""},
      {"/dns6/example.com/tcp/443/ws/p2p/" + P, ""},
      {"/dns/example.com/tcp/443/tls/sni/example.com/ws/p2p/" + P, ""},
      {"/dnsaddr/bootstrap.example.org/p2p/" + Q, ""},
      {"/ip6/::1/udp/1/quic-v1/ipfs/" + P + "/", ""},
      {"/ip6/::/udp/1/quic/p2p/" + P, ""},
      {"/ip6/2001:db8::8a2e:370:7334/tcp/1/p2p/" + P, ""},
      {"/ip6/2001:0db8:0000:0000:0000:ff00:0042:8329/tcp/1/p2p/" + P, ""},
      {"/ip6/::ffff:1.2.3.4/tcp/1/p2p/" + P, ""},
      {"/ip6/1:2:3:4:5:6:1.2.3.4/tcp/1/p2p/" + P, ""},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + Q + "/p2p-circuit/p2p/" + P, ""},
      {"/ip4/1.2.3.4/tcp/1/p2p-circuit/p2p/" + P, ""},
      {"/ip4/1.2.3.4/udp/1/quic-v1/webtransport/certhash/" + certOk + "/certhash/" + certOk +
           "/p2p/" + P,
       ""},
      {"/ip4/1.2.3.4/udp/1/webrtc-direct/certhash/" + certOk + "/p2p/" + P, ""},
      {"/ip4/1.2.3.4/udp/1/webrtc-direct/certhash/z" + Base58Encode(mhSha) + "/p2p/" + P, ""},
      {"/ip4/1.2.3.4/udp/1/webrtc-direct/certhash/b" + Base32Encode(mhSha) + "/p2p/" + P, ""},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + cid(cidOk), ""},
      {"/ip4/1.2.3.4/tcp/1/p2p/z" + Base58Encode(cidOk), ""},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + P + "//", ""},
      {"/dns4/éxample.test/tcp/1/p2p/" + P, ""},
      {"/dns4/" + longName + "/dns4/" + longName + "/dns4/" + longName + "/p2p/" + P, ""},
      {tcp31 + "/p2p/" + P, ""},
      {"/p2p/" + P, "no transport address before /p2p"},
      {"/ipfs/" + P, "no transport address before /p2p"},
      {"/ip4/1.2.3.4/tcp/4001", "does not end in /p2p/<peer id>"},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + P + "/ws", "does not end in /p2p/<peer id>"},
      {"/ip4/1.2.3.4/tcp/4001/p2p", "missing value for protocol p2p"},
      {"/ip4/1.2.3.4/tcp/4001/p2p/", "missing value for protocol p2p"},
      {"/ip4/1.2.3.4/tcp/4001/p2p/QmBad", "multihash: digest length 7 but 2 bytes follow"},
      {"/ip4/1.2.3.4/tcp/65536/p2p/" + P, "port above 65535"},
      {"/ip4/1.2.3.4/tcp/99999999999/p2p/" + P, "port above 65535"},
      {"/ip4/1.2.3.4/tcp/-1/p2p/" + P, "port is not a decimal number"},
      {"/ip4/1.2.3.4/tcp/+1/p2p/" + P, "port is not a decimal number"},
      {"/ip4/1.2.3.4/tcp//p2p/" + P, "empty port"},
      {P, "must begin with /"},
      {"/", "empty multiaddr"},
      {"//ip4/1.2.3.4/tcp/1/p2p/" + P, "empty protocol name"},
      {"/ip4/1.2.3.4/tcp/1//p2p/" + P, "empty protocol name"},
      {"/foo/1/p2p/" + P, "unknown protocol \"foo\""},
      {"/IP4/1.2.3.4/tcp/1/p2p/" + P, "unknown protocol \"IP4\""},
      {"/ip4/1.2.3/tcp/1/p2p/" + P, "want 4 fields"},
      {"/ip4/1.2.3.4.5/tcp/1/p2p/" + P, "trailing characters"},
      {"/ip4/01.2.3.4/tcp/1/p2p/" + P, "field with a leading zero"},
      {"/ip4/256.2.3.4/tcp/1/p2p/" + P, "field above 255"},
      {"/ip4/1.2.3.a/tcp/1/p2p/" + P, "field without digits"},
      {"/ip4/1..3.4/tcp/1/p2p/" + P, "field without digits"},
      {"/ip4//tcp/1/p2p/" + P, "field without digits"},
      {"/ip6/:::/tcp/1/p2p/" + P, "field without digits"},
      {"/ip6/1::2::3/tcp/1/p2p/" + P, "more than one ::"},
      {"/ip6/1:2:3:4:5:6:7:8:9/tcp/1/p2p/" + P, "trailing characters"},
      {"/ip6/1:2:3:4:5:6:7/tcp/1/p2p/" + P, "too few fields"},
      {"/ip6/1:2:3:4:5:6:7:8::/tcp/1/p2p/" + P, ":: stands for no zero fields"},
      {"/ip6/1:2:3:4::5:6:7:8/tcp/1/p2p/" + P, ":: stands for no zero fields"},
      {"/ip6/12345::/tcp/1/p2p/" + P, "field with more than 4 hex digits"},
      {"/ip6/1:/tcp/1/p2p/" + P, "colon at the end"},
      {"/ip6/g::/tcp/1/p2p/" + P, "field without digits"},
      {"/ip6/fe80::1%eth0/tcp/1/p2p/" + P, "unexpected character, want colon"},
      {"/ip6/1:2:3:4:5:1.2.3.4/tcp/1/p2p/" + P, "embedded IPv4 address not in the last 32 bits"},
      {"/ip6/1:2:3:4:5:6:7:1.2.3.4/tcp/1/p2p/" + P,
       "embedded IPv4 address not in the last 32 bits"},
      {"/ip6/::1.2.3/tcp/1/p2p/" + P, "embedded IPv4 address: want 4 fields"},
      {"/ip6/::1.2.3.4.5/tcp/1/p2p/" + P, "embedded IPv4 address: trailing characters"},
      {"/ip6/1.2.3.4/tcp/1/p2p/" + P, "embedded IPv4 address not in the last 32 bits"},
      {"/ip6//tcp/1/p2p/" + P, "field without digits"},
      {"/dns4//tcp/1/p2p/" + P, "empty name"},
      {"/dns4", "missing value for protocol dns4"},
      {"/ip4/1.2.3.4/udp/1/webrtc-direct/certhash/x" + Base64URLEncode(mhSha) + "/p2p/" + P,
       "multibase: unsupported encoding prefix \"x\""},
      {"/ip4/1.2.3.4/udp/1/webrtc-direct/certhash/bAB/p2p/" + P,
       "multibase: upper case in base32 text"},
      {"/ip4/1.2.3.4/udp/1/webrtc-direct/certhash/u!!/p2p/" + P,
       "multibase: illegal base64 data at input byte 0"},
      {"/ip4/1.2.3.4/udp/1/webrtc-direct/certhash/z0OIl/p2p/" + P,
       "multibase: illegal base58 character '0' at input byte 0"},
      {"/ip4/1.2.3.4/udp/1/webrtc-direct/certhash/u" + Base64URLEncode(Bytes{0x13, 0x00}) +
           "/p2p/" + P,
       "multihash: unsupported hash code 0x13"},
      {"/ip4/1.2.3.4/udp/1/webrtc-direct/certhash/u" + Base64URLEncode(Bytes{0x12, 0x01, 0x00}) +
           "/p2p/" + P,
       "multihash: sha2-256 digest of 1 bytes, want 32"},
      {"/ip4/1.2.3.4/udp/1/webrtc-direct/certhash/u" + std::string(257, 'A') + "/p2p/" + P,
       "258 characters, at most 256"},
      {"/ip4/1.2.3.4/udp/1/webrtc-direct/certhash/u/p2p/" + P, "multihash: truncated hash code"},
      {"/ip4/1.2.3.4/udp/1/webrtc-direct/certhash//p2p/" + P, "multibase: empty text"},
      {"/ip4/1.2.3.4/tcp/1/p2p/11", "empty inline key"},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + Base58Encode(inline43), "inline key of 43 bytes, at most 42"},
      {"/ip4/1.2.3.4/tcp/1/p2p/Qm" + std::string(130, 'a'), "132 characters, at most 128"},
      {"/ip4/1.2.3.4/tcp/1/p2p/Qm0OIl", "illegal base58 character '0' at input byte 2"},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + cid(withPrefix({0x02, 0x72}, mhSha)), "CID version 2, want 1"},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + cid(withPrefix({0x81, 0x00}, mhSha)), "bad CID version"},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + cid(Bytes{0x81}), "bad CID version"},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + cid(withPrefix({0x01, 0x70}, mhSha)),
       "CID content type 0x70, want libp2p-key (0x72)"},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + cid(Bytes{0x01}), "bad CID content type"},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + cid(Bytes{0x01, 0x72}), "multihash: truncated hash code"},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + cid(Bytes{0x01, 0x72, 0x80, 0x00}),
       "multihash: hash code: varint: not minimally encoded"},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + cid(Bytes{0x01, 0x72, 0x12}),
       "multihash: truncated digest length"},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + cid(Bytes{0x01, 0x72, 0x12, 0x80, 0x00}),
       "multihash: digest length: varint: not minimally encoded"},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + cid(Bytes{0x01, 0x72, 0x12, 0x20, 0x01}),
       "multihash: digest length 32 but 1 bytes follow"},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + cid(Bytes{0x01, 0x72, 0x13, 0x00}),
       "multihash: unsupported hash code 0x13"},
      {"/ip4/1.2.3.4/tcp/1/p2p/" +
           cid(Bytes{0x01, 0x72, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "multihash: hash code: varint: larger than 63 bits"},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + cid(Bytes{0x01, 0x72, 0x00, 0x00}), "empty inline key"},
      {"/ip4/1.2.3.4/tcp/1/p2p/bAFZ", "multibase: upper case in base32 text"},
      {"/ip4/1.2.3.4/tcp/1/p2p/x123", "multibase: unsupported encoding prefix \"x\""},
      {"/ip4/1.2.3.4/tcp/1/p2p/u" + Base64URLEncode(cidOk), ""},
      {tcp33 + "/p2p/" + P, "more than 32 components"},
      {"/dns4/" + longName + "/dns4/" + longName + "/dns4/" + longName + "/dns4/" + longName +
           "/p2p/" + P,
       "binary form above 1024 bytes"},
      {"/dns4/" + std::string(4100, 'a') + "/p2p/" + P, "4163 characters, at most 4096"},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + P + "/p2p-circuit", "does not end in /p2p/<peer id>"},
      {"/ip6/1:2:3:4:5:6:7::1.2.3.4/tcp/1/p2p/" + P, "no room for embedded IPv4 address"},
      {"/ip4/1.2.3.4/tcp/1/p2p//tcp/1/p2p/" + P, "invalid peer id: empty text"},
      {" \t/ip4/1.2.3.4/tcp/4001/p2p/" + P + "\n", ""},
      {"", "peer address: empty"},
      {" \n ", "peer address: empty"},
  };
  for (const Case& c : cases) {
    // Both readers get the raw text of the row, blanks included, so trimming is part of what they
    // must agree on.
    auto got = checkPeerAddress(c.in);
    auto want = p2p::multiformats::ParsePeerAddress(c.in);
    // A disagreement ends the whole test, because the checks below read the error of both results.
    // The message takes the text from the reader that refused: when got accepted the address, only
    // want holds an error.
    ASSERT_EQ(got.has_value(), want.has_value())
        << c.in << ": " << (got ? want.error().Text() : got.error().Text());
    // Both verdicts are equal by now, so testing got alone covers both readers.
    if (c.reason.empty()) {
      EXPECT_TRUE(got) << c.in;
      continue;
    }
    // Has to stop the test: the next lines call got.error(), which needs a refused address.
    ASSERT_FALSE(got) << c.in;
    // The full texts must be equal, so a difference in the context before the reason also shows
    // up, which the suffix check below would miss.
    EXPECT_EQ(got.error().Text(), want.error().Text());
    EXPECT_TRUE(got.error().Text().ends_with(c.reason))
        << c.in << ": " << got.error().Text() << "\nwant the reason: " << c.reason;
  }
}

}  // namespace
}  // namespace norvex::invites
