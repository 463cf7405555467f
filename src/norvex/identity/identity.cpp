/*
 * Keeps one local identity and its device key pair in SQLite, with both private keys sealed under
 * a storage key held in the keystore. BootstrapProfile tries to load the stored identity, and only
 * when a row is missing does it obtain a storage key and create fresh key pairs. UpdateProfile
 * changes the descriptive fields alone, then reads everything back through the same load path.
 * Sealing and opening share the table and column names below, so both directions must use the same
 * pair for each key.
 */
#include "norvex/identity/identity.h"

#include <sodium.h>

#include <algorithm>
#include <optional>

#include "norvex/base/encoding.h"
#include "norvex/base/text.h"
#include "norvex/base/time.h"
#include "norvex/crypto/at_rest.h"
#include "norvex/identity/identity_internal.h"

namespace norvex::identity {
namespace {

using platform::keystore::Keystore;

// The fixed id = 1 makes this a single-row table for every statement here. The column order must
// match the Scan in load.
constexpr std::string_view kSelectIdentity =
    "SELECT display_name, description, age, fingerprint, identity_public_key, "
    "identity_private_key, created_at FROM local_identity WHERE id = 1";
// With several device rows, the one with the lowest id is used.
constexpr std::string_view kSelectDevice =
    "SELECT device_id, label, public_key, private_key, created_at FROM local_device ORDER BY id "
    "LIMIT 1";
constexpr std::string_view kInsertIdentity =
    "INSERT INTO local_identity (id, display_name, description, age, fingerprint, "
    "identity_public_key, identity_private_key, created_at) VALUES (1, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertDevice =
    "INSERT INTO local_device (device_id, label, public_key, private_key, created_at) VALUES (?, "
    "?, ?, ?, ?)";
constexpr std::string_view kUpdateProfile =
    "UPDATE local_identity SET display_name = ?, description = ?, age = ? WHERE id = 1";
constexpr std::string_view kIdentityExists = "SELECT 1 FROM local_identity WHERE id = 1";

// Where each private key is sealed; the names are bound into the sealing.
constexpr std::string_view kIdentityTable = "local_identity";
constexpr std::string_view kIdentityKeyColumn = "identity_private_key";
constexpr std::string_view kDeviceTable = "local_device";
constexpr std::string_view kDeviceKeyColumn = "private_key";

// Shared by the Ed25519 identity key and the X25519 device key, whose public halves are both 32
// bytes.
constexpr size_t kPublicKeySize = 32;
// libsodium's Ed25519 secret key is the 32-byte seed followed by the 32-byte public key, hence 64.
constexpr size_t kIdentityPrivateKeySize = 64;
constexpr size_t kDevicePrivateKeySize = 32;

// Out-of-range ages are pulled to the nearest bound instead of refused: -5 becomes 0 and 200
// becomes 150.
int64_t clampAge(int64_t age) { return std::clamp<int64_t>(age, 0, 150); }

// The device row as stored, its private key still sealed.
struct StoredDevice {
  // Its PrivateKey stays unset here; load fills it once the storage key has opened the sealed
  // bytes.
  Device device;
  Bytes sealedPrivateKey;
};

Result<StoredDevice> loadDevice(const Context& ctx, sqlite::Conn db) {
  auto row = db.QueryRow(ctx, kSelectDevice);
  if (!row) return Fail(row.error());
  StoredDevice stored;
  std::string createdAt;
  if (auto r = row->Scan(stored.device.ID, stored.device.Label, stored.device.PublicKey,
                         stored.sealedPrivateKey, createdAt);
      !r) {
    return Fail(r.error());
  }
  auto created = ParseRFC3339(createdAt);
  if (!created) return Fail(Errorf("parse device created_at: %w", created.error()));
  stored.device.CreatedAt = *created;
  return stored;
}

// The keys are handed unchanged to signing and key agreement, which need these exact lengths.
Result<void> checkLength(std::string_view what, size_t got, size_t want) {
  // A 31-byte device public key, for example, yields "stored device public key has 31 bytes; want
  // 32".
  if (got == want) return {};
  return Fail(Errorf("stored %s has %d bytes; want %d", what, got, want));
}

// Reads both rows before asking the keystore, so a profile with no identity row fails without
// touching the keyring. Returns an identity only if both private keys open and all four keys have
// the expected length.
Result<LocalIdentity> load(const Context& ctx, sqlite::Conn db, Keystore& keystore) {
  auto row = db.QueryRow(ctx, kSelectIdentity);
  // ErrNoRows must stay recognisable to IsError, since BootstrapProfile takes it as the sign to
  // create an identity.
  if (!row) return Fail(row.error());
  LocalIdentity id;
  Bytes sealedIdentityKey;
  std::string createdAt;
  if (auto r = row->Scan(id.DisplayName, id.Description, id.Age, id.Fingerprint,
                         id.IdentityPublicKey, sealedIdentityKey, createdAt);
      !r) {
    return Fail(r.error());
  }
  auto device = loadDevice(ctx, db);
  if (!device) return Fail(device.error());
  auto created = ParseRFC3339(createdAt);
  if (!created) return Fail(Errorf("parse identity created_at: %w", created.error()));
  id.CreatedAt = *created;
  id.Device = std::move(device->device);

  // The identity exists, so its storage key must too: without it the keys are lost, and making
  // a new key or identity would silently replace who this profile is.
  auto key = keystore.Find(ctx);
  // Two different failures: the outer result means the lookup itself failed, while an empty inner
  // value means the lookup worked and found no key.
  if (!key) return Fail(Errorf("read profile storage key: %w", key.error()));
  if (!*key) {
    return Fail(ErrStorageKeyNotFound);
  }
  auto identityKey =
      crypto::OpenAtRest(**key, sealedIdentityKey, kIdentityTable, kIdentityKeyColumn);
  if (!identityKey) return Fail(Errorf("open identity private key: %w", identityKey.error()));
  id.IdentityPrivateKey = std::move(*identityKey);
  auto deviceKey =
      crypto::OpenAtRest(**key, device->sealedPrivateKey, kDeviceTable, kDeviceKeyColumn);
  if (!deviceKey) return Fail(Errorf("open device private key: %w", deviceKey.error()));
  id.Device.PrivateKey = std::move(*deviceKey);

  // Runs after opening because the sizes apply to the plain private keys, not to their sealed
  // form. The first mismatch in list order is the one reported.
  for (auto r :
       {checkLength("identity public key", id.IdentityPublicKey.size(), kPublicKeySize),
        checkLength("identity private key", id.IdentityPrivateKey.size(), kIdentityPrivateKeySize),
        checkLength("device public key", id.Device.PublicKey.size(), kPublicKeySize),
        checkLength("device private key", id.Device.PrivateKey.size(), kDevicePrivateKeySize)}) {
    if (!r) return Fail(r.error());
  }
  return id;
}

// The storage key for an identity about to be created. A key without an identity (a database
// made anew) is used again; a missing key with an identity row in place is the error of load.
// A keyring that did not answer may hold the key of an identity that exists; without an
// identity, the new key goes where Create puts it.
Result<SecretBytes> storageKeyForCreate(const Context& ctx, sqlite::Conn db, Keystore& keystore) {
  auto key = keystore.Find(ctx);
  // An unanswered lookup is held back, not returned, until the identity query below shows whether
  // there is anything to lose.
  if (!key && !IsError(key.error(), platform::keystore::ErrKeyringDidNotAnswer)) {
    return Fail(Errorf("read profile storage key: %w", key.error()));
  }
  if (key && *key) return std::move(**key);
  auto exists = db.QueryRow(ctx, kIdentityExists);
  // A successful query means the row is there, so no new key may be made: it could not open the
  // keys already sealed. The caller gets the lookup error if there was one, otherwise the
  // not-found error.
  if (exists) {
    if (!key) return Fail(Errorf("read profile storage key: %w", key.error()));
    return Fail(ErrStorageKeyNotFound);
  }
  // Only ErrNoRows proves that no identity exists; after another database error, creating a key
  // would rest on a guess.
  if (!IsError(exists.error(), sqlite::ErrNoRows)) return Fail(exists.error());
  auto created = keystore.Create(ctx);
  if (!created) return Fail(Errorf("create profile storage key: %w", created.error()));
  return created;
}

// Generates and seals both key pairs before opening the transaction, so a failure in either step
// leaves the database untouched. The returned identity carries the private keys in plain form, as
// load would return them.
Result<LocalIdentity> create(const Context& ctx, sqlite::Conn db, ByteView storageKey,
                             std::string_view displayName, std::string_view description,
                             int64_t age, std::string_view deviceLabel, Clock& clock) {
  LocalIdentity id;
  // libsodium writes straight into these buffers, so they need their full size before the call.
  id.IdentityPublicKey.resize(crypto_sign_PUBLICKEYBYTES);
  id.IdentityPrivateKey.resize(crypto_sign_SECRETKEYBYTES);
  if (auto r = InitSodium(); !r) return Fail(Errorf("generate ed25519 identity: %w", r.error()));
  if (crypto_sign_keypair(id.IdentityPublicKey.data(), id.IdentityPrivateKey.data()) != 0) {
    return Fail(Errorf("generate ed25519 identity: %w", NewError("key generation failed")));
  }
  id.Device.PublicKey.resize(crypto_box_PUBLICKEYBYTES);
  id.Device.PrivateKey.resize(crypto_box_SECRETKEYBYTES);
  if (crypto_box_keypair(id.Device.PublicKey.data(), id.Device.PrivateKey.data()) != 0) {
    return Fail(Errorf("generate x25519 device key: %w", NewError("key generation failed")));
  }

  const Time now = clock.Now();
  id.CreatedAt = now;
  id.Device.CreatedAt = now;
  // Trimming comes before the empty checks, so a name of only spaces also becomes "anonymous".
  id.DisplayName = std::string(TrimSpace(displayName));
  id.Description = std::string(TrimSpace(description));
  id.Age = clampAge(age);
  id.Device.Label = std::string(TrimSpace(deviceLabel));
  if (id.DisplayName.empty()) id.DisplayName = "anonymous";
  if (id.Device.Label.empty()) id.Device.Label = "primary";
  // Both identifiers are derived from public keys, so they can be computed only after the key
  // pairs exist.
  id.Fingerprint = FingerprintFromPublicKey(id.IdentityPublicKey);
  id.Device.ID = deviceID(id.Device.PublicKey);

  auto sealedIdentityKey =
      crypto::SealAtRest(storageKey, id.IdentityPrivateKey, kIdentityTable, kIdentityKeyColumn);
  if (!sealedIdentityKey) {
    return Fail(Errorf("seal identity private key: %w", sealedIdentityKey.error()));
  }
  auto sealedDeviceKey =
      crypto::SealAtRest(storageKey, id.Device.PrivateKey, kDeviceTable, kDeviceKeyColumn);
  if (!sealedDeviceKey) return Fail(Errorf("seal device private key: %w", sealedDeviceKey.error()));

  // Both rows store this same text, which load parses back with ParseRFC3339.
  const std::string createdAt = now.FormatRFC3339Nano();
  // One transaction covers both inserts, so an identity is not committed without its device row,
  // which load requires.
  auto tx = db.Begin(ctx);
  if (!tx) return Fail(Errorf("begin tx: %w", tx.error()));
  if (auto r = tx->Exec(ctx, kInsertIdentity, id.DisplayName, id.Description, id.Age,
                        id.Fingerprint, id.IdentityPublicKey, *sealedIdentityKey, createdAt);
      !r) {
    (void)tx->Rollback();
    return Fail(Errorf("insert local identity: %w", r.error()));
  }
  if (auto r = tx->Exec(ctx, kInsertDevice, id.Device.ID, id.Device.Label, id.Device.PublicKey,
                        *sealedDeviceKey, createdAt);
      !r) {
    (void)tx->Rollback();
    return Fail(Errorf("insert local device: %w", r.error()));
  }
  if (auto r = tx->Commit(); !r) return Fail(Errorf("commit identity tx: %w", r.error()));
  return id;
}

}  // namespace

// Keeps the first 16 bytes of the SHA-256 digest, giving 32 hex characters.
std::string FingerprintFromPublicKey(ByteView publicKey) {
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, publicKey.data(), publicKey.size());
  return HexEncode(ByteView(digest, 16));
}

// Lets typed or pasted fingerprints compare equal despite case and outer spaces: " AB12 " becomes
// "ab12". Inner separators are kept.
std::string NormalizeFingerprint(std::string_view fingerprint) {
  return ToLower(TrimSpace(fingerprint));
}

// Sixteen Base32 characters at 5 bits each cover 80 bits, so the ID depends on just the first 10
// bytes of the key.
std::string deviceID(ByteView publicKey) {
  std::string id = Base32Encode(publicKey);
  if (id.size() > 16) id.resize(16);
  return id;
}

// The name, description, age and label arguments matter only on creation; an identity already
// stored is returned with its own values. The flag in the result is true when the identity was
// created by this call.
Result<Bootstrap> BootstrapProfile(const Context& ctx, sqlite::Conn db, Keystore& keystore,
                                   std::string_view displayName, std::string_view description,
                                   int64_t age, std::string_view deviceLabel, Clock& clock) {
  auto loaded = load(ctx, db, keystore);
  if (loaded) return Bootstrap{std::move(*loaded), false};
  // Any other load failure, such as a missing storage key, stops here so that an existing identity
  // is not replaced.
  if (!IsError(loaded.error(), sqlite::ErrNoRows)) return Fail(loaded.error());
  auto key = storageKeyForCreate(ctx, db, keystore);
  if (!key) return Fail(key.error());
  auto created = create(ctx, db, *key, displayName, description, age, deviceLabel, clock);
  if (!created) return Fail(created.error());
  return Bootstrap{std::move(*created), true};
}

Result<LocalIdentity> UpdateProfile(const Context& ctx, sqlite::Conn db, Keystore& keystore,
                                    std::string_view displayName, std::string_view description,
                                    int64_t age) {
  const std::string name(TrimSpace(displayName));
  const std::string desc(TrimSpace(description));
  age = clampAge(age);
  // Unlike create, which falls back to "anonymous", an update refuses a blank name and leaves the
  // row as it was.
  if (name.empty()) return Fail(NewError("display name is required"));
  auto result = db.Exec(ctx, kUpdateProfile, name, desc, age);
  if (!result) return Fail(Errorf("update local identity profile: %w", result.error()));
  // SQLite counts matched rows even if their values stay the same, so zero means there is no
  // identity row.
  if (result->RowsAffected == 0) return Fail(sqlite::ErrNoRows);
  // The UPDATE has already run by now, so an error from this reload does not mean the profile is
  // unchanged.
  return load(ctx, db, keystore);
}

}  // namespace norvex::identity
