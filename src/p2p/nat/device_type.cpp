/*
 * Judges the NAT per transport by counting how many peers report the same public address and port
 * for us. The watcher's worker takes identify events off the subscription and offers each observed
 * address to both trackers; a tracker stores the views of its own transport and judges them again
 * after each one. The trackers are shared with the TCP() and UDP() getters under mu_.
 */
#include "p2p/nat/device_type.h"

#include <algorithm>
#include <unordered_map>

#include "p2p/multiformats/addr_scope.h"

namespace p2p::nat {

using host::NATDeviceType;

std::optional<NATDeviceType> DeviceTypeTracker::Observe(const std::string& observer,
                                                        const host::Multiaddr& observed) {
  const auto transport = observed.SplitPeer().first;
  const auto parts = transport.Components();
  // The component count is exact, so an address with anything layered on top, such as a third part
  // after TCP, is not counted.
  const bool ours = transport_ == host::NATTransport::kTCP
                        ? parts.size() == 2 && parts[1].Code() == multiformats::kProtoTCP
                        : parts.size() == 3 && parts[1].Code() == multiformats::kProtoUDP &&
                              parts[2].Code() == multiformats::kProtoQUICV1;
  if (!ours) return std::nullopt;
  if (parts[0].Code() != multiformats::kProtoIP4 && parts[0].Code() != multiformats::kProtoIP6) {
    return std::nullopt;
  }
  if (multiformats::ScopeOf(transport) != multiformats::AddrScope::kPublic) return std::nullopt;
  // A repeated observer overwrites its entry and gets a fresh sequence number, so it counts once
  // and becomes the most recent.
  views_[observer] = {parts[0].Value() + ":" + parts[1].Value(), ++seq_};
  // One call adds at most one entry, so erasing one restores the bound. Age is judged by seq
  // because the map is ordered by observer name.
  if (views_.size() > options_.maxObservers) {
    auto oldest = std::min_element(views_.begin(), views_.end(), [](const auto& a, const auto& b) {
      return a.second.seq < b.second.seq;
    });
    views_.erase(oldest);
  }
  const NATDeviceType next = judge();
  if (next == type_) return std::nullopt;
  type_ = next;
  return next;
}

// One mapping seen by `observers` peers and by more than half of all: independent. As many
// peers and no mapping shared by half of them: dependent. Anything between keeps what was known.
NATDeviceType DeviceTypeTracker::judge() const {
  // maxObservers has to be at least observers, or the count never gets past this check.
  if (views_.size() < options_.observers) return type_;
  std::unordered_map<std::string, size_t> counts;
  size_t top = 0;
  for (const auto& [observer, v] : views_) top = std::max(top, ++counts[v.mapping]);
  // With observers at 4 and 8 views, 5 alike give independent and 4 alike give dependent. With 5
  // views, 3 alike satisfy neither test and the old type stays.
  if (top >= options_.observers && top * 2 > views_.size()) {
    return NATDeviceType::kEndpointIndependent;
  }
  if (top * 2 <= views_.size()) return NATDeviceType::kEndpointDependent;
  return type_;
}

DeviceTypeWatcher::DeviceTypeWatcher(host::Host& h, DeviceTypeOptions options)
    : h_(h),
      sub_(h.Events().Subscribe()),
      tcp_(options, host::NATTransport::kTCP),
      udp_(options, host::NATTransport::kUDP) {
  (void)worker_.Go([this](const norvex::Context& ctx) {
    while (true) {
      auto ev = sub_->Next(ctx);
      if (!ev) return;
      const auto* id = std::get_if<host::PeerIdentified>(&*ev);
      if (id == nullptr || !id->observedAddr) continue;
      for (DeviceTypeTracker* tracker : {&tcp_, &udp_}) {
        std::optional<NATDeviceType> changed;
        {
          // The lock ends before Emit, so code that reacts to the event can call TCP() or UDP(),
          // which take mu_ too.
          std::lock_guard lock(mu_);
          changed = tracker->Observe(id->peer.String(), *id->observedAddr);
        }
        if (changed) h_.Events().Emit(host::NATDeviceTypeChanged{tracker->Transport(), *changed});
      }
    }
  });
}

DeviceTypeWatcher::~DeviceTypeWatcher() {
  // The worker's task uses this object's members, so it has to end before they are destroyed.
  sub_->Close();
  worker_.Close();
}

NATDeviceType DeviceTypeWatcher::TCP() const {
  std::lock_guard lock(mu_);
  return tcp_.Type();
}

NATDeviceType DeviceTypeWatcher::UDP() const {
  std::lock_guard lock(mu_);
  return udp_.Type();
}

}  // namespace p2p::nat
