#include <optional>

#include "norvex/connectivity/holepunch/direct.h"
#include "norvex/connectivity/holepunch/host.h"
#include "norvex/connectivity/host_hole_punch_ops_internal.h"

namespace norvex::connectivity {
namespace {

// What the coordination and the packet exchange answer until they are built.
const Error errCoordinationUnavailable = NewError("hole punch coordination is not available");
const Error errPunchedDeliveryUnavailable =
    NewError("delivery over a punched path is not available");

class hostOps final : public holePunchOps {
 public:
  hostOps(p2p::host::Host* host, Clock& clock) : clock_(clock) {
    if (host != nullptr) view_.emplace(*host);
  }

  Result<void> Connect(const Context& ctx, const holepunch::AddrInfo& candidate) override {
    if (!view_) return Fail(p2p::host::ErrHostClosed);
    return view_->Connect(ctx, candidate);
  }
  Result<holePunchCoordinateResult> Coordinate(const Context&, const p2p::host::PeerID&,
                                               std::string_view, const holePunchPolicy&) override {
    return Fail(errCoordinationUnavailable);
  }
  Result<holePunchDelivery> Deliver(const Context&, const p2p::host::PeerID&,
                                    const protocol::TransportPacket&) override {
    return Fail(errPunchedDeliveryUnavailable);
  }
  size_t Prime(const Context& ctx, const std::vector<holepunch::AddrInfo>& candidates, int attempts,
               Duration interval) override {
    return holepunch::PrimeCandidates(ctx, host(), candidates, attempts, interval, clock_);
  }
  bool WaitForDirect(const Context& ctx, const p2p::host::PeerID& peer, Duration poll) override {
    return holepunch::WaitForDirectConn(ctx, host(), peer, poll, clock_);
  }

 private:
  holepunch::Host* host() { return view_ ? &*view_ : nullptr; }

  std::optional<holepunch::P2PHost> view_;
  Clock& clock_;
};

}  // namespace

std::unique_ptr<holePunchOps> hostHolePunchOps(p2p::host::Host* host, Clock& clock) {
  return std::make_unique<hostOps>(host, clock);
}

}  // namespace norvex::connectivity
