/*
 * Passes the bridge's Core calls straight to one Bootstrap and hands its results and errors back
 * unchanged, adding no locking or state of its own. OpenBackend sets up the ownership chain: the
 * Backend owns the AppCore, which owns the Bootstrap.
 */
#include "dovavarod/bridge/app_core.h"

#include "dovavarod/bridge/backend.h"

namespace dovavarod::bridge {

using norvex::Context;
using norvex::Fail;
using norvex::Result;

AppCore::AppCore(std::unique_ptr<norvex::app::Bootstrap> boot) : boot_(std::move(boot)) {}

std::shared_ptr<const norvex::config::Config> AppCore::Config() const { return boot_->Config(); }
norvex::identity::LocalIdentity AppCore::Identity() const { return boot_->Identity(); }
Result<void> AppCore::StartDHT(const Context& ctx) { return boot_->StartDHT(ctx); }
Result<void> AppCore::StartConnectivity() { return boot_->StartConnectivity(); }
Result<void> AppCore::StartMDNS(const Context& ctx) { return boot_->StartMDNS(ctx); }
Result<void> AppCore::RestartNetwork(const Context& ctx) { return boot_->RestartNetwork(ctx); }
Result<void> AppCore::UpdateConfig(norvex::config::Config next) {
  return boot_->UpdateConfig(std::move(next));
}
Result<void> AppCore::UpdateLocalProfile(const Context& ctx, std::string_view displayName,
                                         std::string_view description, int64_t age) {
  // Core's signature carries no device label, so the current one is read from the identity and
  // passed back in with the new profile values.
  return boot_->UpdateLocalProfile(ctx, displayName, description, age,
                                   boot_->Identity().Device.Label);
}
Result<void> AppCore::Close() { return boot_->Close(); }

Result<std::string> AppCore::LoadUISetting(const Context& ctx, std::string_view key) {
  return boot_->LoadUISetting(ctx, key);
}
Result<void> AppCore::SaveUISetting(const Context& ctx, std::string_view key,
                                    std::string_view value) {
  return boot_->SaveUISetting(ctx, key, value);
}

Result<std::shared_ptr<Backend>> OpenBackend(const Context& ctx, OpenOptions options) {
  auto opened = norvex::app::BootstrapCore(ctx, std::move(options.app));
  // On failure neither an AppCore nor a Backend is made.
  if (!opened) return Fail(opened.error());
  auto core = std::make_unique<AppCore>(std::move(opened->app));
  // Backend has to be owned by a shared_ptr: its on-demand warm-up calls shared_from_this, which
  // throws std::bad_weak_ptr without one. Only the app member was moved out of opened, so created
  // can still be read here.
  return std::make_shared<Backend>(std::move(core), opened->created, options.backend);
}

}  // namespace dovavarod::bridge
