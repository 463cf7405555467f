#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "norvex/connectivity/hole_punch_policy.h"
#include "norvex/connectivity/holepunch/addr_info.h"
#include "norvex/protocol/transport_packet.h"

namespace norvex::connectivity {

// What a coordination exchange agreed: the responder's candidates (one address each) and the
// times. A zero result means the exchange was skipped.
struct holePunchCoordinateResult {
  std::vector<holepunch::AddrInfo> Candidates;
  Time AcceptedAt;
  Time StartAt;
};

// What a delivery over a punched path reports: the acknowledgement time and the path label.
struct holePunchDelivery {
  Time AckAt;
  std::string Via;
};

// The operations a relay-assisted hole punch runs, so that the punch can be driven against a
// test double.
class holePunchOps {
 public:
  virtual ~holePunchOps() = default;
  virtual Result<void> Connect(const Context& ctx, const holepunch::AddrInfo& candidate) = 0;
  virtual Result<holePunchCoordinateResult> Coordinate(const Context& ctx,
                                                       const p2p::host::PeerID& responder,
                                                       std::string_view strategy,
                                                       const holePunchPolicy& policy) = 0;
  virtual Result<holePunchDelivery> Deliver(const Context& ctx, const p2p::host::PeerID& peer,
                                            const protocol::TransportPacket& packet) = 0;
  // The number of dials started.
  virtual size_t Prime(const Context& ctx, const std::vector<holepunch::AddrInfo>& candidates,
                       int attempts, Duration interval) = 0;
  // Whether a direct connection exists before ctx ends, looking every poll interval.
  virtual bool WaitForDirect(const Context& ctx, const p2p::host::PeerID& peer, Duration poll) = 0;
};

}  // namespace norvex::connectivity
