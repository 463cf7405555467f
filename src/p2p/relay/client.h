#pragma once

// The client side of circuit relay v2: reserving a slot at a relay, opening a circuit through a
// relay to a reserved peer, and taking circuits that a relay brings in on the stop protocol.
// What travels on a circuit is the raw relayed stream; securing and multiplexing it is the
// caller's.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "p2p/host/host.h"
#include "p2p/relay/message.h"

namespace p2p::relay {

// The relay answered a reservation with a status other than OK; the wrapping error names it:
// "relay: reservation refused: RESERVATION_REFUSED".
inline const norvex::Error ErrReservationRefused = norvex::NewError("relay: reservation refused");
// The relay answered a CONNECT with a status other than OK, named likewise.
inline const norvex::Error ErrConnectRefused = norvex::NewError("relay: connect refused");

struct ReservationInfo {
  norvex::Time expiry;                // UTC, whole seconds
  std::vector<Multiaddr> relayAddrs;  // the relay's addresses, each ending in /p2p/<relay>
  std::optional<Limit> limit;         // none: the relay sets no limit
  norvex::Bytes voucher;              // the signed voucher as it came, checked
};

// Reserves a slot at relay, or refreshes ours. The stream to the relay follows options like
// NewStream: a limited connection serves only when options allow it.
norvex::Result<ReservationInfo> Reserve(const norvex::Context& ctx, host::Host& h,
                                        const PeerID& relay,
                                        const host::NewStreamOptions& options = {});

struct OutboundCircuit {
  host::Stream stream;         // raw bytes to the target, through the relay
  std::optional<Limit> limit;  // what the relay allows it
};

// Asks relay for a circuit to target (hop CONNECT).
norvex::Result<OutboundCircuit> DialCircuit(const norvex::Context& ctx, host::Host& h,
                                            const PeerID& relay, const PeerID& target);

// A circuit a relay brought in: from source, through relay, with the relay's limit.
struct InboundCircuit {
  PeerID source;
  PeerID relay;
  std::optional<Limit> limit;
  host::Stream stream;  // the raw relayed stream, after STATUS OK was sent
};

// Where inbound circuits go: the seam a host's connection upgrade plugs into.
class CircuitAcceptor {
 public:
  virtual ~CircuitAcceptor() = default;
  // Whether a circuit from source through relay may come in now (the host's inbound limits);
  // false answers the relay CONNECTION_FAILED.
  virtual bool Admit(const PeerID& source, const PeerID& relay) = 0;
  // Takes the circuit once admitted and answered; runs on a host handler thread and owns the
  // stream from here.
  virtual void Accept(InboundCircuit circuit) = 0;
};

// Serves "/libp2p/circuit/relay/0.2.0/stop" on h, handing accepted circuits to acceptor.
// A malformed request is answered MALFORMED_MESSAGE and reset, a STATUS UNEXPECTED_MESSAGE.
norvex::Result<void> ServeStop(host::Host& h, std::shared_ptr<CircuitAcceptor> acceptor,
                               norvex::Duration exchangeTimeout = std::chrono::seconds(10));

}  // namespace p2p::relay
