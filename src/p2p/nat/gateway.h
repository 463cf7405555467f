#pragma once

// A NAT gateway that maps ports on request: UPnP IGD (p2p/nat/upnp.h) or NAT-PMP
// (p2p/nat/natpmp.h) behind one face. Each call waits for the gateway, bounded by the context.

#include <cstdint>
#include <string>

#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/ip.h"

namespace p2p::nat {

struct Mapping {
  uint16_t internalPort = 0;
  uint16_t externalPort = 0;
  norvex::Duration lease{};  // as granted
};

class Gateway {
 public:
  virtual ~Gateway() = default;
  // "upnp" or "nat-pmp", for log lines.
  virtual std::string Name() const = 0;
  virtual norvex::Result<norvex::IP> ExternalIP(const norvex::Context& ctx) = 0;
  // Maps TCP externalPort (0: the gateway's choice) to our internalPort, for lease.
  virtual norvex::Result<Mapping> MapTCP(const norvex::Context& ctx, uint16_t internalPort,
                                         uint16_t externalPort, norvex::Duration lease) = 0;
  virtual norvex::Result<void> UnmapTCP(const norvex::Context& ctx, const Mapping& m) = 0;
};

}  // namespace p2p::nat
