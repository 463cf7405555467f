/*
 * Checks the message codec and FrameReader from the outside: messages are built in code or written
 * as raw bytes, then decoded and compared or expected to fail. Most tests share the one message
 * that sample fills in, while the bounds test builds its own long peer list.
 */
#include "p2p/kad/message.h"

#include <gtest/gtest.h>

#include <string>

#include "norvex/base/error.h"

namespace p2p::kad {
namespace {

using norvex::Bytes;

Message sample() {
  Message msg;
  msg.type = MessageType::kGetValue;
  msg.key = {'/', 'n', '/', 'k'};
  msg.record = Record{{'/', 'n', '/', 'k'}, {1, 2, 3}, "2026-12-15T21:00:00Z"};
  msg.closerPeers.push_back(
      {{0x00, 0x02, 0xaa, 0xbb}, {{0x04, 127, 0, 0, 1}}, ConnectionType::kConnected});
  msg.providerPeers.push_back({{0x00, 0x01, 0xcc}, {}, ConnectionType::kCannotConnect});
  return msg;
}

TEST(KadMessageTest, RoundTrips) {
  Message empty;
  empty.type = MessageType::kFindNode;
  for (const Message& msg : {sample(), empty}) {
    auto back = UnmarshalMessage(MarshalMessage(msg));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, msg);
  }
  // Hand-built bytes: type FIND_NODE (08 04), key "ab" (12 02 61 62), one closer peer with id
  // 01 and address 02 (42 06 0a 01 01 12 01 02), as the field numbers on the wire put them.
  Bytes wire = {0x08, 0x04, 0x12, 0x02, 0x61, 0x62, 0x42, 0x06, 0x0a, 0x01, 0x01, 0x12, 0x01, 0x02};
  auto msg = UnmarshalMessage(wire);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->type, MessageType::kFindNode);
  EXPECT_EQ(msg->key, (Bytes{'a', 'b'}));
  ASSERT_EQ(msg->closerPeers.size(), 1u);
  EXPECT_EQ(msg->closerPeers[0].addrs, (std::vector<Bytes>{{0x02}}));
  // Encoding must give the same 14 bytes back, so fields at their defaults, here the cluster level
  // and the peer's connection type, must not be written.
  EXPECT_EQ(MarshalMessage(*msg), wire);
}

TEST(KadMessageTest, RefusesBadInput) {
  Bytes full = MarshalMessage(sample());
  // 08 is field 1 as a varint, so 08 09 gives type 9, past kPing = 5. 42 02 opens a two-byte entry
  // of closerPeers, and 18 07 in it sets connection type 7, past kCannotConnect = 3.
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"truncated", Bytes(full.begin(), full.end() - 2)},
      {"garbage", {0xff, 0xff, 0xff}},
      {"unknown type", {0x08, 0x09}},
      {"unknown connection", {0x42, 0x02, 0x18, 0x07}},
      {"oversized", Bytes(kMaxMessageSize + 1, 0)},
  };
  for (const auto& c : cases) EXPECT_FALSE(UnmarshalMessage(c.data)) << c.name;
  EXPECT_TRUE(
      norvex::IsError(UnmarshalMessage(Bytes(kMaxMessageSize + 1, 0)).error(), ErrMessageTooLarge));
}

TEST(KadMessageTest, DropsPeersAndAddressesBeyondBounds) {
  Message msg;
  msg.type = MessageType::kFindNode;
  // Ids take two bytes since 500 values don't fit in one: peer 300 gets 2c 01. The whole message
  // stays far below kMaxMessageSize, so the count bounds act and not the size bound.
  for (size_t i = 0; i < 500; ++i) {
    PeerInfo peer{{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}, {}, {}};
    for (int j = 0; j < 100; ++j) peer.addrs.push_back({static_cast<uint8_t>(j)});
    msg.closerPeers.push_back(peer);
  }
  auto back = UnmarshalMessage(MarshalMessage(msg));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->closerPeers.size(), kMaxPeersPerMessage);
  EXPECT_EQ(back->closerPeers[3].id, msg.closerPeers[3].id);
  for (const auto& peer : back->closerPeers) EXPECT_EQ(peer.addrs.size(), kMaxAddrsPerPeer);
}

TEST(KadMessageTest, FrameReaderSplitsStream) {
  Bytes stream;
  AppendFrame(stream, sample());
  Message ping;
  ping.type = MessageType::kPing;
  AppendFrame(stream, ping);

  // Fed a byte at a time, the reader yields each message once its last byte is in.
  FrameReader reader;
  std::vector<Message> got;
  for (uint8_t b : stream) {
    reader.Feed(std::span<const uint8_t>(&b, 1));
    for (;;) {
      auto next = reader.Next();
      // A false Result is an error, while one holding nullopt only means that more bytes are
      // needed.
      ASSERT_TRUE(next) << next.error().Text();
      if (!*next) break;
      got.push_back(std::move(**next));
    }
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], sample());
  EXPECT_EQ(got[1], ping);
  EXPECT_EQ(reader.Buffered(), 0u);

  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"length over bound", {0x81, 0x80, 0x80, 0x04}},  // 8 MiB + 1
      {"overlong varint", {0x80, 0x00}},
      {"malformed body", {0x02, 0xff, 0xff}},
  };
  // Each case gets a fresh reader, since a failed one is unusable. 80 00 spells length 0 in two
  // bytes where one would do; 02 ff ff has an acceptable length, 2, and fails in the body.
  for (const auto& c : cases) {
    FrameReader bad;
    bad.Feed(c.data);
    EXPECT_FALSE(bad.Next()) << c.name;
  }
  // Only the prefix is fed, so length 9 has to be refused before any of the body arrives.
  FrameReader small(8);
  small.Feed(Bytes{0x09});
  EXPECT_TRUE(norvex::IsError(small.Next().error(), ErrMessageTooLarge));
}

}  // namespace
}  // namespace p2p::kad
