/*
 * Converts the handshake payload between its C++ struct and protobuf bytes. Marshalling copies the
 * fields into a message and serialises it into a buffer of the exact size; unmarshalling parses
 * and copies back, keeping absent extensions distinct from empty ones. Neither direction judges
 * the key or the signature.
 */
#include "p2p/noise/handshake_payload.h"

#include "p2p/noise/handshake_payload.pb.h"

namespace p2p::noise {

std::vector<uint8_t> MarshalHandshakePayload(const HandshakePayload& payload) {
  pb::NoiseHandshakePayload msg;
  msg.set_identity_key(payload.identityKey.data(), payload.identityKey.size());
  msg.set_identity_sig(payload.identitySig.data(), payload.identitySig.size());
  if (payload.extensions) {
    // mutable_extensions marks the field present even when both lists stay empty, so such a
    // payload does not come back as nullopt.
    pb::NoiseExtensions* ext = msg.mutable_extensions();
    for (const auto& hash : payload.extensions->webtransportCerthashes) {
      ext->add_webtransport_certhashes(hash.data(), hash.size());
    }
    for (const auto& muxer : payload.extensions->streamMuxers) ext->add_stream_muxers(muxer);
  }
  std::vector<uint8_t> out(msg.ByteSizeLong());
  // This call relies on the sizes ByteSizeLong cached just above, so msg must not change between
  // the two.
  msg.SerializeWithCachedSizesToArray(out.data());
  return out;
}

norvex::Result<HandshakePayload> UnmarshalHandshakePayload(std::span<const uint8_t> data) {
  // Noise messages are at most 64 KiB, which keeps the int conversion and every count in range.
  pb::NoiseHandshakePayload msg;
  if (data.size() > 65535 || !msg.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return norvex::Fail(norvex::NewError("noise: malformed handshake payload"));
  }
  HandshakePayload out;
  out.identityKey.assign(msg.identity_key().begin(), msg.identity_key().end());
  out.identitySig.assign(msg.identity_sig().begin(), msg.identity_sig().end());
  if (msg.has_extensions()) {
    Extensions ext;
    for (const auto& hash : msg.extensions().webtransport_certhashes()) {
      ext.webtransportCerthashes.emplace_back(hash.begin(), hash.end());
    }
    for (const auto& muxer : msg.extensions().stream_muxers()) ext.streamMuxers.push_back(muxer);
    out.extensions = std::move(ext);
  }
  return out;
}

}  // namespace p2p::noise
