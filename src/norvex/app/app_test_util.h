#pragma once

#include <functional>

#include "norvex/base/error.h"
#include "norvex/config/config.h"

namespace norvex::app::testing {

// DHT discovery on, and nothing that reaches beyond the machine: no bootstrap peers, relays,
// STUN servers, port mapping, AutoNAT or local announcement.
inline void OfflineNetwork(config::Config& cfg) {
  cfg.Discovery.DhtEnabled = true;
  cfg.Discovery.MdnsEnabled = false;
  cfg.Discovery.DhtBootstrap.clear();
  cfg.Network.ListenPort = 0;
  cfg.Network.EnableAutoRelay = false;
  cfg.Network.EnableRelayServer = false;
  cfg.Network.EnableNatPortMap = false;
  cfg.Network.EnableAutoNat = false;
  cfg.Network.EnableHolePunch = false;
  cfg.Network.EnableQuic = false;
  cfg.Network.StunServers.clear();
  cfg.Network.StaticRelays.clear();
}

// Writes the configuration of the profile env names, offline, as edit then changes it.
inline Result<void> ConfigureOffline(const config::Environment& env,
                                     const std::function<void(config::Config&)>& edit = {}) {
  auto cfg = config::Load(env);
  if (!cfg) return Fail(cfg.error());
  OfflineNetwork(*cfg);
  if (edit) edit(*cfg);
  return config::Save(*cfg);
}

}  // namespace norvex::app::testing
