#pragma once

#include <cstdint>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"
#include "norvex/base/secret.h"

namespace norvex::channels {

// Channel password verifiers: Argon2id, one pass over 16 MiB with two lanes.
inline constexpr uint32_t kPasswordTimeCost = 1;
inline constexpr uint32_t kPasswordMemoryKiB = 16384;
inline constexpr uint32_t kPasswordLanes = 2;
inline constexpr size_t kPasswordSaltSize = 16;
inline constexpr size_t kPasswordVerifierSize = 32;

// One Argon2id (version 1.3) run through libargon2's full interface, which also takes a secret
// and associated data; verifiers use neither.
struct argon2idInput {
  uint32_t TimeCost = kPasswordTimeCost;
  uint32_t MemoryKiB = kPasswordMemoryKiB;
  uint32_t Lanes = kPasswordLanes;
  ByteView Password;
  ByteView Salt;
  ByteView Secret;
  ByteView AssociatedData;
  size_t OutLen = kPasswordVerifierSize;
};
Result<SecretBytes> argon2idDerive(const argon2idInput& in);

// The verifier bytes of password under salt, outLen bytes long.
Result<SecretBytes> deriveChannelPasswordKey(ByteView password, ByteView salt, size_t outLen);

// Equal length and equal bytes, every byte compared whatever the earlier ones gave.
bool constantTimeEqual(ByteView a, ByteView b);

}  // namespace norvex::channels
