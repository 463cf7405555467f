#pragma once

// The wait's helpers, open to its tests.

#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/discovery/dht/state.h"
#include "norvex/readiness/readiness.h"

namespace norvex::readiness {

// Why the wait ran out, from the last state read: the first missing target in the order relay,
// dht, mailbox, with the error the state recorded for it when there is one.
Error timeoutError(const Targets& targets, Duration timeout, const dht::State& st);

}  // namespace norvex::readiness
