#include "p2p/multiformats/addr_scope.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace p2p::multiformats {
namespace {

AddrScope scopeOfIP4(norvex::ByteView ip) {
  const uint8_t a = ip[0], b = ip[1];
  if (a == 127 || a == 0) return AddrScope::kLoopback;
  if (a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) ||
      (a == 169 && b == 254) || (a == 100 && (b & 0xc0) == 64)) {
    return AddrScope::kPrivate;
  }
  return AddrScope::kPublic;
}

AddrScope scopeOfIP6(norvex::ByteView ip) {
  constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.begin())) {
    return scopeOfIP4(ip.subspan(12));
  }
  if (std::all_of(ip.begin(), ip.end() - 1, [](uint8_t x) { return x == 0; }) && ip[15] <= 1) {
    return AddrScope::kLoopback;  // :: and ::1
  }
  if ((ip[0] & 0xfe) == 0xfc || (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80)) {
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
      return scopeOfIP4(value);
    case kProtoIP6:
      return scopeOfIP6(value);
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
