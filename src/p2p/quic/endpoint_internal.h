#pragma once

#include <asio.hpp>

#include "norvex/base/bytes.h"
#include "p2p/quic/endpoint.h"

namespace p2p::quic {

// Hands a datagram to the endpoint as if its socket had read it from `from`: the way in for
// tests and the fuzz target of the demultiplexer. Call it on the endpoint's executor.
void feedDatagram(Endpoint& endpoint, norvex::ByteView datagram,
                  const asio::ip::udp::endpoint& from);

}  // namespace p2p::quic
