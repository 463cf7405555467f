#include "p2p/autonat/addrs.h"

#include "norvex/base/ip.h"
#include "p2p/multiformats/addr_scope.h"

namespace p2p::autonat {

using multiformats::Multiaddr;

std::optional<Multiaddr> Testable(const Multiaddr& addr, AddrPolicy policy) {
  const auto [transport, id] = addr.SplitPeer();
  const auto parts = transport.Components();
  if (parts.size() != 2) return std::nullopt;
  const uint64_t family = parts[0].Code();
  if (family != multiformats::kProtoIP4 && family != multiformats::kProtoIP6) return std::nullopt;
  if (parts[1].Code() != multiformats::kProtoTCP) return std::nullopt;
  const auto port = transport.PortForProtocol(multiformats::kProtoTCP);
  if (!port || *port == 0) return std::nullopt;
  const auto ip = norvex::IP::FromBytes(parts[0].RawValue());
  if (!ip) return std::nullopt;
  if (ip->IsUnspecified() || ip->IsThisNetwork() || ip->IsMulticast() || ip->IsLinkLocalUnicast() ||
      *ip == norvex::IP::V4(255, 255, 255, 255)) {
    return std::nullopt;
  }
  const auto scope = multiformats::ScopeOf(transport);
  if (scope != multiformats::AddrScope::kPublic && !policy.allowPrivate) return std::nullopt;
  return transport;
}

bool SameIP(const Multiaddr& a, const Multiaddr& b) {
  const auto pa = a.Components();
  const auto pb = b.Components();
  if (pa.empty() || pb.empty()) return false;
  auto ia = norvex::IP::FromBytes(pa[0].RawValue());
  auto ib = norvex::IP::FromBytes(pb[0].RawValue());
  return (pa[0].Code() == multiformats::kProtoIP4 || pa[0].Code() == multiformats::kProtoIP6) &&
         (pb[0].Code() == multiformats::kProtoIP4 || pb[0].Code() == multiformats::kProtoIP6) &&
         ia && ib && *ia == *ib;
}

}  // namespace p2p::autonat
