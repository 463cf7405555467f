#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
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

// What a successful run reached.
struct holePunchRunResult {
  p2p::host::PeerID PeerID;
  std::string RelayPath;
  std::string Strategy;
  int64_t AckCandidates = 0;
};

// How well a relay path did lately: smaller rank first, then more acknowledged candidates, then
// the later outcome.
struct relayPathPreference {
  int rank = 1;
  int64_t ackCandidates = 0;
  Time seenAt;
};
using relayPathPreferenceMap = std::map<std::string, relayPathPreference, std::less<>>;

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
