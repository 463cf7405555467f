#include "p2p/dcutr/addrs.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace p2p::dcutr {
namespace {

using multiformats::Multiaddr;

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
  return a[0] == 0xfe && (a[1] & 0xc0) == 0x80;             // fe80::/10
}

// The address as "/ip4|ip6/<a>/tcp/<port>" when it is one worth dialling.
std::optional<Multiaddr> dialable(const Multiaddr& addr) {
  auto transport = addr.SplitPeer().first;
  auto parts = transport.Components();
  if (parts.size() != 2 || parts[1].Code() != multiformats::kProtoTCP) return std::nullopt;
  const auto ip = parts[0].RawValue();
  if (parts[0].Code() == multiformats::kProtoIP4 && ip.size() == 4) {
    if (unusableV4(ip.data())) return std::nullopt;
  } else if (parts[0].Code() == multiformats::kProtoIP6 && ip.size() == 16) {
    if (unusableV6(ip.data())) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (parts[1].RawValue().size() != 2 || (parts[1].RawValue()[0] | parts[1].RawValue()[1]) == 0) {
    return std::nullopt;  // port 0 reaches nobody
  }
  return transport;
}

}  // namespace

std::vector<Multiaddr> DialableAddrs(const std::vector<Multiaddr>& addrs) {
  std::vector<Multiaddr> out;
  for (const Multiaddr& a : addrs) {
    if (out.size() == kMaxDialAddrs) break;
    auto d = dialable(a);
    if (d && std::find(out.begin(), out.end(), *d) == out.end()) out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace p2p::dcutr
