/*
 * Turns keys and peer ids into 256-bit points by SHA-256 and compares points by XOR, first byte
 * most significant.
 */
#include "p2p/kad/key.h"

#include <sodium.h>

#include <bit>

namespace p2p::kad {

KadID KadIDOf(std::span<const uint8_t> key) {
  KadID id;
  // SHA-256 needs no sodium_init: it has no CPU dispatch or random state.
  crypto_hash_sha256(id.data(), key.data(), key.size());
  return id;
}

KadID KadIDOf(const multiformats::PeerID& peer) { return KadIDOf(peer.ToBytes()); }

KadID Distance(const KadID& a, const KadID& b) {
  KadID d;
  for (size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
  return d;
}

size_t CommonPrefixLen(const KadID& a, const KadID& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    uint8_t x = a[i] ^ b[i];
    // With the first byte equal and the second differing by 0x10, this gives 1 * 8 + 3 = 11.
    if (x != 0) return i * 8 + static_cast<size_t>(std::countl_zero(x));
  }
  return kKeyBits;
}

bool Closer(const KadID& target, const KadID& a, const KadID& b) {
  for (size_t i = 0; i < target.size(); ++i) {
    uint8_t da = a[i] ^ target[i];
    uint8_t db = b[i] ^ target[i];
    // The first differing byte decides; with none, a and b are equal and neither is closer.
    if (da != db) return da < db;
  }
  return false;
}

}  // namespace p2p::kad
