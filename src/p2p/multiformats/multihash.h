#pragma once

#include <cstdint>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"

namespace p2p::multiformats {

// The hash functions peer ids and certificate hashes are made with.
inline constexpr uint64_t kMultihashIdentity = 0x00;
inline constexpr uint64_t kMultihashSha2_256 = 0x12;
inline constexpr size_t kSha256Size = 32;

// A decoded multihash; digest borrows from the bytes it was decoded from.
struct MultihashView {
  uint64_t code = 0;
  norvex::ByteView digest;
};

// The multihash of a digest already computed (for identity, the data itself). Refuses other
// codes and a sha2-256 digest that is not 32 bytes.
norvex::Result<norvex::Bytes> EncodeMultihash(uint64_t code, norvex::ByteView digest);

// Hashes data with the given function and encodes the result.
norvex::Result<norvex::Bytes> SumMultihash(uint64_t code, norvex::ByteView data);

// Decodes bytes that must hold exactly one multihash of a supported code: the declared length
// must match the bytes that follow it, and a sha2-256 digest must be 32 bytes.
norvex::Result<MultihashView> DecodeMultihash(norvex::ByteView bytes);

}  // namespace p2p::multiformats
