/*
 * Packs a payload, its type and the signer's public key into a signed protobuf message, and
 * unpacks it again. Sealing and opening both rebuild the signed bytes through signedBytes, so the
 * two must agree on it exactly. The domain is signed but not stored in the message, so the opener
 * has to supply the same one.
 */
#include "p2p/record/envelope.h"

#include <vector>

#include "norvex/base/format.h"
#include "p2p/multiformats/varint.h"
#include "p2p/record/envelope.pb.h"

namespace p2p::record {
namespace {

// What is signed: each of domain, payload type and payload preceded by its length as a varint.
norvex::Bytes signedBytes(std::string_view domain, norvex::ByteView payloadType,
                          norvex::ByteView payload) {
  // The length prefixes fix where each part ends: without them "ab" then "c" would sign the same
  // bytes as "a" then "bc". Domain "dom", type 03 02 and payload "hi" give 3 dom 2 03 02 2 hi.
  norvex::Bytes out;
  out.reserve(domain.size() + payloadType.size() + payload.size() + 12);
  auto part = [&out](norvex::ByteView b) {
    (void)multiformats::AppendUvarint(out, b.size());  // sizes are far below the varint bound
    out.insert(out.end(), b.begin(), b.end());
  };
  part(norvex::AsBytes(domain));
  part(payloadType);
  part(payload);
  return out;
}

}  // namespace

norvex::Bytes SealEnvelope(const crypto::PrivateKey& key, std::string_view domain,
                           norvex::ByteView payloadType, norvex::ByteView payload) {
  auto sig = key.Sign(signedBytes(domain, payloadType, payload));
  auto pub = key.Public().Marshal();
  pb::Envelope env;
  env.set_public_key(pub.data(), pub.size());
  env.set_payload_type(payloadType.data(), payloadType.size());
  env.set_payload(payload.data(), payload.size());
  env.set_signature(sig.data(), sig.size());
  // ByteSizeLong also caches the sizes that the serializing call relies on, so env must not change
  // between the two.
  norvex::Bytes out(env.ByteSizeLong());
  env.SerializeWithCachedSizesToArray(out.data());
  return out;
}

norvex::Result<Envelope> OpenEnvelope(norvex::ByteView data, std::string_view domain) {
  // The limit counts the whole message, key and signature included; it also keeps the cast to int
  // below in range.
  if (data.size() > kMaxEnvelopeSize) {
    return norvex::Fail(norvex::Errorf("%w: %d bytes, over %d", ErrMalformedEnvelope, data.size(),
                                       kMaxEnvelopeSize));
  }
  pb::Envelope env;
  if (!env.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return norvex::Fail(ErrMalformedEnvelope);
  }
  const auto& keyBytes = env.public_key();
  auto key = crypto::UnmarshalPublicKey(norvex::AsBytes(keyBytes));
  if (!key) return norvex::Fail(norvex::Errorf("%w: %w", ErrMalformedEnvelope, key.error()));
  Envelope out{.publicKey = *key,
               .payloadType = norvex::Bytes(env.payload_type().begin(), env.payload_type().end()),
               .payload = norvex::Bytes(env.payload().begin(), env.payload().end()),
               .signature = norvex::Bytes(env.signature().begin(), env.signature().end())};
  // The key comes from the envelope itself, so success proves who signed, not that this signer is
  // the one the caller expects.
  if (!out.publicKey.Verify(signedBytes(domain, out.payloadType, out.payload), out.signature)) {
    return norvex::Fail(ErrBadSignature);
  }
  return out;
}

}  // namespace p2p::record
