#pragma once

#include <cstddef>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/connectivity/holepunch/addr_info.h"
#include "norvex/connectivity/holepunch/host.h"

namespace norvex::holepunch {

// The poll interval of WaitForDirectConn when it is given none.
inline constexpr Duration kDefaultDirectPollInterval = std::chrono::milliseconds(100);

// Neither limited nor through a relay. A connection without a remote address counts as direct.
bool ConnIsDirect(const p2p::host::ConnInfo* conn);
// The host (may be absent) has a direct connection to the peer.
bool HasDirectConn(const Host* host, const p2p::host::PeerID& peer);
// Polls every interval (100 ms when not positive) until a direct connection to the peer exists
// or ctx ends; at the end one last look decides. No time limit of its own: ctx bounds it.
bool WaitForDirectConn(const Context& ctx, const Host* host, const p2p::host::PeerID& peer,
                       Duration interval, Clock& clock = SystemClock());
// Dials every candidate in order, attempts times, pausing between passes; stops once the first
// candidate's peer is directly connected (a pass that connected it has no pause after it) or ctx
// ends. Returns the dials started; their outcomes
// are not looked at. The dials run one after another, never at once.
size_t PrimeCandidates(const Context& ctx, Host* host, const std::vector<AddrInfo>& candidates,
                       int attempts, Duration pause, Clock& clock = SystemClock());

}  // namespace norvex::holepunch
