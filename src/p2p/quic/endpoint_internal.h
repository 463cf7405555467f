#pragma once

#include <asio.hpp>
#include <string>

#include "norvex/base/bytes.h"
#include "p2p/quic/endpoint.h"

namespace p2p::quic {

// Hands a datagram to the endpoint as if its socket had read it from `from`: the way in for
// tests and the fuzz target of the demultiplexer. Call it on the endpoint's executor.
void feedDatagram(Endpoint& endpoint, norvex::ByteView datagram,
                  const asio::ip::udp::endpoint& from);

// How a test endpoint breaks the handshake rules every endpoint keeps, to show what a regular
// endpoint does with such a peer. Applies to the connections it makes or accepts afterwards.
struct Quirks {
  std::string alpn;      // offered, and not insisted on, instead of "libp2p"
  std::string priority;  // the GnuTLS priority string instead of ours (TLS 1.3 only)
};
void setQuirks(Endpoint& endpoint, Quirks quirks);

// Opens a unidirectional stream and writes data on it, as far as the peer's credit allows.
norvex::Result<void> openUnidirectional(Connection& connection, norvex::ByteView data);

}  // namespace p2p::quic
