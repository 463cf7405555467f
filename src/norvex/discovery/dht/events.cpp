#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include "norvex/base/format.h"
#include "norvex/discovery/dht/service.h"
#include "norvex/discovery/dht/service_internal.h"

namespace norvex::dht {

std::string reachabilityName(p2p::host::Reachability r) {
  switch (r) {
    case p2p::host::Reachability::kUnknown:
      return "Unknown";
    case p2p::host::Reachability::kPublic:
      return "Public";
    case p2p::host::Reachability::kPrivate:
      return "Private";
  }
  return "(unrecognized)";
}

std::string natDeviceTypeName(p2p::host::NATDeviceType t) {
  switch (t) {
    case p2p::host::NATDeviceType::kUnknown:
      return "Unknown";
    case p2p::host::NATDeviceType::kEndpointIndependent:
      return "Endpoint Independent";
    case p2p::host::NATDeviceType::kEndpointDependent:
      return "Endpoint Dependent";
  }
  return "unrecognized";
}

void Service::startEventWatchers(const Context& ctx) {
  auto sub = host_->Events().Subscribe();
  auto started = watchTasks_.Go([this, sub, &ctx](const Context&) {
    while (true) {
      auto ev = sub->Next(ctx);
      if (!ev) break;  // the watch context ended or the bus closed
      // Identify results are the host's business with its peers, not this node's addresses;
      // only a first routing peer matters here.
      if (std::holds_alternative<p2p::host::PeerIdentified>(*ev)) {
        publishForFirstRoutingPeer();
        continue;
      }
      handleHostEvent(*ev);
    }
    sub->Close();
  });
  if (!started) {
    sub->Close();
    recordError(Errorf("subscribe host events: %w", started.error()));
  }
}

void Service::publishForFirstRoutingPeer() {
  {
    std::shared_lock lock(mu_);
    // A publish under way is left to finish: when it found the table empty, its end looks
    // again (finishRepublish, endStartPublish).
    if (closed_ || !startPublishTried_ || !state_.LastPublishedAt.IsZero() || republishInFlight_ ||
        republishPending_) {
      return;
    }
  }
  // The router takes an identified peer into its table before this watcher hears of it (it
  // subscribed first), so a peer that speaks the DHT counts already.
  if (router_->RoutingTableSize() == 0) return;
  triggerSelfRepublish("first routing peer");
}

void Service::endStartPublish(bool foundEmptyTable) {
  {
    std::unique_lock lock(mu_);
    startPublishTried_ = true;
  }
  // A peer that came while that publish found the table empty was passed over by the watcher.
  if (foundEmptyTable) publishForFirstRoutingPeer();
}

void Service::handleHostEvent(const p2p::host::Event& ev) {
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        const auto& self = host_->ID();
        if constexpr (std::is_same_v<E, p2p::host::AutoRelayAddrsUpdated>) {
          if (setRelayAddresses(p2pAddrStrings(self, e.relayAddrs))) {
            triggerSelfRepublish("auto relay address update");
          }
        } else if constexpr (std::is_same_v<E, p2p::host::ReachableAddrsChanged>) {
          if (setReachableAddresses(p2pAddrStrings(self, e.reachable))) {
            triggerSelfRepublish("reachable address update");
          }
        } else if constexpr (std::is_same_v<E, p2p::host::LocalReachabilityChanged>) {
          bool changed = false;
          {
            std::unique_lock lock(mu_);
            const std::string oldHints = joinedHintsLocked();
            state_.Reachability = reachabilityName(e.reachability);
            state_.ReachabilityUpdatedAt = clock_.Now();
            recomputeHintsLocked();
            changed = oldHints != joinedHintsLocked();
          }
          if (changed) triggerSelfRepublish("reachability update");
        } else if constexpr (std::is_same_v<E, p2p::host::NATDeviceTypeChanged>) {
          std::unique_lock lock(mu_);
          if (e.transport == p2p::host::NATTransport::kUDP) {
            state_.NATDeviceUDP = natDeviceTypeName(e.type);
          } else if (e.transport == p2p::host::NATTransport::kTCP) {
            state_.NATDeviceTCP = natDeviceTypeName(e.type);
          }
        }
      },
      ev);
  refreshDynamicState();
}

}  // namespace norvex::dht
