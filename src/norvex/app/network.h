#pragma once

// Steering of the network services that belongs to no domain: the STUN hint policy, the
// local-network address hints and the DHT bootstrap entries.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvex/app/dht_handle.h"
#include "norvex/base/error.h"
#include "norvex/connectivity/state.h"
#include "norvex/discovery/peer.h"

namespace norvex::app {

// Whether the recent attempts favour relays and failures enough to stop advertising the
// STUN-derived hints, with the reason.
std::pair<bool, std::string> shouldSuppressSTUNHints(
    const std::vector<connectivity::AttemptOutcome>& outcomes);

// The dialable addresses of a peer found on the local network.
std::vector<std::string> mdnsPeerAddressHints(const discovery::Peer& peer);
// The peer id text of an announced identity key.
Result<std::string> mdnsPeerID(std::string_view identityKey);

// A bootstrap entry trimmed and checked: "empty DHT bootstrap peer", or
// "parse DHT bootstrap peer %q: %w".
Result<std::string> normalizeDHTBootstrapPeer(std::string_view text);

}  // namespace norvex::app
