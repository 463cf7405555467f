#pragma once

#include "p2p/multiformats/multiaddr.h"

namespace p2p::multiformats {

// How far an address reaches, judged by its first component (for a relayed address, the
// relay's): ordered from the widest to the narrowest.
enum class AddrScope {
  kPublic,   // anything not below, also an address that starts with no IP or DNS component
  kPrivate,  // RFC 1918, shared address space 100.64/10, link-local 169.254/16 and fe80::/10,
             // unique local fc00::/7
  kLoopback  // 127/8, ::1, the unspecified 0/8 and :: (dialling them reaches this host), and
             // the DNS name "localhost" and names under it
};

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) has the scope of its IPv4 address.
AddrScope ScopeOf(const Multiaddr& addr);

inline bool IsLoopback(const Multiaddr& addr) { return ScopeOf(addr) == AddrScope::kLoopback; }
inline bool IsPrivate(const Multiaddr& addr) { return ScopeOf(addr) == AddrScope::kPrivate; }

}  // namespace p2p::multiformats
