#include "p2p/multiformats/addr_scope.h"

#include <algorithm>
#include <string_view>

#include "norvex/base/ip.h"

namespace p2p::multiformats {
namespace {

// Reach of an IP, from the base library's classes: dialling the unspecified address or
// anything in 0/8 reaches this host; link-local and shared (carrier-grade NAT) addresses stay
// within a private network like the RFC 1918 and unique local ones.
AddrScope scopeOfIP(norvex::ByteView raw) {
  auto ip = norvex::IP::FromBytes(raw);
  if (!ip) return AddrScope::kPublic;
  if (ip->IsLoopback() || ip->IsUnspecified() || ip->IsThisNetwork()) return AddrScope::kLoopback;
  if (ip->IsPrivate() || ip->IsLinkLocalUnicast() || ip->IsSharedAddressSpace()) {
    return AddrScope::kPrivate;
  }
  return AddrScope::kPublic;
}

// DNS names are ASCII; "localhost", "LocalHost." and "a.localhost" all name this host.
bool isLocalhostName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  constexpr std::string_view kLocalhost = "localhost";
  if (name.size() < kLocalhost.size()) return false;
  std::string_view tail = name.substr(name.size() - kLocalhost.size());
  bool match = std::equal(tail.begin(), tail.end(), kLocalhost.begin(), [](char c, char want) {
    return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == want;
  });
  return match && (name.size() == kLocalhost.size() || name[name.size() - tail.size() - 1] == '.');
}

}  // namespace

AddrScope ScopeOf(const Multiaddr& addr) {
  auto components = addr.Components();
  if (components.empty()) return AddrScope::kPublic;
  const Component& first = components.front();
  norvex::ByteView value = first.RawValue();
  switch (first.Code()) {
    case kProtoIP4:
    case kProtoIP6:
      return scopeOfIP(value);
    case kProtoDNS:
    case kProtoDNS4:
    case kProtoDNS6:
    case kProtoDNSAddr:
      return isLocalhostName(norvex::AsText(value)) ? AddrScope::kLoopback : AddrScope::kPublic;
    default:
      return AddrScope::kPublic;
  }
}

}  // namespace p2p::multiformats
