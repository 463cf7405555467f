#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "p2p/quic/endpoint.h"
#include "p2p/quic/endpoint_internal.h"

// Datagrams from anyone reach the demultiplexer before any check: whatever they hold, they are
// dropped, answered or taken as a new handshake, and the endpoint stays bounded and closes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One certificate for the run, as endpoints of one host share theirs: making it took most of
  // an input's time.
  static const std::shared_ptr<const p2p::quic::Credentials> credentials = [] {
    std::array<uint8_t, 32> seed{};
    seed.fill(0x42);
    return *p2p::quic::Credentials::Make(*p2p::crypto::PrivateKey::FromSeed(seed));
  }();
  asio::io_context io;
  const asio::ip::udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  auto ep = p2p::quic::Endpoint::Listen(io, credentials, loopback, {.MaxPendingHandshakes = 2});
  if (!ep) std::abort();
  const asio::ip::udp::endpoint from(asio::ip::make_address("127.0.0.1"), 9);
  // The same bytes twice, and once cut short: a retransmission and a truncation.
  p2p::quic::feedDatagram(**ep, norvex::ByteView(data, size), from);
  p2p::quic::feedDatagram(**ep, norvex::ByteView(data, size), from);
  p2p::quic::feedDatagram(**ep, norvex::ByteView(data, size / 2), from);
  if ((*ep)->ConnectionCount() > 2) std::abort();
  io.poll();
  (*ep)->Close();
  io.poll();
  return 0;
}
