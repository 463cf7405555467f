#include "platform/keystore/keyring.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/keystore/keystore.h"

namespace platform::keystore {
namespace {

using norvex::Errorf;
using norvex::Fail;
using norvex::NewError;
using norvex::Result;
using norvex::SecretBytes;

// Finding the bus and the service involves no person, so it must be quick.
constexpr std::chrono::seconds kProbeTimeout{3};
// A locked keyring asks the user for its password; leave time for an answer.
constexpr std::chrono::seconds kCallTimeout{60};

constexpr const char* kServiceName = "org.freedesktop.secrets";
constexpr const char* kContentType = "application/octet-stream";

const SecretSchema kSchema = {
    "org.norvex.StorageKey",
    SECRET_SCHEMA_NONE,
    {{"data_dir", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

// A cancellable that cancels itself when its time is up: libsecret's and GDBus's synchronous
// calls give up when it fires, so no call can outlast it.
class Deadline {
 public:
  explicit Deadline(std::chrono::seconds limit)
      : cancellable_(g_cancellable_new()), watcher_([this, limit] { watch(limit); }) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
  }

  GCancellable* get() const { return cancellable_; }
  bool Expired() const { return g_cancellable_is_cancelled(cancellable_); }

 private:
  void watch(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
  }

  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watcher_;
};

// The text of a failed call, and the GError freed.
norvex::Error callError(GError* err, const Deadline& deadline) {
  std::string text = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  if (deadline.Expired()) {
    return Errorf("the desktop keyring did not answer within %d seconds", kCallTimeout.count());
  }
  return NewError(text);
}

// GLib would otherwise launch a bus of its own (through dbus-launch) when the session names
// none; a process without a session bus has no keyring to offer.
bool sessionBusNamed() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  const std::string bus = std::string(runtime) + "/bus";
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Calls a method of the bus itself; null on any failure.
GVariant* busCall(GDBusConnection* bus, const char* method, GVariant* args, const char* type,
                  const Deadline& deadline) {
  const int timeoutMs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout).count());
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
      G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, timeoutMs, deadline.get(), &err);
  if (err) g_error_free(err);
  return reply;
}

// True when the Secret Service runs on the bus or the bus can start it.
bool serviceAvailable(GDBusConnection* bus, const Deadline& deadline) {
  if (GVariant* reply =
          busCall(bus, "NameHasOwner", g_variant_new("(s)", kServiceName), "(b)", deadline)) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    if (owned) return true;
  }
  GVariant* reply = busCall(bus, "ListActivatableNames", nullptr, "(as)", deadline);
  if (!reply) return false;
  bool found = false;
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  const gchar* name = nullptr;
  while (g_variant_iter_loop(names, "&s", &name)) {
    if (std::strcmp(name, kServiceName) == 0) found = true;
  }
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

}  // namespace

std::unique_ptr<Keyring> Keyring::Connect() {
  if (!sessionBusNamed()) return nullptr;
  Deadline deadline(kProbeTimeout);
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.get(), &err);
  if (!bus) {
    if (err) g_error_free(err);
    return nullptr;
  }
  // GLib ends the whole process when the shared session connection closes; a keyring that goes
  // away must only make the keyring calls fail.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  if (!serviceAvailable(bus, deadline)) {
    g_object_unref(bus);
    return nullptr;
  }
  return std::unique_ptr<Keyring>(new Keyring(bus));
}

Keyring::~Keyring() { g_object_unref(bus_); }

Result<std::optional<SecretBytes>> Keyring::Lookup(const std::string& dataDir) {
  Deadline deadline(kCallTimeout);
  GError* err = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(&kSchema, deadline.get(), &err,
                                                          "data_dir", dataDir.c_str(), nullptr);
  if (err || !value) {
    if (value) secret_value_unref(value);
    if (!err) return std::optional<SecretBytes>();
    return Fail(callError(err, deadline));
  }
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  if (length != kKeySize) {
    secret_value_unref(value);
    return Fail(
        Errorf("the desktop keyring holds a storage key of %d bytes; want %d", length, kKeySize));
  }
  SecretBytes key(data, data + length);
  secret_value_unref(value);
  return std::optional<SecretBytes>(std::move(key));
}

Result<void> Keyring::Store(const std::string& dataDir, norvex::ByteView key) {
  Deadline deadline(kCallTimeout);
  const std::string label = "Norvex storage key for " + dataDir;
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(key.data()),
                                        static_cast<gssize>(key.size()), kContentType);
  GError* err = nullptr;
  const gboolean ok =
      secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                        deadline.get(), &err, "data_dir", dataDir.c_str(), nullptr);
  secret_value_unref(value);
  if (!ok) return Fail(callError(err, deadline));
  return {};
}

}  // namespace platform::keystore
