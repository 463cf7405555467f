#pragma once

// What a host runs about NATs besides its own services, each by its setting: the NAT device
// type watcher (always), port mapping, the AutoNAT v2 client and the AutoNAT v2 service. The host
// itself only carries the switches; whoever builds it starts these beside it and closes them
// before the host.

#include <functional>
#include <memory>
#include <string>

#include "norvex/base/clock.h"
#include "norvex/base/error.h"
#include "p2p/autonat/client.h"
#include "p2p/autonat/service.h"
#include "p2p/host/host.h"
#include "p2p/nat/device_type.h"
#include "p2p/nat/port_map.h"

namespace p2p::nat {

struct NATServicesOptions {
  bool portMap = false;         // host setting "NAT port mapping"
  bool autoNAT = false;         // the host learns its reachability
  bool autoNATService = false;  // the host tells others theirs
  host::ForcedReachability forced = host::ForcedReachability::kNone;
  std::function<void(const std::string&)> log{};
  norvex::Clock* clock = &norvex::SystemClock();
};

class NATServices {
 public:
  static norvex::Result<std::unique_ptr<NATServices>> Start(host::Host& h,
                                                            NATServicesOptions options);
  ~NATServices();  // closes
  NATServices(const NATServices&) = delete;
  NATServices& operator=(const NATServices&) = delete;

  // Closes them in the reverse order of their start; the port mappings are removed.
  void Close();

 private:
  NATServices() = default;
  std::unique_ptr<DeviceTypeWatcher> deviceType_;
  std::unique_ptr<PortMapper> portMapper_;
  std::unique_ptr<autonat::Service> service_;
  std::unique_ptr<autonat::Client> client_;
};

}  // namespace p2p::nat
