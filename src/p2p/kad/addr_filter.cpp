/*
 * Filters addresses by comparing their scope with that of the connection they pass through;
 * CloserPeerAddrs parses each raw address and keeps, in the given order, those ShareableVia
 * admits.
 */
#include "p2p/kad/addr_filter.h"

namespace p2p::kad {

using multiformats::AddrScope;
using multiformats::Multiaddr;

bool ShareableVia(const Multiaddr& addr, AddrScope via) {
  switch (multiformats::ScopeOf(addr)) {
    case AddrScope::kPublic:
      return true;
    case AddrScope::kPrivate:
      return via != AddrScope::kPublic;
    case AddrScope::kLoopback:
      return via == AddrScope::kLoopback;
  }
  // Reached only for a scope outside the cases above, which is then not shared.
  return false;
}

std::vector<Multiaddr> CloserPeerAddrs(const PeerInfo& info, const Multiaddr& via) {
  const AddrScope viaScope = multiformats::ScopeOf(via);
  std::vector<Multiaddr> out;
  for (const auto& raw : info.addrs) {
    auto addr = Multiaddr::FromBytes(raw);
    if (addr && ShareableVia(*addr, viaScope)) out.push_back(std::move(*addr));
  }
  return out;
}

}  // namespace p2p::kad
