/*
 * Tests the STUN codec against two fixed wire samples, one per address family, and against damaged
 * copies of the IPv4 one. The samples are decoded, compared field by field and encoded again, so
 * both directions are held to the same bytes. Faults inside an attribute's value are tested on
 * messages built in memory, because Decode does not look into values. Failures are matched by
 * their exact text, so rewording an error in the codec means changing it here.
 */
#include "platform/stun/message.h"

#include <gtest/gtest.h>

namespace platform::stun {
namespace {

// Must equal bytes 8 to 19 of both samples below, where the header carries the id.
constexpr TransactionID kID = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                               0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// Laid out as RFC 5769's sample responses (SOFTWARE "test vector", then XOR-MAPPED-ADDRESS; their
// integrity and fingerprint attributes left out, as this client checks neither).
const norvex::Bytes kIPv4Response = {
    0x01, 0x01, 0x00, 0x1c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
// The body is 0x28, or 40 bytes: 4 + 11 + 1 for SOFTWARE with its padding, then 4 + 20 for the
// address.
const norvex::Bytes kIPv6Response = {
    0x01, 0x01, 0x00, 0x28, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6,
    0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76,
    0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01,
    0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9};

TEST(MessageTest, ReadsTheSampleResponses) {
  struct Case {
    const norvex::Bytes* wire;
    const char* ip;
  } cases[] = {{&kIPv4Response, "192.0.2.1"},
               {&kIPv6Response, "2001:db8:1234:5678:11:2233:4455:6677"}};
  // The IPv4 address is XORed with the cookie alone, the IPv6 one with the transaction id as well,
  // so the pair covers the whole key.
  for (const auto& c : cases) {
    auto msg = Decode(*c.wire);
    ASSERT_TRUE(msg) << msg.error().Text();
    EXPECT_EQ(msg->type, kBindingSuccess);
    EXPECT_EQ(msg->transactionID, kID);
    ASSERT_EQ(msg->attributes.size(), 2u);
    EXPECT_EQ(msg->attributes[0].type, kAttrSoftware);
    EXPECT_EQ(norvex::AsText(msg->attributes[0].value), "test vector");
    auto mapped = GetXORMappedAddress(*msg);
    ASSERT_TRUE(mapped) << mapped.error().Text();
    EXPECT_EQ(mapped->ip.String(), c.ip);
    EXPECT_EQ(mapped->port, 32853);
    // Writing the same fields gives the same bytes back, but for the sample's padding byte (a
    // space there, a zero here).
    Message again;
    again.type = kBindingSuccess;
    again.transactionID = kID;
    again.attributes.push_back(msg->attributes[0]);
    AddXORMappedAddress(again, *mapped);
    norvex::Bytes want = *c.wire;
    // Offset 35: 20 bytes of header, 4 of attribute header, then the 11 of "test vector".
    want[kHeaderSize + 4 + 11] = 0;
    EXPECT_EQ(Encode(again), want);
  }
}

TEST(MessageTest, BindingRequestsHaveFreshIDs) {
  const Message a = NewBindingRequest(), b = NewBindingRequest();
  // Two random 96-bit ids are equal with negligible chance, so this does not fail by accident.
  EXPECT_NE(a.transactionID, b.transactionID);
  const norvex::Bytes wire = Encode(a);
  ASSERT_EQ(wire.size(), kHeaderSize);
  EXPECT_EQ(wire[0], 0x00);
  EXPECT_EQ(wire[1], 0x01);
  EXPECT_EQ(wire[2], 0x00);
  EXPECT_EQ(wire[3], 0x00);
  EXPECT_EQ(PeekHeader(wire)->cookie, kMagicCookie);
}

TEST(MessageTest, RefusesMalformedMessages) {
  auto with = [](size_t at, uint8_t value) {
    norvex::Bytes b = kIPv4Response;
    b[at] = value;
    return b;
  };
  norvex::Bytes truncated(kIPv4Response.begin(), kIPv4Response.end() - 4);
  // The length field is set to 2032 to match the 2052 bytes, and the zeros would parse as empty
  // attributes, so the size limit is the one check that refuses it.
  norvex::Bytes oversized(kMaxMessageSize + 4, 0);
  std::copy(kIPv4Response.begin(), kIPv4Response.begin() + kHeaderSize, oversized.begin());
  oversized[2] = static_cast<uint8_t>((kMaxMessageSize + 4 - kHeaderSize) >> 8);
  oversized[3] = static_cast<uint8_t>(kMaxMessageSize + 4 - kHeaderSize);
  // Each case passes the checks Decode makes before the one it is meant for. In "attribute past
  // the end", SOFTWARE's length becomes 25, which pads to 28 while 24 bytes are left.
  struct Case {
    const char* name;
    norvex::Bytes wire;
    const char* error;
  } cases[] = {
      {"short header", norvex::Bytes(kIPv4Response.begin(), kIPv4Response.begin() + 19),
       "STUN message too short: 19 bytes"},
      {"top bits", with(0, 0x41), "not a STUN message: type 0x4101"},
      {"cookie", with(4, 0x22), "STUN message without the magic cookie: 0x2212a442"},
      {"length not a multiple of 4", with(3, 0x1d),
       "STUN message length 29 is not a multiple of 4"},
      {"length past the datagram", with(3, 0x20),
       "STUN message length 32 does not match its body of 28 bytes"},
      {"truncated", truncated, "STUN message length 28 does not match its body of 24 bytes"},
      {"attribute past the end", with(kHeaderSize + 3, 0x19),
       "STUN attribute 0x8022 runs past the end of the message"},
      {"oversized", oversized, "STUN message over 2048 bytes"},
  };
  for (const auto& c : cases) {
    auto msg = Decode(c.wire);
    ASSERT_FALSE(msg) << c.name;
    EXPECT_EQ(msg.error().Text(), c.error) << c.name;
  }
}

TEST(MessageTest, XORMappedAddressFaults) {
  auto withAttr = [](norvex::Bytes value) {
    Message m;
    m.type = kBindingSuccess;
    m.transactionID = kID;
    m.attributes.push_back(Attribute{kAttrXORMappedAddress, std::move(value)});
    return m;
  };
  // The family 3 value has 8 bytes, a valid IPv4 size, so its family alone is at fault. The
  // "missing" case shows that a plain MAPPED-ADDRESS is not taken as a substitute.
  struct Case {
    const char* name;
    Message msg;
    const char* error;
  } cases[] = {
      {"missing", Message{kBindingSuccess, kID, {Attribute{kAttrMappedAddress, {0, 1, 0, 1}}}},
       "STUN response without XOR-MAPPED-ADDRESS"},
      {"short", withAttr({0, 1, 0}), "short XOR-MAPPED-ADDRESS: 3 bytes"},
      {"family", withAttr({0, 3, 0, 1, 1, 2, 3, 4}),
       "XOR-MAPPED-ADDRESS with unknown address family 3"},
      {"IPv4 cut short", withAttr({0, 1, 0, 1, 1, 2, 3}),
       "XOR-MAPPED-ADDRESS of 7 bytes for address family 1"},
      {"IPv6 in IPv4's length", withAttr({0, 2, 0, 1, 1, 2, 3, 4}),
       "XOR-MAPPED-ADDRESS of 8 bytes for address family 2"},
  };
  for (const auto& c : cases) {
    auto mapped = GetXORMappedAddress(c.msg);
    ASSERT_FALSE(mapped) << c.name;
    EXPECT_EQ(mapped.error().Text(), c.error) << c.name;
  }
  // Checks the error's identity rather than its text, since callers may match on it.
  EXPECT_TRUE(norvex::IsError(GetXORMappedAddress(Message{}).error(), ErrNoXORMappedAddress));
}

TEST(MessageTest, ErrorCodeCarriesClassNumberAndReason) {
  Message m;
  m.type = kBindingError;
  // The 11-byte reason makes a value of 15 bytes, so Encode pads it by one; the comparison of the
  // reason below shows that Decode leaves that zero out.
  AddErrorCode(m, ErrorCode{438, "Stale Nonce"});
  EXPECT_EQ(m.attributes[0].value[2], 4);
  EXPECT_EQ(m.attributes[0].value[3], 38);
  auto decoded = Decode(Encode(m));
  ASSERT_TRUE(decoded);
  auto code = GetErrorCode(*decoded);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->code, 438);
  EXPECT_EQ(code->reason, "Stale Nonce");
}

TEST(MessageTest, ComprehensionRequiredAttributes) {
  EXPECT_TRUE(KnownAttribute(kAttrXORMappedAddress));
  EXPECT_TRUE(KnownAttribute(kAttrMappedAddress));
  // Below 0x8000 and not in the list: the kind of attribute a receiver must not ignore.
  EXPECT_FALSE(KnownAttribute(0x7f01));
  // The highest type that still requires comprehension.
  EXPECT_TRUE(ComprehensionRequired(0x7fff));
  EXPECT_FALSE(ComprehensionRequired(kAttrSoftware));
}

}  // namespace
}  // namespace platform::stun
