#pragma once

// The block functions behind Sha256, for the tests that hold them against each other.

#include <cstddef>
#include <cstdint>

namespace norvex::crypto::sha256_detail {

// Hashes blocks whole 64-byte blocks from data into state.
void compressPortable(uint32_t state[8], const uint8_t* data, size_t blocks);
// The same with the SHA instructions; only where acceleratedAvailable() says so.
void compressAccelerated(uint32_t state[8], const uint8_t* data, size_t blocks);
bool acceleratedAvailable();

}  // namespace norvex::crypto::sha256_detail
