#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "norvex/base/error.h"

namespace p2p::noise {

// A message whose tag did not verify: forged, corrupted or out of order. Fatal to the channel.
inline const norvex::Error ErrAuthentication =
    norvex::NewError("noise: message authentication failed");
// The 64-bit nonce is used up; the channel must end rather than reuse one.
inline const norvex::Error ErrNonceExhausted = norvex::NewError("noise: nonce exhausted");

// Noise's CipherState for ChaChaPoly: a key and a message counter.
class CipherState {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kTagSize = 16;

  // Without a key, encryption and decryption pass bytes through (as the handshake's first
  // message needs).
  CipherState() = default;
  explicit CipherState(std::span<const uint8_t, kKeySize> key) { InitializeKey(key); }
  CipherState(const CipherState&) = default;
  CipherState& operator=(const CipherState&) = default;
  // Moving leaves the source without a key, so a key handed on leaves no copy behind.
  CipherState(CipherState&& other) noexcept;
  CipherState& operator=(CipherState&& other) noexcept;
  ~CipherState();

  void InitializeKey(std::span<const uint8_t, kKeySize> key);
  bool HasKey() const { return hasKey_; }
  uint64_t Nonce() const { return nonce_; }
  void SetNonce(uint64_t nonce) { nonce_ = nonce; }

  // Bytes a message of plaintextSize bytes takes once encrypted.
  size_t CiphertextSize(size_t plaintextSize) const {
    return plaintextSize + (hasKey_ ? kTagSize : 0);
  }

  // Writes CiphertextSize(plaintext.size()) bytes to the front of out, which may be the very
  // memory plaintext lies in. Returns the bytes written.
  norvex::Result<size_t> EncryptWithAd(std::span<const uint8_t> ad,
                                       std::span<const uint8_t> plaintext, std::span<uint8_t> out);
  // The reverse; out may again be the ciphertext's own memory. A failed tag leaves the nonce as
  // it was.
  norvex::Result<size_t> DecryptWithAd(std::span<const uint8_t> ad,
                                       std::span<const uint8_t> ciphertext, std::span<uint8_t> out);

 private:
  std::array<uint8_t, kKeySize> key_{};
  bool hasKey_ = false;
  uint64_t nonce_ = 0;
};

}  // namespace p2p::noise
