#pragma once

// Circuit addresses: "<relay transport>/p2p/<relay>/p2p-circuit/p2p/<target>", the form a
// dial through a relay starts from, and the one a reservation's relay addresses become.

#include <optional>

#include "norvex/base/error.h"
#include "p2p/host/peer.h"

namespace p2p::relay {

using host::Multiaddr;
using host::PeerID;

inline const norvex::Error ErrNotCircuitAddr = norvex::NewError("relay: not a circuit address");

struct CircuitAddr {
  Multiaddr relayTransport;  // may be empty: the relay is then dialled by the peer store
  PeerID relay;
  std::optional<PeerID> target{};  // none in a listen address ".../p2p-circuit"
};

// Reads one circuit address. A circuit through several relays, one without the relay's id,
// or anything after the target is ErrNotCircuitAddr.
norvex::Result<CircuitAddr> ParseCircuitAddr(const Multiaddr& addr);

// The address peers reach target at through relay: relayAddr (ending in /p2p/<relay>) followed
// by /p2p-circuit/p2p/<target>.
norvex::Result<Multiaddr> CircuitAddrFor(const Multiaddr& relayAddr, const PeerID& target);

}  // namespace p2p::relay
