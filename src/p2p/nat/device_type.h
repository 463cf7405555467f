#pragma once

// What kind of NAT the host sits behind, per transport, from where peers saw it: identify tells
// each peer's view of our address on its connection. Our connections leave from the listen port
// (the host dials from it), so the views are views of the listen port's mapping. When enough
// distinct peers report one public mapping, the NAT maps independently of the far end
// ("endpoint independent": hole punching can work); when as many disagree, it maps every far end
// anew ("endpoint dependent"). Views of addresses on the local network are no NAT's and are not
// counted. TCP is judged from TCP views, UDP from QUIC v1 views (one UDP socket carries a QUIC
// listen address and its dials).

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "norvex/base/task_group.h"
#include "p2p/host/events.h"
#include "p2p/host/host.h"

namespace p2p::nat {

struct DeviceTypeOptions {
  // Distinct peers whose views decide; four is usual.
  size_t observers = 4;
  // Peers remembered, the most recent kept.
  size_t maxObservers = 64;
};

// The judgement of one transport alone, fed one view at a time; views of another transport are
// ignored.
class DeviceTypeTracker {
 public:
  explicit DeviceTypeTracker(DeviceTypeOptions options = {},
                             host::NATTransport transport = host::NATTransport::kTCP)
      : options_(options), transport_(transport) {}

  // The observer's latest view replaces its earlier one. The type, when it changed.
  std::optional<host::NATDeviceType> Observe(const std::string& observer,
                                             const host::Multiaddr& observed);
  host::NATDeviceType Type() const { return type_; }
  host::NATTransport Transport() const { return transport_; }

 private:
  host::NATDeviceType judge() const;

  DeviceTypeOptions options_;
  host::NATTransport transport_;
  uint64_t seq_ = 0;
  struct View {
    std::string mapping;  // "ip:port" of the view
    uint64_t seq = 0;
  };
  std::map<std::string, View> views_;
  host::NATDeviceType type_ = host::NATDeviceType::kUnknown;
};

// Feeds the host's identify events to a tracker and emits NATDeviceTypeChanged on the host's
// bus at each change. Threads: one of its own reads the subscription (the bus may not be called
// from a handler it calls).
class DeviceTypeWatcher {
 public:
  explicit DeviceTypeWatcher(host::Host& h, DeviceTypeOptions options = {});
  ~DeviceTypeWatcher();  // stops watching
  DeviceTypeWatcher(const DeviceTypeWatcher&) = delete;
  DeviceTypeWatcher& operator=(const DeviceTypeWatcher&) = delete;

  host::NATDeviceType TCP() const;
  host::NATDeviceType UDP() const;

 private:
  host::Host& h_;
  std::shared_ptr<host::Subscription> sub_;
  mutable std::mutex mu_;
  DeviceTypeTracker tcp_;
  DeviceTypeTracker udp_;
  norvex::TaskGroup worker_{norvex::TaskGroupOptions{.MaxThreads = 1}};
};

}  // namespace p2p::nat
