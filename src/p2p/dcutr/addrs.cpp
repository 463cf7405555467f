/*
 * Reduces a list of multiaddresses to those worth dialling and turns DNS names into IP addresses.
 * DialableAddrs checks and trims each entry, drops duplicates and stops at kMaxDialAddrs.
 * ResolveDialable filters, resolves the names that are left and filters again, so that a resolved
 * address meets the same rules as a literal one. No state is shared between calls, but name
 * lookups block the calling thread.
 */
#include "p2p/dcutr/addrs.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "norvex/base/ip.h"
#include "p2p/multiformats/addr_scope.h"

namespace p2p::dcutr {
namespace {

using multiformats::Multiaddr;

// Reads four bytes in network order. Private ranges such as 10/8 and 192.168/16 pass.
bool unusableV4(const uint8_t* a) {
  return a[0] == 0 || a[0] == 127 ||      // unspecified (0/8) and loopback
         (a[0] >= 224 && a[0] <= 239) ||  // multicast
         a[0] == 255 ||                   // broadcast
         (a[0] == 169 && a[1] == 254);    // link-local
}

bool unusableV6(const uint8_t* a) {
  static constexpr std::array<uint8_t, 10> kMappedPrefix{};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), a) && a[10] == 0xff && a[11] == 0xff) {
    return unusableV4(a + 12);
  }
  const bool zeroHead = std::all_of(a, a + 15, [](uint8_t b) { return b == 0; });
  if (zeroHead && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
  if (a[0] == 0xff) return true;                            // multicast
  // The mask keeps the top two bits of the second byte: fe80 to febf match, fec0 does not.
  return a[0] == 0xfe && (a[1] & 0xc0) == 0x80;             // fe80::/10
}

bool isName(const multiformats::Component& c) {
  return c.Code() == multiformats::kProtoDNS || c.Code() == multiformats::kProtoDNS4 ||
         c.Code() == multiformats::kProtoDNS6;
}

// The address as "/ip4|ip6|dns|dns4|dns6/<a>/tcp/<port>" or "/ip4|ip6/<a>/udp/<port>/quic-v1"
// when it is one worth dialling.
std::optional<Multiaddr> dialable(const Multiaddr& addr) {
  // Without the peer id, two entries that differ only in that part become equal and the duplicate
  // check can drop one.
  auto transport = addr.SplitPeer().first;
  auto parts = transport.Components();
  // The exact counts refuse anything layered on top, such as /tcp/<port>/ws, and make parts[0] and
  // parts[1] valid below.
  const bool tcp = parts.size() == 2 && parts[1].Code() == multiformats::kProtoTCP;
  const bool quic = parts.size() == 3 && parts[1].Code() == multiformats::kProtoUDP &&
                    parts[2].Code() == multiformats::kProtoQUICV1;
  if (!tcp && !quic) return std::nullopt;
  const auto ip = parts[0].RawValue();
  // An IP component of the wrong length falls through to the last branch and is refused there, as
  // it is not a name. Names are accepted for TCP only.
  if (parts[0].Code() == multiformats::kProtoIP4 && ip.size() == 4) {
    if (unusableV4(ip.data())) return std::nullopt;
  } else if (parts[0].Code() == multiformats::kProtoIP6 && ip.size() == 16) {
    if (unusableV6(ip.data())) return std::nullopt;
  } else if (quic || !isName(parts[0]) || multiformats::IsLoopback(transport)) {
    return std::nullopt;
  }
  // The OR is zero only when both bytes are, so port 256, stored as 01 00, passes.
  if (parts[1].RawValue().size() != 2 || (parts[1].RawValue()[0] | parts[1].RawValue()[1]) == 0) {
    return std::nullopt;  // port 0 reaches nobody
  }
  return transport;
}

// The TCP addresses name resolves to, in the resolver's order.
std::vector<Multiaddr> resolve(const multiformats::Component& name, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = name.Code() == multiformats::kProtoDNS4   ? AF_INET
                    : name.Code() == multiformats::kProtoDNS6 ? AF_INET6
                                                              : AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<Multiaddr> out;
  // A failed lookup gives an empty list, so one bad name does not spoil the others.
  if (getaddrinfo(name.Value().c_str(), nullptr, &hints, &found) != 0) return out;
  for (const addrinfo* i = found; i != nullptr; i = i->ai_next) {
    std::optional<norvex::IP> ip;
    if (i->ai_family == AF_INET) {
      // The address is stored in network byte order, so its bytes can be used as they stand.
      const auto& a = reinterpret_cast<const sockaddr_in*>(i->ai_addr)->sin_addr;
      ip = norvex::IP::FromBytes(norvex::ByteView(reinterpret_cast<const uint8_t*>(&a), 4));
    } else if (i->ai_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6*>(i->ai_addr)->sin6_addr;
      ip = norvex::IP::FromBytes(norvex::ByteView(a.s6_addr, 16));
    }
    if (!ip) continue;
    auto m = Multiaddr::Parse((ip->Is4() ? "/ip4/" : "/ip6/") + ip->String() + "/tcp/" +
                              std::to_string(port));
    if (m) out.push_back(std::move(*m));
  }
  freeaddrinfo(found);
  return out;
}

}  // namespace

bool IsQUICAddr(const Multiaddr& addr) { return addr.HasProtocol(multiformats::kProtoQUICV1); }

std::vector<Multiaddr> DialableAddrs(const std::vector<Multiaddr>& addrs) {
  std::vector<Multiaddr> out;
  for (const Multiaddr& a : addrs) {
    // Refused and repeated entries do not use up the limit, as only accepted ones are in out.
    if (out.size() == kMaxDialAddrs) break;
    auto d = dialable(a);
    if (d && std::find(out.begin(), out.end(), *d) == out.end()) out.push_back(std::move(*d));
  }
  return out;
}

std::vector<Multiaddr> ResolveDialable(const std::vector<Multiaddr>& addrs) {
  std::vector<Multiaddr> resolved;
  // Filtering first bounds the number of lookups by kMaxDialAddrs. A name's addresses take its
  // place in the list, so the caller's order is kept.
  for (const Multiaddr& a : DialableAddrs(addrs)) {
    const auto parts = a.Components();
    if (!isName(parts[0])) {
      resolved.push_back(a);
      continue;
    }
    const auto port = a.PortForProtocol(multiformats::kProtoTCP);
    if (!port) continue;
    for (auto& r : resolve(parts[0], *port)) resolved.push_back(std::move(r));
  }
  // A name may resolve to loopback, to an address already listed or to more addresses than the
  // limit allows.
  return DialableAddrs(resolved);
}

}  // namespace p2p::dcutr
