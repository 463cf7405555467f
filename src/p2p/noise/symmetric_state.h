#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "norvex/base/error.h"
#include "p2p/noise/cipher_state.h"

namespace p2p::noise {

// Noise's SymmetricState with SHA-256: the chaining key, the handshake hash and the cipher state
// the handshake encrypts with.
class SymmetricState {
 public:
  static constexpr size_t kHashSize = 32;

  explicit SymmetricState(std::string_view protocolName);
  SymmetricState(const SymmetricState&) = default;
  SymmetricState& operator=(const SymmetricState&) = default;
  ~SymmetricState();

  void MixKey(std::span<const uint8_t> inputKeyMaterial);
  void MixHash(std::span<const uint8_t> data);
  bool HasKey() const { return cipher_.HasKey(); }

  // Appends the encryption of plaintext to out and mixes it into the hash.
  norvex::Result<void> EncryptAndHash(std::span<const uint8_t> plaintext,
                                      std::vector<uint8_t>& out);
  // Appends the decryption of ciphertext to out and mixes the ciphertext into the hash.
  norvex::Result<void> DecryptAndHash(std::span<const uint8_t> ciphertext,
                                      std::vector<uint8_t>& out);

  // The two transport cipher states: the initiator sends with the first.
  std::pair<CipherState, CipherState> Split() const;

  std::span<const uint8_t, kHashSize> HandshakeHash() const { return h_; }

 private:
  std::array<uint8_t, kHashSize> ck_{};
  std::array<uint8_t, kHashSize> h_{};
  CipherState cipher_;
};

}  // namespace p2p::noise
