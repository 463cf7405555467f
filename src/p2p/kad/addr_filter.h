#pragma once

// Which addresses of other peers the router takes in from answers and hands out in replies.
// A private or loopback address only means something to peers on the same network or host, and
// the router cannot tell whether it is reachable; so it trusts such an address only from a peer
// that is itself on such a network, and gives it only to one.

#include <vector>

#include "p2p/kad/message.h"
#include "p2p/multiformats/addr_scope.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::kad {

// Whether addr may pass through a peer whose connection with us has a remote address of scope
// via: a public address always, a private one when via is private or loopback, a loopback one
// only when via is loopback.
bool ShareableVia(const multiformats::Multiaddr& addr, multiformats::AddrScope via);

// The addresses to keep of a closer peer in an answer that came over a connection whose remote
// address is via: the ones that parse and are shareable through it.
std::vector<multiformats::Multiaddr> CloserPeerAddrs(const PeerInfo& info,
                                                     const multiformats::Multiaddr& via);

}  // namespace p2p::kad
