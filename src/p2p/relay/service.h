#pragma once

// The relay service: serves "/libp2p/circuit/relay/0.2.0/hop" on a host. Peers reserve a slot
// (RESERVE) and get a signed voucher; others reach a reserved peer (CONNECT), and the service
// bridges the caller's hop stream to a stop stream it opens to that peer, within limits of
// time and data per circuit.
//
// Threads: requests run on the host's handler threads for the exchange only. Each bridged
// circuit is then carried by the host's loop (Host::Splice): no thread waits for it, and each
// direction holds at most bufferSize bytes in flight, the source's window holding the rest
// back, so the relay's memory is bounded by its circuit count.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "norvex/base/clock.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "p2p/host/host.h"
#include "p2p/relay/message.h"

namespace p2p::relay {

struct ServiceOptions {
  norvex::Duration reservationTTL = std::chrono::hours(1);
  size_t maxReservations = 128;
  size_t maxReservationsPerIP = 8;
  size_t maxCircuitsPerPeer = 16;  // circuits to one reserved peer
  size_t maxCircuits = 64;
  // Limits of one circuit, told to both ends; a circuit over either is reset on both sides.
  // Zero means none. The duration is told in whole seconds, rounded up.
  norvex::Duration circuitDuration = std::chrono::minutes(2);
  uint64_t circuitData = 16u << 20;  // per direction
  size_t bufferSize = 64u << 10;     // bytes in flight per direction of a circuit
  // Reading a request, and the stop exchange with the target.
  norvex::Duration exchangeTimeout = std::chrono::seconds(10);
};

// Whether a connection is itself relayed, so that nothing is relayed over it again.
bool IsRelayedConn(const host::ConnInfo& conn);

class Service {
 public:
  // Serves the hop protocol on h with the identity key of h (for vouchers); clock gives the
  // reservations' times.
  static norvex::Result<std::unique_ptr<Service>> Start(host::Host& h,
                                                        const crypto::PrivateKey& identity,
                                                        norvex::Clock& clock,
                                                        ServiceOptions options = {});
  ~Service();  // closes
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Stops serving and resets every circuit.
  void Close();

  size_t Reservations() const;
  size_t Circuits() const;

  struct State;

 private:
  explicit Service(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace p2p::relay
