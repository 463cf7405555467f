#pragma once

// Which addresses AutoNAT tests and dials: plain TCP or QUIC v1 over IPv4 or IPv6
// ("/ip4/<a>/tcp/<p>", "/ip4/<a>/udp/<p>/quic-v1", optionally ending in /p2p/<id>), never
// relayed, and reaching beyond the local network.

#include <optional>

#include "p2p/multiformats/multiaddr.h"

namespace p2p::autonat {

struct AddrPolicy {
  // Also loopback and private (RFC 1918, RFC 4193) addresses: for tests on one machine.
  bool allowPrivate = false;
};

// The address as "/ip4|ip6/<a>/tcp/<p>" or "/ip4|ip6/<a>/udp/<p>/quic-v1" when AutoNAT may
// test or dial it, else nullopt. A
// trailing /p2p/<id> is dropped. Link-local, multicast, broadcast and unspecified addresses are
// never taken, whatever the policy.
std::optional<multiformats::Multiaddr> Testable(const multiformats::Multiaddr& addr,
                                                AddrPolicy policy);

// Whether both addresses have the same protocols (IP family and transport), whatever their
// values.
bool SameTransport(const multiformats::Multiaddr& a, const multiformats::Multiaddr& b);

// Whether both addresses start with the same IP.
bool SameIP(const multiformats::Multiaddr& a, const multiformats::Multiaddr& b);

}  // namespace p2p::autonat
