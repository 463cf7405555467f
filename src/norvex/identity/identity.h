#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "norvex/base/bytes.h"
#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/identity/local_identity.h"
#include "norvex/storage/sqlite/conn.h"
#include "platform/keystore/keystore.h"

namespace norvex::identity {

// The identity is stored but its storage key is in neither the keyring nor the key file; start-up
// cannot go on without it. Compare with IsError.
inline const Error ErrStorageKeyNotFound =
    NewError("profile storage key not found: the keys of this profile cannot be opened");

// The identity BootstrapProfile returns, and whether this call created it.
struct Bootstrap {
  LocalIdentity Identity;
  bool Created = false;
};

// Loads the profile's identity, or creates it with its device on the first start. The private
// keys are sealed under the profile storage key of keystore: an existing identity needs its key
// (a missing one is an error, never a reason to start over), and a new identity uses the key
// found or else a new one. A new identity and its device are dated by the clock.
Result<Bootstrap> BootstrapProfile(const Context& ctx, sqlite::Conn db,
                                   platform::keystore::Keystore& keystore,
                                   std::string_view displayName, std::string_view description,
                                   int64_t age, std::string_view deviceLabel,
                                   Clock& clock = SystemClock());

// Changes the profile texts of the stored identity and returns it as stored.
Result<LocalIdentity> UpdateProfile(const Context& ctx, sqlite::Conn db,
                                    platform::keystore::Keystore& keystore,
                                    std::string_view displayName, std::string_view description,
                                    int64_t age);

// The name of an identity public key: the first 16 bytes of its SHA-256 in lower-case hex.
std::string FingerprintFromPublicKey(ByteView publicKey);
// A fingerprint in the form every package compares, stores and keys by: trimmed and lower-cased.
std::string NormalizeFingerprint(std::string_view fingerprint);

}  // namespace norvex::identity
