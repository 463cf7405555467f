#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "p2p/noise/handshake_payload.h"

// A payload that decodes re-encodes and decodes again to the same fields.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto payload = p2p::noise::UnmarshalHandshakePayload(std::span<const uint8_t>(data, size));
  if (!payload) return 0;
  auto again = p2p::noise::UnmarshalHandshakePayload(p2p::noise::MarshalHandshakePayload(*payload));
  if (!again || again->identityKey != payload->identityKey ||
      again->identitySig != payload->identitySig) {
    std::abort();
  }
  return 0;
}
