/*
 * Joins relay circuits to the host in both directions. For a dial, the function registered on the
 * host parses the address, connects to the relay if the address says how, asks it for a circuit
 * and returns the raw stream for the host to upgrade. For an inbound circuit, the stop handler
 * asks HostAcceptor for admission before it answers the relay, and then has the host adopt the
 * stream. Both directions build the remote address and the limited mark with the same helpers.
 */
#include "p2p/relay/circuits.h"

#include <memory>
#include <string>
#include <utility>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/format.h"
#include "p2p/relay/circuit_addr.h"
#include "p2p/relay/client.h"

namespace p2p::relay {
namespace {

// "<relay transport>/p2p/<relay>/p2p-circuit": what a relayed connection's remote address says.
norvex::Result<Multiaddr> relayedAddr(const Multiaddr& relayTransport, const PeerID& relay) {
  auto tail = Multiaddr::Parse("/p2p/" + relay.ToString() + "/p2p-circuit");
  if (!tail) return norvex::Fail(tail.error());
  if (relayTransport.Empty()) return tail;
  return relayTransport.Encapsulate(*tail);
}

class HostAcceptor : public CircuitAcceptor {
 public:
  HostAcceptor(host::Host& h, norvex::Duration timeout) : host_(h), timeout_(timeout) {}

  // Asked before the relay gets its OK, so a full host can still refuse with a status. The source
  // is ignored: the host decides by the relay alone.
  bool Admit(const PeerID&, const PeerID& relay) override { return host_.AdmitRelayed(relay); }

  void Accept(InboundCircuit circuit) override {
    // The peer id is split off the relay's address first, because relayedAddr appends the relay's
    // id itself.
    auto addr = relayedAddr(circuit.stream.Conn().remoteAddr.SplitPeer().first, circuit.relay);
    if (!addr) {
      (void)circuit.stream.Reset();
      return;
    }
    // This timeout starts afresh, apart from the one serveStop runs the exchange under, so both
    // steps together may take up to twice timeout_.
    norvex::CancelScope ctx(norvex::Context::Background(), timeout_);
    // A refusal has reset the stream; the relay tells the source.
    (void)host_.AdoptRelayedStream(ctx,
                                   {.stream = std::move(circuit.stream),
                                    .remotePeer = circuit.source,
                                    .remoteAddr = std::move(*addr),
                                    .limited = Limits(circuit.limit)},
                                   host::Direction::kInbound);
  }

 private:
  host::Host& host_;
  norvex::Duration timeout_;
};

}  // namespace

// A missing limit and one with both fields at zero limit nothing; one positive field is enough.
bool Limits(const std::optional<Limit>& limit) {
  return limit && (limit->durationSeconds > 0 || limit->dataBytes > 0);
}

norvex::Result<void> EnableCircuits(host::Host& h, norvex::Duration exchangeTimeout) {
  if (auto r = ServeStop(h, std::make_shared<HostAcceptor>(h, exchangeTimeout), exchangeTimeout);
      !r) {
    return r;
  }
  h.SetCircuitDialer([&h](const norvex::Context& ctx, const Multiaddr& addr,
                          const PeerID& target) -> norvex::Result<host::RelayedStream> {
    auto circuit = ParseCircuitAddr(addr);
    if (!circuit) return norvex::Fail(circuit.error());
    // An address without a target serves whichever peer is being dialled; one that names another
    // peer is refused before the relay is contacted.
    if (circuit->target && *circuit->target != target) {
      return norvex::Fail(
          norvex::Errorf("%w: %s leads to another peer", ErrNotCircuitAddr, addr.ToString()));
    }
    if (!circuit->relayTransport.Empty()) {
      if (auto c = h.Connect(ctx, circuit->relay, {circuit->relayTransport}); !c) {
        return norvex::Fail(
            norvex::Errorf("connect to relay %s: %w", circuit->relay.ToString(), c.error()));
      }
    }
    // Built before the circuit is opened, so a failure here leaves no stream behind to reset.
    auto remote = relayedAddr(circuit->relayTransport, circuit->relay);
    if (!remote) return norvex::Fail(remote.error());
    auto out = DialCircuit(ctx, h, circuit->relay, target);
    if (!out) return norvex::Fail(out.error());
    return host::RelayedStream{.stream = std::move(out->stream),
                               .remotePeer = target,
                               .remoteAddr = std::move(*remote),
                               .limited = Limits(out->limit)};
  });
  return {};
}

}  // namespace p2p::relay
