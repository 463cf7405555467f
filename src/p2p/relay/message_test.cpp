/*
 * Pins the relay messages and vouchers to exact bytes, then checks that decoding inverts encoding
 * and that bad input gives the expected error. The byte tables guard compatibility with other
 * implementations, which a round trip alone would miss, since an encoder and decoder can be wrong
 * in the same way. Peers and keys come from numbered fixtures, so the voucher cases can pair a
 * relay's id with its own key or with another one.
 */
#include "p2p/relay/message.h"

#include <gtest/gtest.h>

#include "p2p/crypto/keys.h"
#include "p2p/record/envelope.h"
#include "p2p/relay/relay_test_util.h"
#include "p2p/relay/voucher.h"

namespace p2p::relay {
namespace {

using fixtures::peer;
using host::fixtures::key;

// Joins the parts into a buffer of its own. The views may point at temporaries, which live until
// the end of the calling expression, long enough for the copy made here.
norvex::Bytes cat(std::initializer_list<norvex::ByteView> parts) {
  norvex::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The field numbers and wire types of the protocol, byte for byte.
TEST(RelayMessage, EncodesTheProtocolsFields) {
  const auto id = peer(1).ToBytes();  // 38 bytes: an inline Ed25519 key
  ASSERT_EQ(id.size(), 38u);
  const auto addr = *Multiaddr::Parse("/ip4/1.2.3.4/tcp/5");
  const norvex::Bytes addrBytes = {0x04, 1, 2, 3, 4, 0x06, 0x00, 0x05};
  ASSERT_EQ(addr.ToBytes(), addrBytes);
  // This field is 2 + 38 = 40 bytes, the peer length used in "hop connect"; "stop connect" adds an
  // address field of 2 + 8 and so states 50.
  const norvex::Bytes idField = cat({norvex::Bytes{0x0a, 38}, id});  // Peer.id = 1

  struct Case {
    const char* name;
    norvex::Bytes got;
    norvex::Bytes want;
  };
  // Limit and status are fields 4 and 5 in a hop message (0x22, 0x28) but 3 and 4 in a stop
  // message (0x1a, 0x20), so the two encoders cannot share expected bytes. The reservation's
  // length 15 is 2 for the expiry, 2 + 8 for the address and 3 for the voucher.
  const Case cases[] = {
      {"hop reserve", EncodeHop({.type = HopType::kReserve}), {0x08, 0x00}},
      {"hop connect", EncodeHop({.type = HopType::kConnect, .peer = PeerInfo{.id = peer(1)}}),
       cat({norvex::Bytes{0x08, 0x01, 0x12, 40}, idField})},
      {"hop status with limit",
       EncodeHop({.type = HopType::kStatus,
                  .limit = Limit{.durationSeconds = 120, .dataBytes = 16u << 20},
                  .status = Status::kOK}),
       {0x08, 0x02, 0x22, 0x07, 0x08, 0x78, 0x10, 0x80, 0x80, 0x80, 0x08, 0x28, 0x64}},
      {"hop reservation",
       EncodeHop(
           {.type = HopType::kStatus,
            .reservation = Reservation{.expireUnixSeconds = 1, .addrs = {addr}, .voucher = {0xaa}},
            .status = Status::kReservationRefused}),
       cat({norvex::Bytes{0x08, 0x02, 0x1a, 15, 0x08, 0x01, 0x12, 0x08}, addrBytes,
            norvex::Bytes{0x1a, 0x01, 0xaa, 0x28, 0xc8, 0x01}})},
      {"stop connect",
       EncodeStop({.type = StopType::kConnect,
                   .peer = PeerInfo{.id = peer(1), .addrs = {addr}},
                   .limit = Limit{.durationSeconds = 1, .dataBytes = 2}}),
       cat({norvex::Bytes{0x08, 0x00, 0x12, 50}, idField, norvex::Bytes{0x12, 0x08}, addrBytes,
            norvex::Bytes{0x1a, 0x04, 0x08, 0x01, 0x10, 0x02}})},
      {"stop status",
       EncodeStop({.type = StopType::kStatus, .status = Status::kOK}),
       {0x08, 0x01, 0x20, 0x64}},
      {"voucher payload",
       EncodeVoucherPayload({.relay = peer(1), .peer = peer(2), .expirationUnixSeconds = 5}),
       cat({idField, norvex::Bytes{0x12, 38}, peer(2).ToBytes(), norvex::Bytes{0x18, 0x05}})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RelayMessage, DecodesWhatItEncodesAndRefusesTheMalformed) {
  HopMessage hop{.type = HopType::kStatus,
                 .reservation = Reservation{.expireUnixSeconds = 1'700'003'600,
                                            .addrs = {*Multiaddr::Parse("/ip4/1.2.3.4/tcp/5")},
                                            .voucher = {1, 2, 3}},
                 .limit = Limit{.durationSeconds = 120, .dataBytes = 1},
                 .status = Status::kOK};
  // The defaulted comparison covers the nested optionals too, so a field lost on either side fails
  // here.
  EXPECT_EQ(DecodeHop(EncodeHop(hop)), hop);
  StopMessage stop{.type = StopType::kConnect, .peer = PeerInfo{.id = peer(3)}};
  EXPECT_EQ(DecodeStop(EncodeStop(stop)), stop);

  // An unknown status is kept as its number, for the error to name.
  auto odd = DecodeHop(norvex::Bytes{0x08, 0x02, 0x28, 0xe7, 0x07});
  ASSERT_TRUE(odd);
  // 0xe7 0x07 is the varint 0x67 + 7 * 128 = 999.
  EXPECT_EQ(StatusName(*odd->status), "status 999");
  EXPECT_EQ(StatusName(Status::kNoReservation), "NO_RESERVATION");
  // An address we cannot read is dropped; the peer stays.
  norvex::Bytes withBadAddr = {0x08, 0x01, 0x12, 44, 0x0a, 38};
  // The peer length 44 above counts the id field, 2 + 38, and the 4 bytes of the address field
  // appended below.
  const auto id = peer(4).ToBytes();
  withBadAddr.insert(withBadAddr.end(), id.begin(), id.end());
  withBadAddr.insert(withBadAddr.end(), {0x12, 0x02, 0xff, 0xff});
  auto dropped = DecodeHop(withBadAddr);
  ASSERT_TRUE(dropped) << dropped.error().Text();
  EXPECT_EQ(dropped->peer, (PeerInfo{.id = peer(4)}));

  struct Bad {
    const char* name;
    norvex::Bytes bytes;
    const norvex::Error* want;
  };
  // Each entry reaches a different check in decoding. The last shows that size is judged first:
  // 4097 zero bytes are no valid protobuf either, yet the error must be ErrMessageTooLarge.
  const Bad bad[] = {
      {"no type", {0x28, 0x64}, &ErrMalformedMessage},
      {"unknown hop type", {0x08, 0x03}, &ErrMalformedMessage},
      {"not protobuf", {0xff, 0xff, 0xff}, &ErrMalformedMessage},
      {"bad peer id", {0x08, 0x01, 0x12, 0x03, 0x0a, 0x01, 0x00}, &ErrMalformedMessage},
      {"peer without id", {0x08, 0x01, 0x12, 0x02, 0x12, 0x00}, &ErrMalformedMessage},
      {"over 4 KiB", norvex::Bytes(kMaxMessageSize + 1, 0), &ErrMessageTooLarge},
  };
  for (const auto& b : bad) {
    auto got = DecodeHop(b.bytes);
    // Has to be fatal, because the next line reads got.error(), which only a failed result has.
    ASSERT_FALSE(got) << b.name;
    EXPECT_TRUE(norvex::IsError(got.error(), *b.want)) << b.name << ": " << got.error().Text();
  }
  // Type 2 is STATUS in a hop message but past the end of the stop types.
  auto stopBad = DecodeStop(norvex::Bytes{0x08, 0x02});
  EXPECT_FALSE(stopBad);
}

TEST(RelayVoucher, OpensOnlyARelaysOwnVoucher) {
  Voucher v{.relay = peer(1), .peer = peer(2), .expirationUnixSeconds = 1'700'003'600};
  // key(1) is the key behind peer(1), the relay the voucher names, which makes this the one
  // acceptable signer.
  auto sealed = SealVoucher(key(1), v);
  EXPECT_EQ(OpenVoucher(sealed), v);

  struct Bad {
    const char* name;
    norvex::Bytes bytes;
  };
  auto tampered = sealed;
  // Flipping one bit in a copy keeps the length, so the envelope differs from the good one only in
  // content that the signature covers.
  tampered[tampered.size() - 70] ^= 1;  // inside the payload, before the signature
  // The first three entries carry a good voucher and a genuine signature, each with one thing
  // changed: the signer, the domain or the payload type. So a signature that verifies is not
  // enough for OpenVoucher.
  const Bad bad[] = {
      {"signed by another key", SealVoucher(key(3), v)},
      {"another domain", record::SealEnvelope(key(1), "libp2p-routing-state", kVoucherPayloadType,
                                              EncodeVoucherPayload(v))},
      {"another payload type",
       record::SealEnvelope(key(1), kVoucherDomain, norvex::Bytes{0x03, 0x01},
                            EncodeVoucherPayload(v))},
      {"payload not a voucher",
       record::SealEnvelope(key(1), kVoucherDomain, kVoucherPayloadType, norvex::Bytes{0xff})},
      {"tampered", tampered},
      {"truncated", norvex::Bytes(sealed.begin(), sealed.begin() + 20)},
  };
  for (const auto& b : bad) {
    auto got = OpenVoucher(b.bytes);
    ASSERT_FALSE(got) << b.name;
    EXPECT_TRUE(norvex::IsError(got.error(), ErrBadVoucher)) << b.name;
  }
}

}  // namespace
}  // namespace p2p::relay
