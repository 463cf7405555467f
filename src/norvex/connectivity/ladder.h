#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "norvex/connectivity/holepunch/addr_info.h"
#include "norvex/connectivity/holepunch/plan.h"

namespace norvex::connectivity {

// What one rung of the ladder reached: the peer, the peer's acknowledgement time when the
// attempt exchanged a packet (zero otherwise) and the path label of the exchange.
struct attemptResult {
  p2p::host::PeerID PeerID;
  Time At;
  std::string Via;
};

// The direct rung over a list of candidates, and the hole-punch rung over the whole plan.
using directAttemptFn =
    std::function<Result<attemptResult>(const Context&, const std::vector<holepunch::AddrInfo>&)>;
using holePunchAttemptFn =
    std::function<Result<attemptResult>(const Context&, const holepunch::Plan&)>;

// Climbs the ladder: the direct candidates (UDP first), then, only for a peer with relay
// candidates, the hole punch and after it the relays. The caller sees the last rung's error
// only; with no candidate at all, "unable to establish transport path to %s" (target).
Result<attemptResult> runPlanAttempts(const Context& ctx, std::string_view target,
                                      const directAttemptFn& direct,
                                      const holePunchAttemptFn& holePunch,
                                      const holepunch::Plan& plan);

// Marks a hole-punch rung's failure so that the delivery code can find it in a returned chain;
// the text stays the cause's.
Error holePunchAttemptError(const Error& cause);
bool isHolePunchAttemptError(const Error& err);

}  // namespace norvex::connectivity
