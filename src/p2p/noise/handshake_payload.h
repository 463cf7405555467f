#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "norvex/base/error.h"

namespace p2p::noise {

// Early data the libp2p stack exchanges inside the handshake.
struct Extensions {
  std::vector<std::vector<uint8_t>> webtransportCerthashes;
  std::vector<std::string> streamMuxers;

  bool operator==(const Extensions&) const = default;
};

// The libp2p payload of the second and third handshake messages.
struct HandshakePayload {
  std::vector<uint8_t> identityKey;  // a marshalled crypto::PublicKey
  std::vector<uint8_t> identitySig;
  std::optional<Extensions> extensions;

  bool operator==(const HandshakePayload&) const = default;
};

std::vector<uint8_t> MarshalHandshakePayload(const HandshakePayload& payload);
norvex::Result<HandshakePayload> UnmarshalHandshakePayload(std::span<const uint8_t> data);

}  // namespace p2p::noise
