#include "dovavarod/bridge/app_core.h"

#include "dovavarod/bridge/backend.h"
#include "norvex/channels/service.h"
#include "norvex/contacts/contacts.h"
#include "norvex/discovery/dht/service.h"
#include "norvex/files/service.h"
#include "norvex/identity/identity.h"
#include "platform/keystore/keystore.h"

namespace dovavarod::bridge {

using norvex::Context;
using norvex::Fail;
using norvex::Result;

AppCore::AppCore(std::unique_ptr<norvex::app::Bootstrap> boot, norvex::SecretBytes storageKey)
    : boot_(std::move(boot)), storageKey_(std::move(storageKey)) {}

std::shared_ptr<const norvex::config::Config> AppCore::Config() const { return boot_->Config(); }
norvex::identity::LocalIdentity AppCore::Identity() const { return boot_->Identity(); }
Result<void> AppCore::StartDHT(const Context& ctx) { return boot_->StartDHT(ctx); }
Result<void> AppCore::StartConnectivity() { return boot_->StartConnectivity(); }
Result<void> AppCore::StartMDNS(const Context& ctx) { return boot_->StartMDNS(ctx); }
Result<void> AppCore::RestartNetwork(const Context& ctx) { return boot_->RestartNetwork(ctx); }
Result<void> AppCore::UpdateConfig(norvex::config::Config next) {
  return boot_->UpdateConfig(std::move(next));
}
Result<void> AppCore::Close() { return boot_->Close(); }
bool AppCore::HasConnectivity() const { return boot_->Connectivity() != nullptr; }

std::optional<norvex::dht::State> AppCore::DHTState() const {
  auto dht = boot_->DHT();
  if (!dht) return std::nullopt;
  return dht->State();
}

Result<void> AppCore::PublishSelf(const Context& ctx) {
  auto dht = boot_->DHT();
  if (!dht) return Fail(norvex::dht::ErrServiceNotRunning);
  auto published = dht->PublishSelf(ctx);
  if (!published) return Fail(published.error());
  return {};
}

size_t AppCore::MDNSPeerCount() const {
  auto mdns = boot_->MDNS();
  return mdns ? mdns->Peers().size() : 0;
}

Result<std::string> AppCore::LoadUISetting(const Context& ctx, std::string_view key) {
  return boot_->LoadUISetting(ctx, key);
}
Result<void> AppCore::SaveUISetting(const Context& ctx, std::string_view key,
                                    std::string_view value) {
  return boot_->SaveUISetting(ctx, key, value);
}

Result<std::vector<norvex::contacts::Contact>> AppCore::ListContacts(const Context& ctx) const {
  return norvex::contacts::Service(boot_->Store(), storageKey_).List(ctx);
}
Result<norvex::contacts::Contact> AppCore::LookupContact(const Context& ctx,
                                                         std::string_view fingerprint) const {
  return norvex::contacts::Service(boot_->Store(), storageKey_).Lookup(ctx, fingerprint);
}
Result<norvex::contacts::Contact> AppCore::SetContactVerified(const Context& ctx,
                                                              std::string_view fingerprint,
                                                              bool verified) {
  return norvex::contacts::Service(boot_->Store(), storageKey_)
      .SetVerified(ctx, fingerprint, verified);
}
Result<std::vector<norvex::messages::StoredMessage>> AppCore::ListConversation(
    const Context& ctx, std::string_view fingerprint) const {
  return norvex::messages::Service(boot_->Store(), storageKey_).ListConversation(ctx, fingerprint);
}
Result<std::vector<norvex::files::Transfer>> AppCore::ListTransfers(const Context& ctx,
                                                                    std::string_view conversationID,
                                                                    int limit) const {
  return norvex::files::Service(boot_->Store(), storageKey_)
      .ListTransfers(ctx, conversationID, limit);
}
Result<std::vector<norvex::channels::Channel>> AppCore::ListChannels(const Context& ctx) const {
  return norvex::channels::Service(boot_->Store(), storageKey_).List(ctx);
}
Result<ChannelHistory> AppCore::History(const Context& ctx, std::string_view channelID) const {
  return norvex::channels::Service(boot_->Store(), storageKey_).History(ctx, channelID);
}

Result<std::shared_ptr<Backend>> OpenBackend(const Context& ctx, OpenOptions options) {
  auto opened = norvex::app::BootstrapCore(ctx, std::move(options.app));
  if (!opened) return Fail(opened.error());
  // The reads open contact rows with the profile storage key, which the application object
  // keeps to itself; it is read again from the profile's keystore, where BootstrapCore found
  // it a moment ago.
  auto key = [&]() -> Result<norvex::SecretBytes> {
    auto keystore = platform::keystore::Keystore::Open(ctx, opened->app->Config()->DataDir);
    if (!keystore) return Fail(keystore.error());
    auto found = keystore->Find(ctx);
    if (!found) return Fail(found.error());
    if (!*found) return Fail(norvex::identity::ErrStorageKeyNotFound);
    return std::move(**found);
  }();
  if (!key) {
    (void)opened->app->Close();
    return Fail(norvex::Errorf("bootstrap identity: %w", key.error()));
  }
  auto core = std::make_unique<AppCore>(std::move(opened->app), std::move(*key));
  return std::make_shared<Backend>(std::move(core), opened->created, options.backend);
}

}  // namespace dovavarod::bridge
