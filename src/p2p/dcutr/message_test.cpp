/*
 * Pins the wire form of DCUtR messages in both directions: two messages are compared byte for
 * byte, and refused inputs are matched to their exact errors.
 */
#include "p2p/dcutr/message.h"

#include <gtest/gtest.h>

namespace p2p::dcutr {
namespace {

TEST(DCUtRMessage, WireBytesAndRefusals) {
  auto addr = *multiformats::Multiaddr::Parse("/ip4/1.2.3.4/tcp/5");
  const norvex::Bytes connect = {0x08, 0x64, 0x12, 0x08, 0x04, 1, 2, 3, 4, 0x06, 0x00, 0x05};
  EXPECT_EQ(Encode({.type = Type::kConnect, .addrs = {addr}}), connect);
  EXPECT_EQ(Encode({.type = Type::kSync}), (norvex::Bytes{0x08, 0xac, 0x02}));
  EXPECT_EQ(Decode(connect), (HolePunch{.type = Type::kConnect, .addrs = {addr}}));
  // Unreadable addresses are dropped, leaving a CONNECT without addresses for the caller.
  auto dropped = Decode(norvex::Bytes{0x08, 0x64, 0x12, 0x02, 0xff, 0xff});
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->addrs.empty());

  // Empty input belongs here too: it is refused rather than read as a message with defaults.
  const norvex::Bytes bad[] = {{}, {0x08, 0x01}, {0x12, 0x00}, {0xff}};
  for (const auto& b : bad) {
    auto got = Decode(b);
    ASSERT_FALSE(got);
    EXPECT_TRUE(norvex::IsError(got.error(), ErrMalformedMessage));
  }
  // One byte over the limit, so the size error must win over any complaint about the zero
  // contents.
  auto big = Decode(norvex::Bytes(kMaxMessageSize + 1, 0));
  ASSERT_FALSE(big);
  EXPECT_TRUE(norvex::IsError(big.error(), ErrMessageTooLarge));
}

}  // namespace
}  // namespace p2p::dcutr
