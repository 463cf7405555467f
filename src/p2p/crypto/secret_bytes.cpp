/*
 * Wipes memory with sodium_memzero, which compilers do not optimise away.
 */
#include "p2p/crypto/secret_bytes.h"

#include <sodium.h>

namespace p2p::crypto {

void WipeBytes(void* data, size_t size) { sodium_memzero(data, size); }

}  // namespace p2p::crypto
