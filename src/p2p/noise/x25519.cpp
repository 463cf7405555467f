/*
 * Makes X25519 key pairs with libsodium and computes shared secrets from them. Both ways of making
 * a pair start the library first and derive the public key from the private one, so the two always
 * match.
 */
#include "p2p/noise/x25519.h"

#include <sodium.h>

#include <cstring>

#include "p2p/crypto/sodium.h"

namespace p2p::noise {

norvex::Result<X25519KeyPair> X25519KeyPair::Generate() {
  if (auto ok = crypto::InitSodium(); !ok) return norvex::Fail(ok.error());
  X25519KeyPair pair;
  randombytes_buf(pair.private_.data(), pair.private_.size());
  // Any 32 bytes will do as a private key, since libsodium clamps the bits inside the
  // multiplication.
  crypto_scalarmult_base(pair.public_.data(), pair.private_.data());
  return pair;
}

norvex::Result<X25519KeyPair> X25519KeyPair::FromPrivate(std::span<const uint8_t> privateKey) {
  if (auto ok = crypto::InitSodium(); !ok) return norvex::Fail(ok.error());
  // Checked first, because the copy below reads kSize bytes whatever the span holds.
  if (privateKey.size() != kSize) {
    return norvex::Fail(norvex::Errorf("noise: X25519 private key has %d bytes, want %d",
                                       privateKey.size(), kSize));
  }
  X25519KeyPair pair;
  std::memcpy(pair.private_.data(), privateKey.data(), kSize);
  crypto_scalarmult_base(pair.public_.data(), pair.private_.data());
  return pair;
}

X25519KeyPair::~X25519KeyPair() { sodium_memzero(private_.data(), private_.size()); }

norvex::Result<void> X25519KeyPair::Dh(std::span<const uint8_t, kSize> remotePublic,
                                       std::span<uint8_t, kSize> out) const {
  // libsodium returns non-zero when the result is all zeros.
  if (crypto_scalarmult(out.data(), private_.data(), remotePublic.data()) != 0) {
    return norvex::Fail(norvex::NewError("noise: remote key has low order"));
  }
  return {};
}

}  // namespace p2p::noise
