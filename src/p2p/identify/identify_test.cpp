/*
 * Exercises the identify codec and the observed address table. The codec is pinned to literal
 * bytes first, then checked by a round trip, since a round trip alone would not notice a mistake
 * shared by both directions. Bad input is covered by a table of cases, and the address table by a
 * short run of reports that fills it and forces an eviction.
 */
#include "p2p/identify/identify.h"

#include <gtest/gtest.h>

#include "p2p/identify/observed_addrs.h"
#include "p2p/multiformats/varint.h"

namespace p2p::identify {
namespace {

// Dereferences the parse result unchecked, so the text must be a valid address.
Multiaddr ma(const char* text) { return *Multiaddr::Parse(text); }

norvex::Bytes bytesOf(std::string_view s) { return norvex::Bytes(s.begin(), s.end()); }

TEST(Identify, EncodesTheWireFormatAndRoundTrips) {
  auto only = Encode({.protocolVersion = std::string(kProtocolVersion)});
  ASSERT_TRUE(only);
  // The prefix 0x0c is 12: one tag byte, one length byte (0x0a, 10) and the ten characters of the
  // version.
  EXPECT_EQ(*only, bytesOf("\x0c\x2a\x0aipfs/0.1.0"));

  Message m{.protocolVersion = "ipfs/0.1.0",
            .agentVersion = "norvex/0.1.0",
            .publicKey = norvex::Bytes{8, 1, 18, 0},
            .listenAddrs = {ma("/ip4/127.0.0.1/tcp/4001"), ma("/ip6/::1/tcp/4002")},
            .observedAddr = ma("/ip4/192.0.2.7/tcp/5555"),
            .protocols = {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"}};
  auto enc = Encode(m);
  ASSERT_TRUE(enc);
  auto dec = Decode(*enc);
  ASSERT_TRUE(dec) << dec.error().Text();
  EXPECT_EQ(dec->protocolVersion, m.protocolVersion);
  EXPECT_EQ(dec->agentVersion, m.agentVersion);
  EXPECT_EQ(dec->publicKey, m.publicKey);
  EXPECT_EQ(dec->listenAddrs, m.listenAddrs);
  EXPECT_EQ(dec->observedAddr, m.observedAddr);
  EXPECT_EQ(dec->protocols, m.protocols);

  // Two messages merge: single fields from the later one, lists appended.
  auto second = Encode({.agentVersion = "other/1", .protocols = {"/x"}});
  // Plain concatenation is enough to form a stream of two messages, as each carries its own
  // length.
  norvex::Bytes both = *enc;
  both.insert(both.end(), second->begin(), second->end());
  dec = Decode(both);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->agentVersion, "other/1");
  // The second message has no protocol version, so the first one's survives.
  EXPECT_EQ(dec->protocolVersion, "ipfs/0.1.0");
  EXPECT_EQ(dec->protocols.size(), 3u);
}

TEST(Identify, RefusesBadInput) {
  auto good = *Encode({.protocolVersion = "p"});
  norvex::Bytes fiveGood;
  // Each copy decodes on its own, so only the count can fail this input: five against a limit of
  // kMaxMessages, 4.
  for (int i = 0; i < 5; ++i) fiveGood.insert(fiveGood.end(), good.begin(), good.end());
  norvex::Bytes huge;
  (void)multiformats::AppendUvarint(huge, kMaxMessageSize + 1);
  // The whole announced body is present, so the size limit refuses this input and not the
  // truncation check.
  huge.resize(huge.size() + kMaxMessageSize + 1);
  // Each input is aimed at a different check in Decode.
  struct Case {
    const char* name;
    norvex::Bytes in;
  } cases[] = {
      {"empty", {}},
      {"truncated length", {0x80}},
      {"truncated body", {0x05, 0x2a, 0x01}},
      {"oversized", huge},
      {"malformed protobuf", {0x02, 0xff, 0xff}},
      {"too many messages", fiveGood},
  };
  for (auto& c : cases) EXPECT_FALSE(Decode(c.in)) << c.name;

  // A listen address that does not decode is dropped, not fatal.
  auto withBad = bytesOf(std::string("\x04\x12\x02\xff\xff", 5));
  // The frame itself is sound: 4 body bytes, made up of a tag, a length of 2 and two bytes that
  // are no address.
  auto dec = Decode(withBad);
  ASSERT_TRUE(dec) << dec.error().Text();
  EXPECT_TRUE(dec->listenAddrs.empty());

  Message big;
  // The text alone comes to 1000 * 16 = 16000 bytes, well past the limit of 8192.
  big.protocols.assign(1000, std::string(16, 'p'));
  auto tooBig = Encode(big);
  EXPECT_TRUE(!tooBig && norvex::IsError(tooBig.error(), ErrMessageTooLarge));
}

TEST(ObservedAddrs, CountsPerAddressWithinItsLimit) {
  ObservedAddrs book(2);
  book.Record(ma("/ip4/192.0.2.1/tcp/1"));
  // Loses its peer part and so raises the entry above to 2, which spares that entry from the
  // eviction below.
  book.Record(ma("/ip4/192.0.2.1/tcp/1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"));
  book.Record(ma("/ip4/192.0.2.2/tcp/2"));
  book.Record(ma("/ip4/192.0.2.3/tcp/3"));  // evicts the least reported
  auto e = book.Entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].addr, ma("/ip4/192.0.2.1/tcp/1"));
  EXPECT_EQ(e[0].count, 2u);
  EXPECT_EQ(e[1].addr, ma("/ip4/192.0.2.3/tcp/3"));
  EXPECT_EQ(e[1].count, 1u);
}

}  // namespace
}  // namespace p2p::identify
