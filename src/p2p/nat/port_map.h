#pragma once

// Port mapping: asks the NAT gateway in front of us to forward the host's TCP listen ports, so
// that peers can dial in. A UPnP IGD is tried first, NAT-PMP after it. The external address the
// gateway reports, with the mapped port, joins the host's addresses (source "nat"), and so the
// AutoNAT candidates; an external address that is private or unspecified is not announced, for
// then a second NAT stands in front. Leases are finite and renewed at half time; Close removes
// the mappings. A missing gateway is no error: no mapping, a log line, the host runs on.
//
// Threads: one worker of its own does the gateway's calls (they block), started at Start and
// woken by the renewal timers of the clock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "p2p/host/host.h"
#include "p2p/nat/gateway.h"

namespace p2p::nat {

// Finds the gateway; the default tries UPnP, then NAT-PMP at the default route.
using GatewayFinder =
    std::function<norvex::Result<std::unique_ptr<Gateway>>(const norvex::Context&)>;
norvex::Result<std::unique_ptr<Gateway>> FindGateway(const norvex::Context& ctx);

struct PortMapperOptions {
  norvex::Duration lease = std::chrono::hours(1);
  // Discovery and each gateway call.
  norvex::Duration callTimeout = std::chrono::seconds(5);
  GatewayFinder find = FindGateway;
  // Where the log lines go (gateway missing, refused, a second NAT); none by default.
  std::function<void(const std::string&)> log{};
  // Called on the worker after the host's mapped addresses changed.
  std::function<void()> onChange{};
  norvex::Clock* clock = &norvex::SystemClock();
};

struct MappedAddr {
  uint16_t internalPort = 0;
  host::Multiaddr external;  // "/ip4/<external ip>/tcp/<port>"
  norvex::Time renewAt{};
};

class PortMapper {
 public:
  // Starts mapping in the background; fails only on options out of range.
  static norvex::Result<std::unique_ptr<PortMapper>> Start(host::Host& h,
                                                           PortMapperOptions options = {});
  ~PortMapper();  // closes
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  // Removes the mappings at the gateway and from the host's addresses, and stops.
  void Close();

  // Waits until the first attempt is over, whatever its outcome, or the context ends.
  norvex::Result<void> WaitReady(const norvex::Context& ctx) const;
  std::vector<MappedAddr> Mappings() const;
  // Renewals done since Start.
  uint64_t Renewals() const;

  struct State;

 private:
  explicit PortMapper(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace p2p::nat
