/*
 * Turns a voucher into a signed envelope and back. Sealing serialises the fields and signs them
 * under the voucher domain. Opening runs the other way and returns a voucher only after the
 * envelope, payload type, fields, peer ids and signer have all passed, with every refusal wrapping
 * ErrBadVoucher. The expiration is returned as read and not compared with a clock.
 */
#include "p2p/relay/voucher.h"

#include <algorithm>

#include "norvex/base/format.h"
#include "p2p/record/envelope.h"
#include "p2p/relay/messages.pb.h"

namespace p2p::relay {

norvex::Bytes EncodeVoucherPayload(const Voucher& v) {
  pb::Voucher out;
  out.set_relay(v.relay.ToBytes().data(), v.relay.ToBytes().size());
  out.set_peer(v.peer.ToBytes().data(), v.peer.ToBytes().size());
  out.set_expiration(v.expirationUnixSeconds);
  norvex::Bytes bytes(out.ByteSizeLong());
  out.SerializeWithCachedSizesToArray(bytes.data());
  return bytes;
}

norvex::Bytes SealVoucher(const crypto::PrivateKey& relayKey, const Voucher& v) {
  return record::SealEnvelope(relayKey, kVoucherDomain, kVoucherPayloadType,
                              EncodeVoucherPayload(v));
}

norvex::Result<Voucher> OpenVoucher(norvex::ByteView envelope) {
  auto env = record::OpenEnvelope(envelope, kVoucherDomain);
  if (!env) return norvex::Fail(norvex::Errorf("%w: %w", ErrBadVoucher, env.error()));
  if (!std::ranges::equal(env->payloadType, kVoucherPayloadType)) {
    return norvex::Fail(norvex::Errorf("%w: payload type %x", ErrBadVoucher, env->payloadType));
  }
  pb::Voucher in;
  // An absent field would otherwise read as its default, such as an expiration of 0, so presence
  // is checked separately from parsing.
  if (!in.ParseFromArray(env->payload.data(), static_cast<int>(env->payload.size())) ||
      !in.has_relay() || !in.has_peer() || !in.has_expiration()) {
    return norvex::Fail(norvex::Errorf("%w: malformed payload", ErrBadVoucher));
  }
  auto relay = PeerID::FromBytes(norvex::AsBytes(in.relay()));
  auto peer = PeerID::FromBytes(norvex::AsBytes(in.peer()));
  if (!relay || !peer) return norvex::Fail(norvex::Errorf("%w: bad peer id", ErrBadVoucher));
  // The envelope shows only which key signed it; without this comparison any key holder could
  // issue vouchers in another relay's name.
  if (*relay != host::PeerIDFromKey(env->publicKey)) {
    return norvex::Fail(norvex::Errorf("%w: not signed by the relay it names", ErrBadVoucher));
  }
  return Voucher{.relay = std::move(*relay),
                 .peer = std::move(*peer),
                 .expirationUnixSeconds = in.expiration()};
}

}  // namespace p2p::relay
