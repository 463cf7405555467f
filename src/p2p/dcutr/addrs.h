#pragma once

// Which addresses a hole punch dials and offers. A relayed peer names the addresses in its
// CONNECT, so without bounds any peer could make the host dial anything: only TCP over IPv4 or
// IPv6 (what the host dials), never a circuit, a loopback, unspecified, multicast or link-local
// address, each once, and at most kMaxDialAddrs of them.

#include <cstddef>
#include <vector>

#include "p2p/multiformats/multiaddr.h"

namespace p2p::dcutr {

inline constexpr size_t kMaxDialAddrs = 16;

// The dialable addresses of addrs in their order, a trailing /p2p/<id> taken off.
std::vector<multiformats::Multiaddr> DialableAddrs(
    const std::vector<multiformats::Multiaddr>& addrs);

}  // namespace p2p::dcutr
