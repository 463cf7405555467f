#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"
#include "norvex/base/secret.h"

namespace norvex::crypto {

// HKDF with HMAC-SHA256 (RFC 5869). An empty salt stands for 32 zero bytes, as the RFC says.
inline constexpr size_t kHKDFHashSize = 32;

// HMAC-SHA256 of data under key; the state holding key-derived pads is wiped.
std::array<uint8_t, kHKDFHashSize> HMACSHA256(ByteView key, ByteView data);

// The pseudorandom key of the extract step: HMAC-SHA256 keyed by salt over the secret.
SecretBytes HKDFExtract(ByteView salt, ByteView secret);

// length bytes of the expand step from a pseudorandom key. More than 255 blocks of output is
// refused with "hkdf: entropy limit reached".
Result<SecretBytes> HKDFExpand(ByteView prk, ByteView info, size_t length);

// Extract, then expand.
Result<SecretBytes> HKDF(ByteView secret, ByteView salt, ByteView info, size_t length);

}  // namespace norvex::crypto
