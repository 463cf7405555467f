#pragma once

// The reservation voucher: the relay's signed statement that it serves a peer until a time,
// carried in a signed envelope.

#include <cstdint>
#include <string_view>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"
#include "p2p/crypto/keys.h"
#include "p2p/host/peer.h"
#include "p2p/relay/message.h"

namespace p2p::relay {

inline constexpr std::string_view kVoucherDomain = "libp2p-relay-rsvp";
// The payload type other implementations write: the code's two bytes, not its varint.
inline constexpr uint8_t kVoucherPayloadType[] = {0x03, 0x02};

// Wrapped by every refusal of a voucher: a bad envelope, another payload type, a payload that
// does not parse, a signer other than the relay it names.
inline const norvex::Error ErrBadVoucher = norvex::NewError("relay: bad reservation voucher");

struct Voucher {
  PeerID relay;
  PeerID peer;
  uint64_t expirationUnixSeconds = 0;

  bool operator==(const Voucher&) const = default;
};

// The payload in its canonical form: fields in order, nothing else.
norvex::Bytes EncodeVoucherPayload(const Voucher& v);

// The envelope signed with the relay's key.
norvex::Bytes SealVoucher(const crypto::PrivateKey& relayKey, const Voucher& v);

// Opens and checks an envelope; whether it names the expected relay and peer is the caller's.
norvex::Result<Voucher> OpenVoucher(norvex::ByteView envelope);

}  // namespace p2p::relay
