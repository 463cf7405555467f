/*
 * Tests the message codec and the address filter Testable. The codec tests send structs through
 * encoding and back, feed broken bytes to the decoders, and check that unreadable addresses hold
 * their index. They build input with the protobuf classes directly where the raw wire form
 * matters. The filter test runs a table of addresses under two policies.
 */
#include "p2p/autonat/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/autonat/addrs.h"
#include "p2p/autonat/messages.pb.h"
#include "p2p/host/host_test_util.h"

namespace p2p::autonat {
namespace {

using host::fixtures::ma;

// The values sit at the edges: the nonce has its top bit set and would not survive a narrower
// type, and the data chunk is exactly kMaxDataChunk long, the largest Decode accepts.
TEST(AutoNATMessage, EveryKindRoundTrips) {
  const std::vector<Message> cases = {
      DialRequest{.addrs = {ma("/ip4/198.51.100.7/tcp/4001"), ma("/ip6/2001:db8::1/tcp/9")},
                  .nonce = 0xfedcba9876543210ull},
      DialResponse{.status = 200, .addrIdx = 1, .dialStatus = 100},
      DialDataRequest{.addrIdx = 0, .numBytes = 30000},
      DialDataResponse{.data = norvex::Bytes(kMaxDataChunk, 7)},
  };
  for (const Message& m : cases) {
    auto back = Decode(Encode(m));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, m);
  }
  auto db = DecodeDialBack(EncodeDialBack({.nonce = 42}));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->nonce, 42u);
  // A default response carries status 0, so this also covers decoding when the field holds its
  // default.
  auto dbr = DecodeDialBackResponse(EncodeDialBackResponse({}));
  ASSERT_TRUE(dbr);
  EXPECT_EQ(dbr->status, 0u);
}

TEST(AutoNATMessage, BadInputIsRefusedWithItsReason) {
  pb::Message big;
  // 4097 bytes of data stay under the 8192-byte message limit, so the chunk check has to refuse
  // them, not the size check.
  big.mutable_dialdataresponse()->set_data(std::string(kMaxDataChunk + 1, 'x'));
  const std::string bigChunk = big.SerializeAsString();
  pb::Message empty;
  // A message with nothing set serializes to zero bytes, which parse without error but hold no
  // kind.
  const std::string none = empty.SerializeAsString();
  struct Case {
    const char* name;
    norvex::Bytes data;
    norvex::Error want;
  };
  // The 8193 zero bytes are refused for their size before parsing. The three 0xff bytes each
  // announce a further byte, so the first varint never ends and parsing fails.
  const std::vector<Case> cases = {
      {"over 8 KiB", norvex::Bytes(kMaxMessageSize + 1, 0), ErrMessageTooLarge},
      {"garbage", norvex::Bytes{0xff, 0xff, 0xff}, ErrMalformedMessage},
      {"chunk over 4096", norvex::Bytes(bigChunk.begin(), bigChunk.end()), ErrMalformedMessage},
      {"no message", norvex::Bytes(none.begin(), none.end()), ErrMalformedMessage},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.data);
    ASSERT_FALSE(r) << c.name;
    // IsError is used because some of these errors wrap the expected one with more detail.
    EXPECT_TRUE(norvex::IsError(r.error(), c.want)) << c.name << ": " << r.error().Text();
  }
  EXPECT_FALSE(DecodeDialBack({}));  // no nonce
}

// The first entry is two bytes that are no multiaddress, the second a good address. Both must come
// back, the first one empty, so that an answer with index 1 still means the second.
TEST(AutoNATMessage, UnreadableAddressesKeepTheirPlace) {
  pb::Message m;
  m.mutable_dialrequest()->add_addrs("\xff\xff");
  auto good = ma("/ip4/198.51.100.7/tcp/4001").ToBytes();
  m.mutable_dialrequest()->add_addrs(std::string(good.begin(), good.end()));
  m.mutable_dialrequest()->set_nonce(1);
  const std::string raw = m.SerializeAsString();
  auto r = Decode(norvex::AsBytes(raw));
  ASSERT_TRUE(r);
  const auto& req = std::get<DialRequest>(*r);
  ASSERT_EQ(req.addrs.size(), 2u);
  EXPECT_TRUE(req.addrs[0].Empty());
  EXPECT_EQ(req.addrs[1], ma("/ip4/198.51.100.7/tcp/4001"));
}

TEST(AutoNATAddrs, OnlyPlainTCPAndQUICBeyondTheLocalNetworkAreTestable) {
  struct Case {
    const char* addr;
    bool testable;
    bool withPrivate;
  };
  const Case cases[] = {
      {"/ip4/198.51.100.7/tcp/4001", true, true},
      {"/ip6/2001:db8::1/tcp/4001", true, true},
      {"/ip4/198.51.100.7/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA", true,
       true},
      {"/ip4/10.0.0.1/tcp/4001", false, true},
      {"/ip4/192.168.1.2/tcp/4001", false, true},
      {"/ip6/fd00::1/tcp/4001", false, true},
      {"/ip4/127.0.0.1/tcp/4001", false, true},
      {"/ip4/169.254.1.1/tcp/4001", false, false},
      {"/ip6/fe80::1/tcp/4001", false, false},
      {"/ip4/224.0.0.1/tcp/4001", false, false},
      {"/ip4/255.255.255.255/tcp/4001", false, false},
      {"/ip4/0.0.0.0/tcp/4001", false, false},
      {"/ip6/::/tcp/4001", false, false},
      {"/ip4/198.51.100.7/tcp/0", false, false},
      {"/ip4/198.51.100.7/udp/4001/quic-v1", true, true},
      {"/ip6/2001:db8::1/udp/4001/quic-v1", true, true},
      {"/ip4/10.0.0.1/udp/4001/quic-v1", false, true},
      {"/ip4/198.51.100.7/udp/0/quic-v1", false, false},
      {"/ip4/198.51.100.7/udp/4001/quic", false, false},
      {"/ip4/198.51.100.7/udp/4001", false, false},
      {"/dns4/example.com/tcp/4001", false, false},
      {"/ip4/198.51.100.7/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/"
       "p2p-circuit",
       false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Testable(ma(c.addr), {}).has_value(), c.testable) << c.addr;
    EXPECT_EQ(Testable(ma(c.addr), {.allowPrivate = true}).has_value(), c.withPrivate) << c.addr;
  }
}

}  // namespace
}  // namespace p2p::autonat
