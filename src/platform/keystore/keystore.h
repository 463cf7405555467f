#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "norvex/base/bytes.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/secret.h"

namespace platform::keystore {

class Keyring;

// The desktop keyring did not answer within its time limit; the error's text says which limit.
// Compare with IsError. A keyring that did not answer is never taken for a missing key.
inline const norvex::Error ErrKeyringDidNotAnswer =
    norvex::NewError("desktop keyring did not answer");

// Length of a profile storage key.
inline constexpr size_t kKeySize = 32;

// Where the profile storage key lives: the key that protects the profile's private keys in the
// database. It is kept in the desktop keyring (the Secret Service) when the session has one, and
// otherwise in the file storage.key in the data directory, readable only by the user. The file is
// the weaker store: anyone who can read the user's files can read it.
//
// A keyring item is named by the profile's id, kept in the file profile.id in the data
// directory, so the key follows the directory when it is moved, renamed or restored elsewhere.
// The file holds 32 lower-case hex digits (16 random bytes) and a newline, mode 0600; it is
// written, whole or not at all, when a key goes into the keyring, and its presence says that the
// key is there. Items of profiles from before ids were named by the data directory's absolute
// path: such an item is found by the path once, stored again under a new id, and removed only
// after the new item and the id file are both in place.
//
// Talking to the keyring never holds up start-up for long: a session bus that is missing or
// does not answer within a few seconds counts as no keyring. But a keyring that does not answer
// is never taken for a missing key: when it stays silent and there is no key file, Find fails
// with ErrKeyringDidNotAnswer, as does any keyring call that runs out of time. Create still puts
// a new key in the file then, unless the id file says the profile's key is in the keyring. Open,
// Find and Create fail with the context's error once it has ended, and a keyring call in progress
// gives up as soon as it ends; an ended context never sends the key to the file instead. Key bytes
// are never logged, printed or put into an error.
class Keystore {
 public:
  // Chooses the backend for dataDir, the profile's data directory.
  static norvex::Result<Keystore> Open(const norvex::Context& ctx, const std::string& dataDir);

  Keystore(Keystore&&) noexcept;
  Keystore& operator=(Keystore&&) noexcept;
  ~Keystore();

  // The existing key: from the keyring first, then the file; nothing when neither holds one. A
  // keyring that fails to answer, or a key file open to other users or of the wrong length, is
  // an error, so that a key that exists is never taken for a missing one.
  norvex::Result<std::optional<norvex::SecretBytes>> Find(const norvex::Context& ctx);

  // Makes a new random key and stores it: in the keyring when there is one (falling back to the
  // file when the keyring refuses it), else in the file. Fails when a key exists already;
  // an existing key is never replaced.
  norvex::Result<norvex::SecretBytes> Create(const norvex::Context& ctx);

  // Where the key is: "secret-service" or "file". Until Find or Create has found or stored one,
  // where a new key would go.
  std::string_view Backend() const;
  // True for the file backend, for a warning at start-up that the weaker store is in use.
  bool Weak() const { return !inKeyring_; }

  // The key file's path, used whenever the key is in the file.
  const std::string& KeyFile() const { return keyFile_; }
  // The profile id file's path.
  const std::string& IDFile() const { return idFile_; }

 private:
  Keystore(std::string dataDir, std::unique_ptr<Keyring> keyring,
           std::optional<norvex::Error> keyringSilent);

  // Find; creating lets a silent keyring count as none for a profile without an id file.
  norvex::Result<std::optional<norvex::SecretBytes>> find(const norvex::Context& ctx,
                                                          bool creating);
  // Stores key under a new profile id and writes the id file; on success the new id.
  norvex::Result<std::string> storeUnderNewID(const norvex::Context& ctx, norvex::ByteView key);

  std::string dataDir_;
  std::string keyFile_;
  std::string idFile_;
  std::unique_ptr<Keyring> keyring_;  // null when the session has no keyring
  // Why there is no keyring, when the bus or the service did not answer in time.
  std::optional<norvex::Error> keyringSilent_;
  bool inKeyring_ = false;
};

}  // namespace platform::keystore
