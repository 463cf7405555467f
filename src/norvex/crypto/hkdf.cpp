/*
 * Derives key bytes in two steps, both built on HMAC-SHA256. Extract condenses the secret into one
 * 32-byte key, and expand chains HMACs under that key until the requested length is filled. The
 * combined call feeds the first into the second, so the length check in expand is its one source
 * of errors here.
 */
#include "norvex/crypto/hkdf.h"

#include <sodium.h>

#include <algorithm>
#include <cstdint>

namespace norvex::crypto {
namespace {

constexpr size_t kMaxBlocks = 255;

// Wipes the HMAC state, which holds key-derived pads, however the function is left.
struct HMACState {
  crypto_auth_hmacsha256_state state;
  ~HMACState() { sodium_memzero(&state, sizeof state); }
};

}  // namespace

std::array<uint8_t, kHKDFHashSize> HMACSHA256(ByteView key, ByteView data) {
  std::array<uint8_t, kHKDFHashSize> mac;
  HMACState h;
  // libsodium wants a key pointer even for an empty key.
  static const uint8_t kNoKey = 0;
  crypto_auth_hmacsha256_init(&h.state, key.empty() ? &kNoKey : key.data(), key.size());
  crypto_auth_hmacsha256_update(&h.state, data.data(), data.size());
  crypto_auth_hmacsha256_final(&h.state, mac.data());
  return mac;
}

SecretBytes HKDFExtract(ByteView salt, ByteView secret) {
  auto mac = HMACSHA256(salt, secret);
  SecretBytes prk(mac.begin(), mac.end());
  // The plain array does not clear itself, so this second copy of the key is wiped by hand.
  sodium_memzero(mac.data(), mac.size());
  return prk;
}

Result<SecretBytes> HKDFExpand(ByteView prk, ByteView info, size_t length) {
  if (length > kMaxBlocks * kHKDFHashSize) return Fail(NewError("hkdf: entropy limit reached"));
  SecretBytes out(length);
  SecretBytes block(kHKDFHashSize);
  size_t done = 0;
  // At the limit of 8160 bytes the last block uses counter 255; the increment then wraps to 0, but
  // done equals length and the loop ends.
  for (uint8_t counter = 1; done < length; ++counter) {
    HMACState h;
    crypto_auth_hmacsha256_init(&h.state, prk.data(), prk.size());
    if (counter > 1) crypto_auth_hmacsha256_update(&h.state, block.data(), block.size());
    crypto_auth_hmacsha256_update(&h.state, info.data(), info.size());
    crypto_auth_hmacsha256_update(&h.state, &counter, 1);
    crypto_auth_hmacsha256_final(&h.state, block.data());
    // The last block may be cut: length 42 takes 32 bytes, then 10.
    const size_t n = std::min(kHKDFHashSize, length - done);
    std::copy_n(block.begin(), n, out.begin() + static_cast<ptrdiff_t>(done));
    done += n;
  }
  return out;
}

Result<SecretBytes> HKDF(ByteView secret, ByteView salt, ByteView info, size_t length) {
  return HKDFExpand(HKDFExtract(salt, secret), info, length);
}

}  // namespace norvex::crypto
