#pragma once

// Auto relay with a static relay list: the host keeps a reservation at each relay, refreshes it
// before it expires and takes it again when the relay's connection was lost, and tells its
// circuit addresses ("<relay>/p2p/<relay id>/p2p-circuit") on the host's event bus as an
// AutoRelayAddrsUpdated whenever they change.
//
// Threads: one task of its own, which sleeps on the clock between passes; a pass reserves at the
// relays one after another.

#include <chrono>
#include <memory>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "p2p/host/host.h"
#include "p2p/relay/circuit_addr.h"

namespace p2p::relay {

struct AutoRelayOptions {
  // Each ends in /p2p/<relay id>; the part before it is how the relay is dialled.
  std::vector<Multiaddr> staticRelays;
  // Connect and reservation at one relay together.
  norvex::Duration reserveTimeout = std::chrono::seconds(15);
  // A reservation is refreshed this long before it expires.
  norvex::Duration refreshBefore = std::chrono::minutes(2);
  // How often the relays' connections are looked at between refreshes.
  norvex::Duration checkInterval = std::chrono::seconds(30);
  // The wait after a failed reservation before that relay is tried again.
  norvex::Duration retry = std::chrono::seconds(30);
};

class AutoRelay {
 public:
  // Fails when a relay address has no /p2p/ peer id; the first pass runs on the task.
  static norvex::Result<std::unique_ptr<AutoRelay>> Start(host::Host& h, norvex::Clock& clock,
                                                          AutoRelayOptions options);
  ~AutoRelay();  // closes
  AutoRelay(const AutoRelay&) = delete;
  AutoRelay& operator=(const AutoRelay&) = delete;

  // Ends the task and waits for it. The reservations stay until they expire.
  void Close();
  // The circuit addresses of the reservations held now, sorted.
  std::vector<Multiaddr> Addrs() const;

  struct State;

 private:
  explicit AutoRelay(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace p2p::relay
