/*
 * Loads and saves the interface settings and switches the relay server on or off. CoreKeys lets
 * the settings record work on the core's own table, while the relay flag lives in the core's
 * configuration and is changed there, followed by a network restart.
 */
#include "dovavarod/bridge/backend.h"
#include "dovavarod/bridge/bridge_internal.h"

namespace dovavarod::bridge {

using norvex::Context;
using norvex::Result;

namespace {

// The settings table of the application object, as the settings record reads and writes it.
class CoreKeys : public settings::KeyStore {
 public:
  explicit CoreKeys(Core& core) : core_(core) {}
  Result<std::string> LoadUISetting(const Context& ctx, std::string_view key) override {
    return core_.LoadUISetting(ctx, key);
  }
  Result<void> SaveUISetting(const Context& ctx, std::string_view key,
                             std::string_view value) override {
    return core_.SaveUISetting(ctx, key, value);
  }

 private:
  // Borrowed: the adapter must not outlive the core, so each call builds its own.
  Core& core_;
};

}  // namespace

settings::GUISettings Backend::LoadSettings(const Context& ctx) {
  if (!core_) return {};
  CoreKeys keys(*core_);
  return settings::Load(ctx, keys, core_->Config()->Network.EnableRelayServer);
}

Result<void> Backend::SaveSettings(const Context& ctx, const settings::GUISettings& s) {
  if (!core_) return norvex::Fail(ErrNoCore);
  CoreKeys keys(*core_);
  return settings::Save(ctx, keys, s);
}

Result<void> Backend::UpdateRelayServerEnabled(const Context& ctx, bool enabled) {
  if (!core_) return norvex::Fail(ErrNoCore);
  norvex::config::Config next = *core_->Config();
  // An unchanged flag returns early and spares a network restart.
  if (next.Network.EnableRelayServer == enabled) return {};
  next.Network.EnableRelayServer = enabled;
  // A refused update returns before the network is touched.
  if (auto updated = core_->UpdateConfig(std::move(next)); !updated) return updated;
  return core_->RestartNetwork(ctx);
}

}  // namespace dovavarod::bridge
