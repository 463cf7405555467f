#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "norvex/base/error.h"

namespace p2p::noise {

// A Curve25519 Diffie-Hellman key pair, the Noise static and ephemeral keys.
class X25519KeyPair {
 public:
  static constexpr size_t kSize = 32;

  static norvex::Result<X25519KeyPair> Generate();
  static norvex::Result<X25519KeyPair> FromPrivate(std::span<const uint8_t> privateKey);

  X25519KeyPair(const X25519KeyPair&) = default;
  X25519KeyPair& operator=(const X25519KeyPair&) = default;
  ~X25519KeyPair();

  std::span<const uint8_t, kSize> Public() const { return public_; }

  // The shared secret with a remote public key. A low-order remote key, which would give a
  // secret anyone can compute, is refused.
  norvex::Result<void> Dh(std::span<const uint8_t, kSize> remotePublic,
                          std::span<uint8_t, kSize> out) const;

 private:
  X25519KeyPair() = default;

  std::array<uint8_t, kSize> private_{};
  std::array<uint8_t, kSize> public_{};
};

}  // namespace p2p::noise
