/*
 * Encrypts and decrypts Noise messages with libsodium's ChaCha20-Poly1305, using a counter as the
 * nonce. Both directions check the sizes first, then the counter, and advance it only after
 * success, so two peers stay in step as long as messages arrive complete and in order. Until
 * InitializeKey has run, bytes are copied through and the counter stands still.
 */
#include "p2p/noise/cipher_state.h"

#include <sodium.h>

#include <cstring>
#include <limits>
#include <utility>

namespace p2p::noise {
namespace {

// Noise sets the highest value aside, so the last message goes out under 2^64 - 2.
constexpr uint64_t kReservedNonce = std::numeric_limits<uint64_t>::max();

// ChaChaPoly's nonce: four zero bytes, then the counter in little-endian order.
std::array<uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonceBytes(uint64_t n) {
  std::array<uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> out{};
  // For n = 258 (0x0102), out[4] is 2, out[5] is 1 and the rest stay zero.
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  return out;
}

}  // namespace

CipherState::CipherState(CipherState&& other) noexcept { *this = std::move(other); }

CipherState& CipherState::operator=(CipherState&& other) noexcept {
  if (this != &other) {
    key_ = other.key_;
    hasKey_ = other.hasKey_;
    nonce_ = other.nonce_;
    // Wiped so that two states cannot go on from the same key and nonce, which would break the
    // cipher's secrecy.
    sodium_memzero(other.key_.data(), other.key_.size());
    other.hasKey_ = false;
    other.nonce_ = 0;
  }
  return *this;
}

// sodium_memzero, because a plain memset just before the object ends may be optimized away.
CipherState::~CipherState() { sodium_memzero(key_.data(), key_.size()); }

void CipherState::InitializeKey(std::span<const uint8_t, kKeySize> key) {
  std::memcpy(key_.data(), key.data(), kKeySize);
  hasKey_ = true;
  // Starting again at 0 is sound only with a key not used before.
  nonce_ = 0;
}

norvex::Result<size_t> CipherState::EncryptWithAd(std::span<const uint8_t> ad,
                                                  std::span<const uint8_t> plaintext,
                                                  std::span<uint8_t> out) {
  // With a key, 10 bytes of plaintext need 26 in out; without one, 10.
  const size_t size = CiphertextSize(plaintext.size());
  if (out.size() < size) return norvex::Fail(norvex::NewError("noise: encrypt: output too small"));
  if (!hasKey_) {
    // memmove, since out may overlap the input. The size test keeps a null pointer of an empty
    // span away from it.
    if (size > 0) std::memmove(out.data(), plaintext.data(), size);
    return size;
  }
  // Checked before anything is written, so out is untouched on this error.
  if (nonce_ == kReservedNonce) return norvex::Fail(ErrNonceExhausted);
  const auto nonce = nonceBytes(nonce_);
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(),
                                            plaintext.size(), ad.data(), ad.size(), nullptr,
                                            nonce.data(), key_.data());
  ++nonce_;
  return static_cast<size_t>(written);
}

norvex::Result<size_t> CipherState::DecryptWithAd(std::span<const uint8_t> ad,
                                                  std::span<const uint8_t> ciphertext,
                                                  std::span<uint8_t> out) {
  if (!hasKey_) {
    if (out.size() < ciphertext.size()) {
      return norvex::Fail(norvex::NewError("noise: decrypt: output too small"));
    }
    if (!ciphertext.empty()) std::memmove(out.data(), ciphertext.data(), ciphertext.size());
    return ciphertext.size();
  }
  // Must precede the next check: with fewer than 16 bytes the unsigned subtraction there would
  // wrap to a huge number.
  if (ciphertext.size() < kTagSize) {
    return norvex::Fail(
        norvex::Errorf("noise: decrypt: %d bytes cannot hold a tag", ciphertext.size()));
  }
  if (out.size() < ciphertext.size() - kTagSize) {
    return norvex::Fail(norvex::NewError("noise: decrypt: output too small"));
  }
  if (nonce_ == kReservedNonce) return norvex::Fail(ErrNonceExhausted);
  const auto nonce = nonceBytes(nonce_);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(),
                                                ciphertext.size(), ad.data(), ad.size(),
                                                nonce.data(), key_.data()) != 0) {
    return norvex::Fail(ErrAuthentication);
  }
  // Reached only when the tag verified, so the counter counts accepted messages.
  ++nonce_;
  return static_cast<size_t>(written);
}

}  // namespace p2p::noise
