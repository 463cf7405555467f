// Configuration updates, the profile texts and the interface's settings.

#include <algorithm>

#include "norvex/app/app.h"
#include "norvex/app/policy.h"
#include "norvex/base/text.h"
#include "norvex/identity/identity.h"
#include "platform/keystore/keystore.h"

namespace norvex::app {

// Holds configMu_ across validation, saving and publishing, so that two updates cannot interleave;
// updateConfigLocked expects it held.
Result<void> Bootstrap::UpdateConfig(config::Config next) {
  std::lock_guard lock(configMu_);
  return updateConfigLocked(std::move(next));
}

Result<void> Bootstrap::updateConfigLocked(config::Config next) {
  // Profile, data directory and paths come from the running configuration, so an update cannot
  // move an open profile.
  auto running = Config();
  next.Profile = running->Profile;
  next.DataDir = running->DataDir;
  next.Paths = running->Paths;
  auto policies = validatePolicies(next, /*checkOrder=*/true);
  if (!policies) return Fail(policies.error());
  // Nothing running has changed yet, so a failed validation or save leaves the old policies in
  // force.
  if (auto saved = config::Save(next); !saved) return saved;
  auto snapshot = std::make_shared<const config::Config>(std::move(next));
  publishConfig(snapshot);

  mailbox_->ConfigureFetchPolicy(policies->fetch.interval, policies->fetch.failureBackoff,
                                 policies->fetch.maxBackoff);
  // Uses the normalised policy, so " HOLD " in the configuration reaches the mailbox as "hold".
  const auto& p = policies->payload;
  mailbox_->ConfigureFilePayloadPolicy(p.Mode, p.MaxAutoBytes, p.MaxActiveBytes,
                                       p.MaxContactActiveBytes, p.MaxTransfers,
                                       p.MaxContactTransfers, p.MaxContacts);
  // Discovery and connectivity may be absent; the published snapshot then holds their new values.
  if (auto dht = DHT())
    dht->ConfigureRepublishMinInterval(snapshot->Network.DynamicRepublishMinInterval);
  if (auto connectivity = Connectivity()) {
    connectivity->ConfigureHolePunchPolicies(snapshot->Network);
  }
  return {};
}

Result<void> Bootstrap::UpdateLocalProfile(const Context& ctx, std::string_view displayName,
                                           std::string_view description, int64_t age,
                                           std::string_view deviceLabel) {
  (void)deviceLabel;  // the stored device keeps its label
  const std::string name(TrimSpace(displayName));
  const std::string about(TrimSpace(description));
  // Out-of-range ages are adjusted, not refused: -5 becomes 0 and 200 becomes 150.
  age = std::clamp<int64_t>(age, 0, 150);
  if (name.empty()) return Fail(NewError("display name is required"));

  std::lock_guard lock(configMu_);
  auto previous = Config();
  // Edits a copy, leaving the current snapshot unchanged for those who hold it.
  auto next = std::make_shared<config::Config>(*previous);
  next->Identity.DisplayName = name;
  next->Identity.Description = about;
  next->Identity.Age = age;
  if (auto saved = config::Save(*next); !saved) return saved;

  auto updated = [&]() -> Result<identity::LocalIdentity> {
    auto keystore = platform::keystore::Keystore::Open(ctx, previous->DataDir);
    if (!keystore) return Fail(keystore.error());
    return identity::UpdateProfile(ctx, *store_, *keystore, name, about, age);
  }();
  // The file already has the new texts, so the previous configuration is written back and the
  // identity's error returned.
  if (!updated) {
    (void)config::Save(*previous);
    return Fail(updated.error());
  }
  {
    // Configuration and identity change under one hold of mu_, so a reader holding it never sees a
    // mixed pair. It is taken inside configMu_; the reverse order elsewhere could deadlock.
    std::lock_guard refs(mu_);
    config_ = next;
    identity_ = *updated;
  }
  mailbox_->UpdateLocalIdentity(*updated);
  if (auto connectivity = Connectivity()) connectivity->UpdateLocalIdentity(*updated);
  if (auto dht = DHT()) dht->UpdateLocalIdentity(*updated);
  return {};
}

Result<std::string> Bootstrap::LoadUISetting(const Context& ctx, std::string_view key) {
  auto row = store_->QueryRow(ctx, "SELECT value FROM settings WHERE key = ?",
                              std::string(TrimSpace(key)));
  if (!row) {
    // An unknown key gives an empty string, which looks the same as a stored empty value.
    if (IsError(row.error(), sqlite::ErrNoRows)) return std::string();
    return Fail(row.error());
  }
  std::string value;
  if (auto scanned = row->Scan(value); !scanned) return Fail(scanned.error());
  return value;
}

Result<void> Bootstrap::SaveUISetting(const Context& ctx, std::string_view key,
                                      std::string_view value) {
  const std::string trimmed(TrimSpace(key));
  if (trimmed.empty()) return Fail(NewError("ui setting key is required"));
  // One statement inserts or overwrites, so saving a key twice keeps the later value. The key is
  // trimmed as in LoadUISetting, the value stored as given.
  auto done = store_->Exec(ctx,
                           "INSERT INTO settings (key, value) VALUES (?, ?) "
                           "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                           trimmed, std::string(value));
  if (!done) return Fail(done.error());
  return {};
}

}  // namespace norvex::app
