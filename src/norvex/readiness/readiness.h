#pragma once

// Waiting until the DHT service has reached what a caller needs (relay addresses, a published
// peer advertisement, a published mailbox advertisement), by polling its state.
//
// Threads: the wait runs on its caller's thread; the clock's timers drive the polling.

#include <functional>
#include <string>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/discovery/dht/state.h"

namespace norvex::readiness {

// What to wait for; a flag not set is never looked at.
struct Targets {
  bool Relay = false;    // relay addresses exist
  bool DHT = false;      // the peer advertisement was published
  bool Mailbox = false;  // a mailbox advertisement was published

  // The set flags' labels in the order relay, dht, mailbox, joined by ","; empty for none.
  std::string String() const;
};

// Returns the current DHT state; it must hand out a copy (dht::Service::State does).
using StateFunc = std::function<dht::State()>;

// Reads the state at once and then every 250 ms until every set target holds. Succeeds at once,
// reading nothing, without a state function, without targets or with a time-out of 0 or less.
// Ends with ctx's own error when ctx ends first; after the time-out, with an error naming the
// first missing target. The clock is the system's unless a test gives its own.
Result<void> WaitForDHTState(const Context& ctx, const StateFunc& state, const Targets& targets,
                             Duration timeout, Clock& clock = SystemClock());

}  // namespace norvex::readiness
