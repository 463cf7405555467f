#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "p2p/multiformats/peer_id.h"

namespace p2p::kad {

inline constexpr size_t kKeyBits = 256;

// A point of the Kademlia key space: the SHA-256 of a key's bytes, or of a peer id's multihash
// bytes. Distances are XORs of such points, read as big-endian unsigned numbers.
using KadID = std::array<uint8_t, 32>;

KadID KadIDOf(std::span<const uint8_t> key);
KadID KadIDOf(const multiformats::PeerID& peer);

KadID Distance(const KadID& a, const KadID& b);

// Leading bits a and b share: 256 only for equal ids.
size_t CommonPrefixLen(const KadID& a, const KadID& b);

// Whether a is strictly closer to target than b.
bool Closer(const KadID& target, const KadID& a, const KadID& b);

}  // namespace p2p::kad
