/*
 * Keeps the chaining key, hash and cipher of a Noise handshake, using SHA-256 and HMAC from
 * libsodium. MixKey turns new key material into the next chaining key and a cipher key; MixHash
 * folds data into h_, which the encrypting and decrypting methods pass as associated data. Both
 * ends must make matching calls in the same order, or their hashes differ and the next keyed
 * decryption fails. Split derives the transport keys from the chaining key.
 */
#include "p2p/noise/symmetric_state.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace p2p::noise {
namespace {

using Block = std::array<uint8_t, SymmetricState::kHashSize>;

// Runs over a and then b as if they were joined, without a buffer for both; an empty b adds
// nothing.
void hmac(std::span<const uint8_t> key, std::span<const uint8_t> a, std::span<const uint8_t> b,
          Block& out) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, a.data(), a.size());
  crypto_auth_hmacsha256_update(&st, b.data(), b.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
}

// The framework's HKDF with two outputs.
void hkdf(std::span<const uint8_t> chainingKey, std::span<const uint8_t> ikm, Block& out1,
          Block& out2) {
  static constexpr uint8_t kOne[] = {0x01};
  static constexpr uint8_t kTwo[] = {0x02};
  Block temp;
  // temp keys both outputs, and out1 is input to out2, so the order is fixed. temp is wiped
  // because both outputs follow from it.
  hmac(chainingKey, ikm, {}, temp);
  hmac(temp, kOne, {}, out1);
  hmac(temp, out1, kTwo, out2);
  sodium_memzero(temp.data(), temp.size());
}

}  // namespace

SymmetricState::SymmetricState(std::string_view protocolName) {
  // A name of up to 32 bytes is used as it is, padded by the zeros h_ starts with; a longer one is
  // hashed.
  if (protocolName.size() <= kHashSize) {
    std::memcpy(h_.data(), protocolName.data(), protocolName.size());
  } else {
    crypto_hash_sha256(h_.data(), reinterpret_cast<const uint8_t*>(protocolName.data()),
                       protocolName.size());
  }
  ck_ = h_;
}

SymmetricState::~SymmetricState() {
  sodium_memzero(ck_.data(), ck_.size());
  sodium_memzero(h_.data(), h_.size());
}

void SymmetricState::MixKey(std::span<const uint8_t> inputKeyMaterial) {
  Block ck;
  Block key;
  hkdf(ck_, inputKeyMaterial, ck, key);
  ck_ = ck;
  cipher_.InitializeKey(key);
  sodium_memzero(ck.data(), ck.size());
  sodium_memzero(key.data(), key.size());
}

void SymmetricState::MixHash(std::span<const uint8_t> data) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  // The old hash goes in first, so h_ depends on everything mixed so far and on its order.
  crypto_hash_sha256_update(&st, h_.data(), h_.size());
  crypto_hash_sha256_update(&st, data.data(), data.size());
  crypto_hash_sha256_final(&st, h_.data());
}

norvex::Result<void> SymmetricState::EncryptAndHash(std::span<const uint8_t> plaintext,
                                                    std::vector<uint8_t>& out) {
  const size_t start = out.size();
  out.resize(start + cipher_.CiphertextSize(plaintext.size()));
  // h_ must still be the hash from before this message, as the receiver checks the tag against
  // that; the ciphertext is mixed in afterwards.
  auto written = cipher_.EncryptWithAd(h_, plaintext, std::span(out).subspan(start));
  if (!written) {
    out.resize(start);
    return norvex::Fail(written.error());
  }
  MixHash(std::span(out).subspan(start));
  return {};
}

norvex::Result<void> SymmetricState::DecryptAndHash(std::span<const uint8_t> ciphertext,
                                                    std::vector<uint8_t>& out) {
  const size_t start = out.size();
  // A keyed ciphertext shorter than the tag gives 0 instead of wrapping: 10 bytes give 10 -
  // min(10, 16) = 0.
  const size_t size = HasKey()
                          ? ciphertext.size() - std::min(ciphertext.size(), CipherState::kTagSize)
                          : ciphertext.size();
  out.resize(start + size);
  auto written = cipher_.DecryptWithAd(h_, ciphertext, std::span(out).subspan(start));
  if (!written) {
    out.resize(start);
    return norvex::Fail(written.error());
  }
  // Mixes the ciphertext, as EncryptAndHash does, and only once it has opened; a refused message
  // leaves h_ unchanged.
  MixHash(ciphertext);
  return {};
}

std::pair<CipherState, CipherState> SymmetricState::Split() const {
  Block k1;
  Block k2;
  hkdf(ck_, {}, k1, k2);
  std::pair<CipherState, CipherState> out{CipherState(k1), CipherState(k2)};
  sodium_memzero(k1.data(), k1.size());
  sodium_memzero(k2.data(), k2.size());
  return out;
}

}  // namespace p2p::noise
