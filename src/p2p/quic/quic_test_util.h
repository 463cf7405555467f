#pragma once

#include <array>
#include <cstdint>

#include "p2p/crypto/keys.h"

namespace p2p::quic::testing {

// The host key whose seed is 32 copies of seed.
inline crypto::PrivateKey hostKey(uint8_t seed) {
  std::array<uint8_t, 32> bytes{};
  bytes.fill(seed);
  return *crypto::PrivateKey::FromSeed(bytes);
}

}  // namespace p2p::quic::testing
