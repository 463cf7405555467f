#pragma once

#include <string>
#include <string_view>

#include "norvex/base/error.h"
#include "p2p/multiformats/multiaddr.h"
#include "p2p/multiformats/peer_id.h"

namespace p2p::multiformats {

// A dialable address of one peer: where to reach it and who must answer there.
struct PeerAddress {
  Multiaddr transport;  // the address without its final /p2p/<id>; never empty
  PeerID id;
  std::string text;  // the text as given, surrounding white space trimmed
};

// Reads an address a user pasted or an invite carried: a multiaddr ending in /p2p/<peer id>
// with at least one component before it.
norvex::Result<PeerAddress> ParsePeerAddress(std::string_view text);

}  // namespace p2p::multiformats
