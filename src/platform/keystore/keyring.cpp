#include "platform/keystore/keyring.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/format.h"
#include "platform/keystore/keystore.h"

namespace platform::keystore {
namespace {

using norvex::Context;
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

const SecretSchema kSchema = {"org.norvex.StorageKey",
                              SECRET_SCHEMA_NONE,
                              {{"profile_id", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"data_dir", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// One bus or keyring call: a cancellable that libsecret's and GDBus's synchronous calls watch,
// cancelled as soon as the caller's context ends or the call's time limit passes. The limit is a
// child context, whose deadline the contexts' shared timer ends, so no thread waits beside the
// call.
class Call {
 public:
  Call(const Context& ctx, std::chrono::seconds limit)
      : ctx_(ctx),
        limit_(limit),
        scope_(ctx, limit),
        cancellable_(g_cancellable_new()),
        cancelOnDone_(scope_.Ctx().OnDone(
            [c = cancellable_.get()](const norvex::Error&) { g_cancellable_cancel(c); })) {}
  Call(const Call&) = delete;
  // Whether the call's own time limit ended it, the caller's context still running.
  bool TimedOut() const { return !ctx_.Err() && scope_.Ctx().Done(); }
  Call& operator=(const Call&) = delete;

  GCancellable* get() const { return cancellable_.get(); }

  // Why the call was cut short: the caller's context's error once that ended, else the time
  // limit; nothing while neither happened.
  std::optional<norvex::Error> Ended() const {
    if (auto err = ctx_.Err()) return err;
    if (scope_.Ctx().Done()) {
      return norvex::WrapError(
          norvex::Sprintf("the desktop keyring did not answer within %d seconds", limit_.count()),
          {ErrKeyringDidNotAnswer});
    }
    return std::nullopt;
  }

 private:
  struct Unref {
    void operator()(GCancellable* c) const { g_object_unref(c); }
  };

  const Context ctx_;
  const std::chrono::seconds limit_;
  norvex::CancelScope scope_;
  std::unique_ptr<GCancellable, Unref> cancellable_;
  // Declared last so that it goes first: no callback may touch the cancellable once it is freed.
  Context::Registration cancelOnDone_;
};

// The text of a failed call, and the GError freed.
norvex::Error callError(GError* err, const Call& call) {
  std::string text = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  if (auto ended = call.Ended()) return *ended;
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
                  const Call& call) {
  const int timeoutMs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout).count());
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
      G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, timeoutMs, call.get(), &err);
  if (err) g_error_free(err);
  return reply;
}

// True when the Secret Service runs on the bus or the bus can start it.
bool serviceAvailable(GDBusConnection* bus, const Call& call) {
  if (GVariant* reply =
          busCall(bus, "NameHasOwner", g_variant_new("(s)", kServiceName), "(b)", call)) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    if (owned) return true;
  }
  GVariant* reply = busCall(bus, "ListActivatableNames", nullptr, "(as)", call);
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

const char* attributeOf(ItemName kind) {
  return kind == ItemName::kProfileID ? "profile_id" : "data_dir";
}

}  // namespace

Result<std::unique_ptr<Keyring>> Keyring::Connect(const Context& ctx,
                                                  std::optional<norvex::Error>* silent) {
  if (silent) silent->reset();
  if (auto err = ctx.Err()) return Fail(*err);
  if (!sessionBusNamed()) return nullptr;
  Call call(ctx, kProbeTimeout);
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, call.get(), &err);
  if (!bus) {
    if (err) g_error_free(err);
    if (auto ended = ctx.Err()) return Fail(*ended);
    if (silent && call.TimedOut()) *silent = call.Ended();
    return nullptr;
  }
  // GLib ends the whole process when the shared session connection closes; a keyring that goes
  // away must only make the keyring calls fail.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  if (!serviceAvailable(bus, call)) {
    g_object_unref(bus);
    if (auto ended = ctx.Err()) return Fail(*ended);
    if (silent && call.TimedOut()) *silent = call.Ended();
    return nullptr;
  }
  return std::unique_ptr<Keyring>(new Keyring(bus));
}

Keyring::~Keyring() { g_object_unref(bus_); }

Result<std::optional<SecretBytes>> Keyring::Lookup(const Context& ctx, ItemName kind,
                                                   const std::string& name) {
  Call call(ctx, kCallTimeout);
  GError* err = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(&kSchema, call.get(), &err,
                                                          attributeOf(kind), name.c_str(), nullptr);
  if (err || !value) {
    if (value) secret_value_unref(value);
    if (err) return Fail(callError(err, call));
    // A call cut short (a prompt to unlock the keyring given up on, say) can come back empty
    // without an error; that is no answer, not a missing key.
    if (auto ended = call.Ended()) return Fail(*ended);
    return std::optional<SecretBytes>();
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

Result<void> Keyring::Store(const Context& ctx, ItemName kind, const std::string& name,
                            norvex::ByteView key) {
  Call call(ctx, kCallTimeout);
  const std::string label = kind == ItemName::kProfileID ? "Norvex storage key for profile " + name
                                                         : "Norvex storage key for " + name;
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(key.data()),
                                        static_cast<gssize>(key.size()), kContentType);
  GError* err = nullptr;
  const gboolean ok =
      secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                        call.get(), &err, attributeOf(kind), name.c_str(), nullptr);
  secret_value_unref(value);
  if (!ok) return Fail(callError(err, call));
  return {};
}

Result<void> Keyring::Clear(const Context& ctx, ItemName kind, const std::string& name) {
  Call call(ctx, kCallTimeout);
  GError* err = nullptr;
  secret_password_clear_sync(&kSchema, call.get(), &err, attributeOf(kind), name.c_str(), nullptr);
  if (err) return Fail(callError(err, call));
  return {};
}

}  // namespace platform::keystore
