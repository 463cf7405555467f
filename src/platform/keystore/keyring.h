#pragma once

#include <memory>
#include <optional>
#include <string>

#include "norvex/base/bytes.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/secret.h"

struct _GDBusConnection;

namespace platform::keystore {

// How a storage key's item is named in the keyring.
enum class ItemName {
  kProfileID,  // by the random id kept in the profile's data directory
  kDataDir,    // by the data directory's path, as items were named before profiles had ids
};

// The desktop keyring through libsecret, with every call bounded in time. A call also gives up
// when its context ends, and then fails with the context's error.
class Keyring {
 public:
  // The keyring of the session, or null when there is no session bus, the bus does not answer
  // in time, or no Secret Service runs on it or can be started. Fails only when ctx ends first.
  // When silent is given, it receives the "did not answer" error when the null came from a bus
  // or service that did not answer in time, and is left empty otherwise.
  static norvex::Result<std::unique_ptr<Keyring>> Connect(
      const norvex::Context& ctx, std::optional<norvex::Error>* silent = nullptr);

  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;
  ~Keyring();

  // The key stored under the name, if any.
  norvex::Result<std::optional<norvex::SecretBytes>> Lookup(const norvex::Context& ctx,
                                                            ItemName kind, const std::string& name);
  // Stores key under the name in the default collection.
  norvex::Result<void> Store(const norvex::Context& ctx, ItemName kind, const std::string& name,
                             norvex::ByteView key);
  // Removes the item of the name; none is no error.
  norvex::Result<void> Clear(const norvex::Context& ctx, ItemName kind, const std::string& name);

 private:
  explicit Keyring(_GDBusConnection* bus) : bus_(bus) {}

  // Held so that the process's shared session connection, which libsecret uses, stays the one
  // set up by Connect.
  _GDBusConnection* bus_;
};

}  // namespace platform::keystore
