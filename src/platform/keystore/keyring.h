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

// The desktop keyring through libsecret, with every call bounded in time. A call also gives up
// when its context ends, and then fails with the context's error.
class Keyring {
 public:
  // The keyring of the session, or null when there is no session bus, the bus does not answer
  // in time, or no Secret Service runs on it or can be started. Fails only when ctx ends first.
  static norvex::Result<std::unique_ptr<Keyring>> Connect(const norvex::Context& ctx);

  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;
  ~Keyring();

  // The key stored for the data directory, if any.
  norvex::Result<std::optional<norvex::SecretBytes>> Lookup(const norvex::Context& ctx,
                                                            const std::string& dataDir);
  // Stores key for the data directory in the default collection.
  norvex::Result<void> Store(const norvex::Context& ctx, const std::string& dataDir,
                             norvex::ByteView key);

 private:
  explicit Keyring(_GDBusConnection* bus) : bus_(bus) {}

  // Held so that the process's shared session connection, which libsecret uses, stays the one
  // set up by Connect.
  _GDBusConnection* bus_;
};

}  // namespace platform::keystore
