// The connect-only ladder a file download climbs before it opens its stream.

#include <optional>

#include "norvex/base/format.h"
#include "norvex/connectivity/delivery_path.h"
#include "norvex/connectivity/hole_punch_internal.h"
#include "norvex/connectivity/holepunch/plan.h"
#include "norvex/connectivity/service.h"

namespace norvex::connectivity {

Result<p2p::host::PeerID> Service::establishPeerFromAddrInfos(
    const Context& ctx, const std::vector<holepunch::AddrInfo>& candidates) {
  if (candidates.empty()) return Fail(NewError("no dialable peer candidates"));
  if (host_ == nullptr) return Fail(p2p::host::ErrHostClosed);
  std::optional<Error> last;
  for (const auto& candidate : candidates) {
    // A direct candidate is dialled at its address alone, so that a failed dial does not settle
    // for a relayed connection before the hole punch had its turn; a relay candidate is reached
    // through its circuits alone.
    auto r = holepunch::isRelayCandidate(candidate)
                 ? connectThroughRelayCandidate(ctx, *host_, candidate)
                 : host_->DialDirect(ctx, candidate.ID, candidate.Addrs);
    if (r) return candidate.ID;
    last = Errorf("connect to %s: %w", candidate.ID.ToString(), r.error());
  }
  return Fail(*last);
}

Result<Service::establishedPeer> Service::establishPeer(
    const Context& ctx, std::string_view target,
    const std::vector<holepunch::AddrInfo>& candidates) {
  const holepunch::Plan plan = holepunch::BuildPlan(candidates);
  auto direct = [&](const Context& c,
                    const std::vector<holepunch::AddrInfo>& list) -> Result<attemptResult> {
    auto peer = establishPeerFromAddrInfos(c, list);
    if (!peer) return Fail(peer.error());
    return attemptResult{*peer, Time(), std::string(kPathDirect)};
  };
  auto punch = [&](const Context& c, const holepunch::Plan& p) -> Result<attemptResult> {
    auto peer = establishPeerViaHolePunch(c, p);
    if (!peer) return Fail(peer.error());
    return attemptResult{*peer, Time(), std::string(kPathHolePunched)};
  };
  auto reached = runPlanAttempts(ctx, target, direct, punch, plan);
  if (!reached) return Fail(reached.error());
  return establishedPeer{reached->PeerID, reached->Via};
}

}  // namespace norvex::connectivity
