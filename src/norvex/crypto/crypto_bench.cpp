/*
 * Measures how fast direct messages are sealed and opened, beside the bare libsodium calls
 * underneath, so that the gap shows what the envelope itself costs. Smaller benchmarks time the
 * base64url coding, the signed text and SHA-256 on their own. The message benchmarks share one
 * pair of peers and build their bodies before the timed loop. Their rates count body bytes, not
 * the longer sealed or signed lengths, so results for the same body size can be compared directly.
 */
#include <benchmark/benchmark.h>
#include <gnutls/crypto.h>
#include <sodium.h>

#include "norvex/base/encoding.h"
#include "norvex/base/json.h"
#include "norvex/crypto/direct_messages.h"
#include "norvex/crypto/direct_messages_internal.h"
#include "norvex/crypto/sha256.h"
#include "norvex/crypto/test_peers.h"

namespace norvex::crypto {
namespace {

using testing::RandomTestPeer;
using testing::TestPeer;

// Alice sends and bob receives throughout. A benchmark takes the local side of the peer that acts,
// which holds the private keys, and the contact side of the other.
struct Pair {
  TestPeer alice = RandomTestPeer("alice");
  TestPeer bob = RandomTestPeer("bob");
};
// The peers are made on the first call and kept, so later benchmarks in the same run work with the
// same keys.
const Pair& pair() {
  static const Pair p;
  return p;
}

Bytes body(int64_t size) { return Bytes(static_cast<size_t>(size), 0x5a); }

// The length of the signed JSON of an envelope with this body, so that the bare signature is
// taken over as many bytes as the envelope's.
size_t signedSize(const Bytes& plaintext) {
  // Measuring a real envelope instead of computing a length lets the result follow changes to the
  // signed fields.
  auto e = SealDirect(pair().alice.local, pair().bob.contact, plaintext).value();
  return CanonicalJSON(signedFields(e)).value().size();
}

// Times the whole of SealDirect, including whatever it allocates for the envelope it returns.
void BM_Seal(benchmark::State& state) {
  const Bytes plaintext = body(state.range(0));
  for (auto _ : state) {
    auto e = SealDirect(pair().alice.local, pair().bob.contact, plaintext);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The envelope is sealed once, outside the loop, so that opening alone is timed.
void BM_Open(benchmark::State& state) {
  const Bytes plaintext = body(state.range(0));
  const auto e = SealDirect(pair().alice.local, pair().bob.contact, plaintext).value();
  for (auto _ : state) {
    auto opened = OpenDirect(pair().bob.local, pair().alice.contact, e);
    // Without this a failing open would be timed as if it had done the full work.
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The libsodium calls sealing is made of: nonce, X25519, HKDF's two HMACs, encryption, and a
// signature over a message as long as the envelope's signed JSON.
bool deriveBare(const uint8_t* priv, const uint8_t* pub, uint8_t key[32]) {
  uint8_t shared[32], prk[32];
  // libsodium reports failure when the shared secret comes out as all zeros, which happens for
  // public keys of small order.
  if (crypto_scalarmult(shared, priv, pub) != 0) return false;
  static const char kSalt[] = "quorin-mesh-tidal-k7w";
  crypto_auth_hmacsha256_state h;
  // The extract step of HKDF: the salt is the HMAC key and the shared secret the message. The size
  // minus one leaves out the string's terminating zero.
  crypto_auth_hmacsha256_init(&h, reinterpret_cast<const uint8_t*>(kSalt), sizeof kSalt - 1);
  crypto_auth_hmacsha256_update(&h, shared, 32);
  crypto_auth_hmacsha256_final(&h, prk);
  // For timing, the length matters and not the content: 13 + 32 + 1 + 32 = 78 bytes.
  const std::string info =
      "norvex-dm-v1:0123456789abcdef0123456789abcdef:0123456789abcdef0123456789abcdef";
  // The expand step of HKDF ends its input with a block counter. One HMAC-SHA256 output is 32
  // bytes, the full key length, so block 1 is enough.
  const uint8_t one = 1;
  crypto_auth_hmacsha256_init(&h, prk, 32);
  crypto_auth_hmacsha256_update(&h, reinterpret_cast<const uint8_t*>(info.data()), info.size());
  crypto_auth_hmacsha256_update(&h, &one, 1);
  crypto_auth_hmacsha256_final(&h, key);
  return true;
}

// Repeats the cryptographic steps of sealing with no JSON or base64url in the loop. The difference
// from BM_Seal at the same size is the cost of the envelope.
void BM_BareSeal(benchmark::State& state) {
  const Pair& p = pair();
  const Bytes plaintext = body(state.range(0));
  // Calls SealDirect inside signedSize, so it has to stay outside the loop.
  const Bytes message(signedSize(plaintext), 'a');
  // Associated data is not encrypted but still runs through Poly1305, so its length adds to the
  // time.
  const Bytes ad(300, 'b');
  // The extra 16 bytes take the tag: a body of 1024 bytes needs 1040.
  Bytes out(plaintext.size() + 16);
  uint8_t nonce[24], key[32], sig[64];
  for (auto _ : state) {
    randombytes_buf(nonce, sizeof nonce);
    if (!deriveBare(p.alice.local.Device.PrivateKey.data(), p.bob.contact.DevicePublicKey.data(),
                    key))
      state.SkipWithError("x25519 failed");
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), nullptr, plaintext.data(),
                                               plaintext.size(), ad.data(), ad.size(), nullptr,
                                               nonce, key);
    crypto_sign_detached(sig, nullptr, message.data(), message.size(),
                         p.alice.local.IdentityPrivateKey.data());
    benchmark::DoNotOptimize(sig);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Prepares one ciphertext and signature as alice, then times bob's side: verify the signature,
// derive the key, decrypt. Every step checks its result, so inputs that do not match end the run
// with an error instead of giving a rate.
void BM_BareOpen(benchmark::State& state) {
  const Pair& p = pair();
  const Bytes plaintext = body(state.range(0));
  Bytes message(signedSize(plaintext), 'a');
  const Bytes ad(300, 'b');
  uint8_t nonce[24], key[32], sig[64];
  randombytes_buf(nonce, sizeof nonce);
  if (!deriveBare(p.alice.local.Device.PrivateKey.data(), p.bob.contact.DevicePublicKey.data(),
                  key))
    state.SkipWithError("x25519 failed");
  Bytes sealed(plaintext.size() + 16), out(plaintext.size());
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plaintext.data(),
                                             plaintext.size(), ad.data(), ad.size(), nullptr, nonce,
                                             key);
  crypto_sign_detached(sig, nullptr, message.data(), message.size(),
                       p.alice.local.IdentityPrivateKey.data());
  for (auto _ : state) {
    if (crypto_sign_verify_detached(sig, message.data(), message.size(),
                                    p.alice.local.IdentityPublicKey.data()) != 0) {
      state.SkipWithError("verify failed");
    }
    // X25519 gives the same secret from either side's private key and the other's public key, so
    // this arrives at the key used for the encryption above.
    if (!deriveBare(p.bob.local.Device.PrivateKey.data(), p.alice.contact.DevicePublicKey.data(),
                    key))
      state.SkipWithError("x25519 failed");
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, sealed.data(),
                                                   sealed.size(), ad.data(), ad.size(), nonce,
                                                   key) != 0) {
      state.SkipWithError("decrypt failed");
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The parts of the envelope's own cost that grow with the body.
void BM_Base64Encode(benchmark::State& state) {
  // The 16 bytes stand for the tag, so a body of 1024 is encoded as 1040 bytes while the rate
  // still counts 1024.
  const Bytes sealed = body(state.range(0) + 16);
  for (auto _ : state) benchmark::DoNotOptimize(Base64URLEncode(sealed));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The text is encoded once beforehand, so the loop holds nothing but decoding.
void BM_Base64Decode(benchmark::State& state) {
  const std::string text = Base64URLEncode(body(state.range(0) + 16));
  for (auto _ : state) benchmark::DoNotOptimize(Base64URLDecode(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Sealing and the canonical JSON of the associated data are done beforehand, which leaves
// signedText alone in the loop.
void BM_SignedText(benchmark::State& state) {
  const auto e = SealDirect(pair().alice.local, pair().bob.contact, body(state.range(0))).value();
  const std::string ad = CanonicalJSON(associatedData(e)).value();
  // Declared outside the loop so that its buffer can be reused from one iteration to the next.
  std::string text;
  for (auto _ : state) {
    signedText(text, ad, e.Ciphertext);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The file digest over 64 MiB in memory, beside GnuTLS's one-shot call and libsodium's: what the
// file transfer's rate is held against.
constexpr size_t kDigestBlock = 64 << 20;
// The digest object is made anew for each pass, so every pass hashes the block from the initial
// state and setup counts towards the time.
void BM_FileDigest64MiB(benchmark::State& state) {
  const Bytes block(kDigestBlock, 0x5a);
  for (auto _ : state) {
    Sha256 digest;
    digest.Update(block);
    benchmark::DoNotOptimize(digest.Digest());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kDigestBlock));
}
// Hashes a block of the same length and content as the other two digest benchmarks, so the three
// rates compare directly.
void BM_GnutlsHashFast64MiB(benchmark::State& state) {
  const Bytes block(kDigestBlock, 0x5a);
  uint8_t out[32];
  for (auto _ : state) {
    gnutls_hash_fast(GNUTLS_DIG_SHA256, block.data(), block.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kDigestBlock));
}
void BM_SodiumSha256_64MiB(benchmark::State& state) {
  const Bytes block(kDigestBlock, 0x5a);
  uint8_t out[crypto_hash_sha256_BYTES];
  for (auto _ : state) {
    crypto_hash_sha256(out, block.data(), block.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kDigestBlock));
}
// The three digest benchmarks have a fixed block size and read no range, so they are registered
// without arguments.
BENCHMARK(BM_FileDigest64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GnutlsHashFast64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SodiumSha256_64MiB)->Unit(benchmark::kMillisecond);

// At 1 KiB the fixed cost of key agreement and signing weighs most, at 1 MiB the work per byte.
// The value arrives as state.range(0), so a benchmark that reads it must be registered with an
// argument.
void sizes(benchmark::internal::Benchmark* b) { b->Arg(1024)->Arg(1 << 20); }

BENCHMARK(BM_Seal)->Apply(sizes);
BENCHMARK(BM_BareSeal)->Apply(sizes);
BENCHMARK(BM_Open)->Apply(sizes);
BENCHMARK(BM_BareOpen)->Apply(sizes);
BENCHMARK(BM_Base64Encode)->Apply(sizes);
BENCHMARK(BM_Base64Decode)->Apply(sizes);
BENCHMARK(BM_SignedText)->Apply(sizes);

}  // namespace
}  // namespace norvex::crypto
