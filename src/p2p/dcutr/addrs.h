#pragma once

// Which addresses a hole punch dials and offers. A relayed peer names the addresses in its
// CONNECT, so without bounds any peer could make the host dial anything: only TCP over IPv4, IPv6
// or a DNS name (some peers take only names for public) and QUIC v1 over IPv4 or IPv6, never a
// circuit, a loopback,
// unspecified, multicast or link-local address, nor a name of this host ("localhost"), each
// once, and at most kMaxDialAddrs of them. A name is resolved before it is dialled, and what it
// resolves to is held to the same rules.

#include <cstddef>
#include <vector>

#include "p2p/multiformats/multiaddr.h"

namespace p2p::dcutr {

inline constexpr size_t kMaxDialAddrs = 16;

// Whether a dialable address is a QUIC one (else it is TCP).
bool IsQUICAddr(const multiformats::Multiaddr& addr);

// The dialable addresses of addrs in their order, a trailing /p2p/<id> taken off.
std::vector<multiformats::Multiaddr> DialableAddrs(
    const std::vector<multiformats::Multiaddr>& addrs);

// DialableAddrs with each name replaced by the addresses it resolves to (/dns4 to IPv4, /dns6 to
// IPv6, /dns to both), so that the host can dial every one. Names go to the system resolver, which
// blocks for as long as it takes; a name that resolves to nothing is dropped.
std::vector<multiformats::Multiaddr> ResolveDialable(
    const std::vector<multiformats::Multiaddr>& addrs);

}  // namespace p2p::dcutr
