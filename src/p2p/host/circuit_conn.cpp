/*
 * Reaches peers through relays by trying circuit addresses one after another and turning the first
 * relayed stream that can be adopted into a host connection. The two connect methods differ in
 * where they collect addresses; both pass them to dialCircuits, which calls the registered dialer
 * and then AdoptRelayedStream. Connection work runs on the loop, while the dialer runs on the
 * calling thread and is shared under circuitMu_.
 */
#include "p2p/host/circuit_conn.h"

#include <algorithm>
#include <utility>

#include "p2p/host/host.h"
#include "p2p/host/loop.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::host {

bool IsCircuitAddr(const Multiaddr& addr) {
  return addr.HasProtocol(multiformats::kProtoP2PCircuit);
}

norvex::Result<ConnInfo> Host::AdoptRelayedStream(const norvex::Context& ctx, RelayedStream relayed,
                                                  Direction direction) {
  if (!relayed.stream) {
    return norvex::Fail(norvex::Errorf("adopt relayed stream: %w", ErrStreamClosed));
  }
  // From here the loop owns the stream: it resets it when the adoption fails.
  const uint64_t carrier = Loop::detachStream(relayed.stream);
  return loop_->Call<ConnInfo>(
      ctx, [loop = loop_.get(), carrier, direction, peer = std::move(relayed.remotePeer),
            addr = std::move(relayed.remoteAddr), limited = relayed.limited](auto op) {
        loop->adoptRelayed(std::move(op), carrier, direction, peer, addr, limited);
      });
}

bool Host::AdmitRelayed(const PeerID& relay) const {
  auto r = loop_->Call<bool>(norvex::Context::Background(), [loop = loop_.get(), relay](auto op) {
    loop->admitRelayed(std::move(op), relay);
  });
  // A failed call counts as a refusal, so false can also mean that the loop gave no answer.
  return r && *r;
}

void Host::SetCircuitDialer(CircuitDialer dialer) {
  std::lock_guard lock(circuitMu_);
  circuitDialer_ = std::move(dialer);
}

// Returns a copy so that a dial runs without circuitMu_ held; a dialer set meanwhile does not
// affect dialling already under way.
CircuitDialer Host::circuitDialer() const {
  std::lock_guard lock(circuitMu_);
  return circuitDialer_;
}

namespace {

void addCircuit(std::vector<Multiaddr>& circuits, const Multiaddr& m) {
  if (IsCircuitAddr(m) && std::find(circuits.begin(), circuits.end(), m) == circuits.end()) {
    circuits.push_back(m);
  }
}

const norvex::Error errNoCircuit = norvex::NewError("no circuit address to reach the peer through");

}  // namespace

// True means a relayed connection exists or was made, false that there was nothing to try with. If
// the first of two circuits fails and the second is adopted, the first error is dropped; if both
// fail, only the second is returned.
norvex::Result<bool> Host::dialCircuits(const norvex::Context& ctx, const PeerID& peer,
                                        const std::vector<Multiaddr>& circuits) {
  CircuitDialer dial = circuitDialer();
  if (!dial || circuits.empty()) return false;
  // Only a relayed or limited connection ends the search early; an ordinary direct one does not.
  for (const ConnInfo& c : ConnsToPeer(peer)) {
    if (IsCircuitAddr(c.remoteAddr) || c.limited) return true;
  }
  std::optional<norvex::Error> last;
  for (const Multiaddr& m : circuits) {
    if (auto err = ctx.Err()) return norvex::Fail(*err);
    auto relayed = dial(ctx, m, peer);
    if (!relayed) {
      last = relayed.error();
      continue;
    }
    auto conn = AdoptRelayedStream(ctx, std::move(*relayed), Direction::kOutbound);
    if (conn) return true;
    last = conn.error();
  }
  // The list was not empty, and every pass that did not return has set last, so it holds a value
  // here.
  return norvex::Fail(*last);
}

norvex::Result<void> Host::connectRelayed(const norvex::Context& ctx, const PeerID& peer,
                                          const std::vector<Multiaddr>& addrs,
                                          const norvex::Error& direct) {
  std::vector<Multiaddr> circuits;
  // The caller's addresses go first and are dialled first; a peer store duplicate keeps the
  // earlier place.
  for (const Multiaddr& m : addrs) addCircuit(circuits, m);
  for (const Multiaddr& m : Peerstore().Addrs(peer)) addCircuit(circuits, m);
  auto reached = dialCircuits(ctx, peer, circuits);
  if (!reached)
    return norvex::Fail(norvex::Errorf("%w; through a relay: %w", direct, reached.error()));
  // Nothing was tried, so the caller gets the direct dial's error unchanged.
  if (!*reached) return norvex::Fail(direct);
  return {};
}

// Unlike connectRelayed, this does not consult the peer store. A missing dialer also ends in
// errNoCircuit, even when circuit addresses were given.
norvex::Result<void> Host::ConnectThroughRelay(const norvex::Context& ctx, const PeerID& peer,
                                               const std::vector<Multiaddr>& addrs) {
  std::vector<Multiaddr> circuits;
  for (const Multiaddr& m : addrs) addCircuit(circuits, m);
  auto reached = dialCircuits(ctx, peer, circuits);
  if (!reached) return norvex::Fail(reached.error());
  if (!*reached) return norvex::Fail(errNoCircuit);
  return {};
}

}  // namespace p2p::host
