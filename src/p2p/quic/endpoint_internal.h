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

// What an endpoint's socket and timers did since it opened: how a test tells a quiet endpoint
// from a busy one.
struct Activity {
  uint64_t datagramsSent = 0;
  uint64_t datagramsReceived = 0;
  uint64_t timerWakeups = 0;
};
Activity activity(const Endpoint& endpoint);

// How a test endpoint breaks the handshake rules every endpoint keeps, to show what a regular
// endpoint does with such a peer. Applies to the connections it makes or accepts afterwards.
struct Quirks {
  std::string alpn;          // offered, and not insisted on, instead of "libp2p"
  std::string priority;      // the GnuTLS priority string instead of ours (TLS 1.3 only)
  bool keepSecrets = false;  // the client's 1-RTT secret, for the forged packets
  bool deaf = false;         // every datagram that reaches it is dropped unread
};
void setQuirks(Endpoint& endpoint, Quirks quirks);

// A 1-RTT packet of a dialled connection with one STREAM frame, which the library itself would
// not send (say, for a stream past the peer's credit): for feedDatagram on the peer. Needs
// keepSecrets on the dialling endpoint and AES-128-GCM, which two of ours agree on.
norvex::Result<norvex::Bytes> forgeStreamPacket(Connection& connection, int64_t streamID,
                                                norvex::ByteView data, uint64_t packetNumber);

// The same with any frames: a peer that sends what a regular one would not send so often.
norvex::Result<norvex::Bytes> forgePacket(Connection& connection, norvex::ByteView frames,
                                          uint64_t packetNumber);

// Opens a unidirectional stream and writes data on it, as far as the peer's credit allows.
norvex::Result<void> openUnidirectional(Connection& connection, norvex::ByteView data);

}  // namespace p2p::quic
