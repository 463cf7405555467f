#pragma once

// Circuits as connections of the host: dialling "<relay>/p2p/<R>/p2p-circuit/p2p/<T>" opens a
// hop CONNECT and the host secures and multiplexes the relayed stream; a relay's stop CONNECT
// becomes an inbound connection of the host, within its inbound limits. Either connection's
// remote address holds "/p2p-circuit", and it is limited when the relay announced a limit.

#include <chrono>
#include <optional>

#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "p2p/host/host.h"
#include "p2p/relay/message.h"

namespace p2p::relay {

// Registers the circuit dialer on h and serves the stop protocol for it. exchangeTimeout bounds
// the stop exchange and the start of an inbound connection's upgrade.
norvex::Result<void> EnableCircuits(host::Host& h,
                                    norvex::Duration exchangeTimeout = std::chrono::seconds(10));

// Whether a relay's limit limits anything.
bool Limits(const std::optional<Limit>& limit);

}  // namespace p2p::relay
