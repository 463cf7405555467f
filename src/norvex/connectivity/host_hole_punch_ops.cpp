/*
 * Connects the hole punch steps to the running service and its peer-to-peer host. Coordination and
 * delivery go to the Service, while dialling, priming and waiting go to the host through a P2PHost
 * view. The host may be absent, and the methods that use it then report failure instead of
 * touching it.
 */
#include <optional>

#include "norvex/connectivity/holepunch/direct.h"
#include "norvex/connectivity/holepunch/host.h"
#include "norvex/connectivity/holepunch/plan.h"
#include "norvex/connectivity/host_hole_punch_ops_internal.h"
#include "norvex/connectivity/service.h"

namespace norvex::connectivity {
namespace {

// Owns neither the service, the host nor the clock, so all three must outlive it.
class hostOps final : public holePunchOps {
 public:
  hostOps(Service& service, p2p::host::Host* host, Clock& clock)
      : service_(service), host_(host), clock_(clock) {
    // The view exists exactly when the host does, so testing view_ is enough before host_ is used.
    if (host != nullptr) view_.emplace(*host);
  }

  Result<void> Connect(const Context& ctx, const holepunch::AddrInfo& candidate) override {
    if (!view_) return Fail(p2p::host::ErrHostClosed);
    // A relay path is reached through its relay alone: the peer's direct addresses are what
    // the ladder has just failed to dial, and dialling them again first would spend a whole
    // handshake timeout before the punch begins.
    if (holepunch::isRelayCandidate(candidate)) {
      return host_->ConnectThroughRelay(ctx, candidate.ID, candidate.Addrs);
    }
    return view_->Connect(ctx, candidate);
  }
  Result<holePunchCoordinateResult> Coordinate(const Context& ctx,
                                               const p2p::host::PeerID& responder,
                                               std::string_view strategy,
                                               const holePunchPolicy& policy) override {
    return service_.coordinateHolePunch(ctx, responder, strategy, policy);
  }
  Result<holePunchDelivery> Deliver(const Context& ctx, const p2p::host::PeerID& peer,
                                    const protocol::TransportPacket& packet) override {
    return service_.deliverEnvelopeToPeer(ctx, peer, packet);
  }
  size_t Prime(const Context& ctx, const std::vector<holepunch::AddrInfo>& candidates, int attempts,
               Duration interval) override {
    return holepunch::PrimeCandidates(ctx, host(), candidates, attempts, interval, clock_);
  }
  // Without a host this still polls until ctx ends and then returns false, so ctx must be bounded.
  bool WaitForDirect(const Context& ctx, const p2p::host::PeerID& peer, Duration poll) override {
    return holepunch::WaitForDirectConn(ctx, host(), peer, poll, clock_);
  }

 private:
  // Gives null for an absent host, which PrimeCandidates answers with 0 dials and HasDirectConn
  // with false.
  holepunch::Host* host() { return view_ ? &*view_ : nullptr; }

  Service& service_;
  // Kept beside the view because the dial through a relay isn't part of the narrower
  // holepunch::Host interface.
  p2p::host::Host* host_;
  std::optional<holepunch::P2PHost> view_;
  Clock& clock_;
};

}  // namespace

std::unique_ptr<holePunchOps> hostHolePunchOps(Service& service, p2p::host::Host* host,
                                               Clock& clock) {
  return std::make_unique<hostOps>(service, host, clock);
}

}  // namespace norvex::connectivity
