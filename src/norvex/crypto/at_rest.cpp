/*
 * Encrypts and authenticates small secrets so that a stored value opens only under the key, table
 * and column it was sealed with. Both directions first run checkKey, then rebuild the same
 * associated data from the two names. Those names are not part of the result, so the caller must
 * supply them again to open it.
 */
#include "norvex/crypto/at_rest.h"

#include <sodium.h>

#include <string>

#include "norvex/base/random.h"

namespace norvex::crypto {
namespace {

// Written as the first byte and required on opening, so changing it makes OpenAtRest refuse values
// already stored.
constexpr uint8_t kVersion = 1;
constexpr size_t kAtRestNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr size_t kHeaderSize = 1 + kAtRestNonceSize;

// The libsodium calls take the key as a bare pointer without a length, so the two sizes must
// agree.
static_assert(kStorageKeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

// The label keeps these values apart from anything else ever sealed under the same key; the
// zero bytes keep "ab"+"c" apart from "a"+"bc".
std::string associatedData(std::string_view table, std::string_view column) {
  std::string ad = "norvex-at-rest-v1";
  // A zero byte goes in by push_back, since appending it as a C string would add nothing.
  ad.push_back('\0');
  ad.append(table);
  ad.push_back('\0');
  ad.append(column);
  return ad;
}

Result<void> checkKey(ByteView storageKey) {
  if (storageKey.size() != kStorageKeySize) {
    return Fail(Errorf("storage key must be %d bytes, got %d", kStorageKeySize, storageKey.size()));
  }
  return InitSodium();
}

}  // namespace

Result<Bytes> SealAtRest(ByteView storageKey, ByteView plaintext, std::string_view table,
                         std::string_view column) {
  if (auto r = checkKey(storageKey); !r) return Fail(r.error());
  const std::string ad = associatedData(table, column);
  // An 8-byte secret takes 25 + 8 + 16 = 49 bytes.
  Bytes out(kHeaderSize + plaintext.size() + kTagSize);
  out[0] = kVersion;
  // The nonce must be in place before the encryption, which reads it from this buffer.
  FillRandom(std::span<uint8_t>(out.data() + 1, kAtRestNonceSize));
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kHeaderSize, &written, plaintext.data(),
                                             plaintext.size(),
                                             reinterpret_cast<const uint8_t*>(ad.data()), ad.size(),
                                             nullptr, out.data() + 1, storageKey.data());
  out.resize(kHeaderSize + written);
  return out;
}

Result<SecretBytes> OpenAtRest(ByteView storageKey, ByteView sealed, std::string_view table,
                               std::string_view column) {
  if (auto r = checkKey(storageKey); !r) return Fail(r.error());
  if (sealed.empty()) return Fail(NewError("sealed value is empty"));
  // Tested before the length, whose minimum belongs to this version's layout.
  if (sealed[0] != kVersion) {
    return Fail(Errorf("sealed value has unknown version %d", int(sealed[0])));
  }
  // Keeps the subtraction below from wrapping around. The minimum is 41 bytes, which opens to an
  // empty secret.
  if (sealed.size() < kHeaderSize + kTagSize) {
    return Fail(Errorf("sealed value is too short: %d bytes", sealed.size()));
  }
  const std::string ad = associatedData(table, column);
  SecretBytes plain(sealed.size() - kHeaderSize - kTagSize);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          plain.data(), &written, nullptr, sealed.data() + kHeaderSize, sealed.size() - kHeaderSize,
          reinterpret_cast<const uint8_t*>(ad.data()), ad.size(), sealed.data() + 1,
          storageKey.data()) != 0) {
    return Fail(NewError("wrong storage key, or the sealed value was altered"));
  }
  plain.resize(written);
  return plain;
}

}  // namespace norvex::crypto
