#pragma once

#include <string_view>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"
#include "norvex/base/secret.h"

namespace norvex::crypto {

// Length of the profile storage key that protects secrets in the database.
inline constexpr size_t kStorageKeySize = 32;

// Seals a secret (a private key, a key seed) for storage in column of table under the profile
// storage key: XChaCha20-Poly1305 with a fresh random nonce, the table and column bound in as
// associated data, so a sealed value copied into another column no longer opens. The result is
// a version byte (1), the 24-byte nonce, then the ciphertext with its 16-byte tag.
Result<Bytes> SealAtRest(ByteView storageKey, ByteView plaintext, std::string_view table,
                         std::string_view column);

// Opens what SealAtRest sealed for the same table and column. A failed tag means the storage
// key is not the one the value was sealed under, or the stored bytes were changed.
Result<SecretBytes> OpenAtRest(ByteView storageKey, ByteView sealed, std::string_view table,
                               std::string_view column);

}  // namespace norvex::crypto
