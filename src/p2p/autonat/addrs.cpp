/*
 * Decides by protocol codes and IP values which addresses may be tested, and compares two
 * addresses by shape or by IP. The checks work on the split components, and lengths are tested
 * before an index is used.
 */
#include "p2p/autonat/addrs.h"

#include "norvex/base/ip.h"
#include "p2p/multiformats/addr_scope.h"

namespace p2p::autonat {

using multiformats::Multiaddr;

std::optional<Multiaddr> Testable(const Multiaddr& addr, AddrPolicy policy) {
  const auto [transport, id] = addr.SplitPeer();
  const auto parts = transport.Components();
  const bool tcp = parts.size() == 2 && parts[1].Code() == multiformats::kProtoTCP;
  const bool quic = parts.size() == 3 && parts[1].Code() == multiformats::kProtoUDP &&
                    parts[2].Code() == multiformats::kProtoQUICV1;
  if (!tcp && !quic) return std::nullopt;
  const uint64_t family = parts[0].Code();
  if (family != multiformats::kProtoIP4 && family != multiformats::kProtoIP6) return std::nullopt;
  const auto port =
      transport.PortForProtocol(tcp ? multiformats::kProtoTCP : multiformats::kProtoUDP);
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

bool SameTransport(const Multiaddr& a, const Multiaddr& b) {
  const auto pa = a.Components();
  const auto pb = b.Components();
  if (pa.size() != pb.size()) return false;
  for (size_t i = 0; i < pa.size(); ++i) {
    if (pa[i].Code() != pb[i].Code()) return false;
  }
  return true;
}

bool SameIP(const Multiaddr& a, const Multiaddr& b) {
  const auto pa = a.Components();
  const auto pb = b.Components();
  if (pa.empty() || pb.empty()) return false;
  auto ia = norvex::IP::FromBytes(pa[0].RawValue());
  auto ib = norvex::IP::FromBytes(pb[0].RawValue());
  // FromBytes sees only raw bytes, so the codes must also show that both components are IPs.
  return (pa[0].Code() == multiformats::kProtoIP4 || pa[0].Code() == multiformats::kProtoIP6) &&
         (pb[0].Code() == multiformats::kProtoIP4 || pb[0].Code() == multiformats::kProtoIP6) &&
         ia && ib && *ia == *ib;
}

}  // namespace p2p::autonat
