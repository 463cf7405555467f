/*
 * Measures how fast a pair of Session objects encrypts and decrypts 1 MiB messages, against bare
 * libsodium calls doing the same on one buffer. Both loops seal and open once per iteration and
 * report bytes processed, so the gap between the two rates is the cost the session layer adds.
 */
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <vector>

#include "p2p/crypto/sodium.h"
#include "p2p/noise/session.h"

namespace p2p::noise {
namespace {

constexpr size_t kMessageSize = 1 << 20;

// One 1 MiB message through our encrypting session and back out of the peer's, framing included.
void BM_SessionEncryptDecrypt(benchmark::State& state) {
  (void)crypto::InitSodium();
  std::array<uint8_t, CipherState::kKeySize> k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  // The keys are crossed, so each side opens with the key the other seals with.
  Session a{CipherState(k1), CipherState(k2)};
  Session b{CipherState(k2), CipherState(k1)};
  const std::vector<uint8_t> message(kMessageSize, 0x5a);
  std::vector<uint8_t> wire, plain;
  for (auto _ : state) {
    // Clearing keeps the capacity, so after the first iteration the buffers need not grow.
    wire.clear();
    plain.clear();
    if (!a.Encrypt(message, wire) || !b.Decrypt(wire, plain)) {
      state.SkipWithError("session failed");
      break;
    }
    benchmark::DoNotOptimize(plain.data());
  }
  // Counts the message once per iteration, though it is both sealed and opened.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageSize));
}
BENCHMARK(BM_SessionEncryptDecrypt);

// The ceiling: libsodium sealing and opening the same buffer in one call each, no framing.
void BM_BareChaChaPolyEncryptDecrypt(benchmark::State& state) {
  (void)crypto::InitSodium();
  std::array<uint8_t, crypto_aead_chacha20poly1305_ietf_KEYBYTES> key{};
  std::array<uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};
  const std::vector<uint8_t> message(kMessageSize, 0x5a);
  // The tag follows the ciphertext in the same buffer, so sealed is longer than the message by
  // ABYTES.
  std::vector<uint8_t> sealed(kMessageSize + crypto_aead_chacha20poly1305_ietf_ABYTES);
  std::vector<uint8_t> opened(kMessageSize);
  for (auto _ : state) {
    unsigned long long n = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &n, message.data(), message.size(),
                                              nullptr, 0, nullptr, nonce.data(), key.data());
    if (crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), &n, nullptr, sealed.data(),
                                                  sealed.size(), nullptr, 0, nonce.data(),
                                                  key.data()) != 0) {
      state.SkipWithError("libsodium failed");
      break;
    }
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageSize));
}
BENCHMARK(BM_BareChaChaPolyEncryptDecrypt);

}  // namespace
}  // namespace p2p::noise
