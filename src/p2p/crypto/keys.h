#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "norvex/base/error.h"
#include "p2p/crypto/secret_bytes.h"

namespace p2p::crypto {

// The key types of libp2p's key messages. Only Ed25519 is usable here; the others are named so
// that refusing them can say what arrived.
enum class KeyType : uint32_t { kRSA = 0, kEd25519 = 1, kSecp256k1 = 2, kECDSA = 3 };

// Wrapped by every refusal of a key that is well formed but not Ed25519.
inline const norvex::Error ErrBadKeyType = norvex::NewError("unsupported key type");

inline constexpr size_t kSignatureSize = 64;
using Signature = std::array<uint8_t, kSignatureSize>;

// An Ed25519 public key.
class PublicKey {
 public:
  static constexpr size_t kSize = 32;

  // From the 32 raw key bytes.
  static norvex::Result<PublicKey> FromBytes(std::span<const uint8_t> raw);

  std::span<const uint8_t, kSize> Bytes() const { return bytes_; }

  // True only for a valid signature of message by this key.
  bool Verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const;

  // The protobuf PublicKey message in its deterministic form, the bytes peer ids are made of.
  std::vector<uint8_t> Marshal() const;

  bool operator==(const PublicKey&) const = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// Decodes a protobuf PublicKey message. Anything but a well-formed Ed25519 key is an error.
norvex::Result<PublicKey> UnmarshalPublicKey(std::span<const uint8_t> data);

// An Ed25519 private key; its secret bytes are wiped when it goes away.
class PrivateKey {
 public:
  static constexpr size_t kSeedSize = 32;
  // libsodium's form: the seed followed by the public key.
  static constexpr size_t kSize = 64;

  static norvex::Result<PrivateKey> FromSeed(std::span<const uint8_t> seed);
  // From libsodium's 64-byte form; the public half must belong to the seed.
  static norvex::Result<PrivateKey> FromBytes(std::span<const uint8_t> seed_and_public);

  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();

  const PublicKey& Public() const { return public_; }
  Signature Sign(std::span<const uint8_t> message) const;

  // The protobuf PrivateKey message (Data in the 64-byte form).
  SecretBytes Marshal() const;

 private:
  PrivateKey() = default;

  std::array<uint8_t, kSize> secret_{};
  PublicKey public_;
};

// Decodes a protobuf PrivateKey message; Data may be the 64-byte form or the older 96-byte form
// that repeats the public key.
norvex::Result<PrivateKey> UnmarshalPrivateKey(std::span<const uint8_t> data);

}  // namespace p2p::crypto
