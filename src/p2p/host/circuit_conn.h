#pragma once

// Relayed connections: a raw stream through a circuit relay, secured with Noise and multiplexed
// with Yamux like a TCP connection. The relay protocol itself lives above the host; it hands the
// host raw relayed streams and registers how circuit addresses are dialled.

#include <functional>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "p2p/host/peer.h"
#include "p2p/host/stream.h"

namespace p2p::host {

// A raw relayed stream, after the relay's STATUS OK, and what its connection will say of itself.
struct RelayedStream {
  Stream stream;
  PeerID remotePeer;
  // Holds /p2p-circuit: the relay's address, its /p2p/<id> and /p2p-circuit.
  Multiaddr remoteAddr;
  // The relay announced a limit of time or data.
  bool limited = false;
};

// Opens a circuit to target through the relay that circuitAddr names
// ("<relay>/p2p/<relay id>/p2p-circuit/p2p/<target>").
using CircuitDialer = std::function<norvex::Result<RelayedStream>(
    const norvex::Context& ctx, const Multiaddr& circuitAddr, const PeerID& target)>;

// Whether an address leads through a circuit relay.
bool IsCircuitAddr(const Multiaddr& addr);

}  // namespace p2p::host
