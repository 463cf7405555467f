/*
 * Turns the flat list from getifaddrs, where an interface can appear once per address, into one
 * Interface per name, and tells whether an address lies in a given subnet.
 */
#include "platform/mdns/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "norvex/base/format.h"
#include "norvex/base/oserror.h"

namespace platform::mdns {

bool IPv4Net::Contains(const std::array<uint8_t, 4>& other) const {
  for (size_t i = 0; i < 4; ++i) {
    if ((address[i] & mask[i]) != (other[i] & mask[i])) return false;
  }
  return true;
}

norvex::Result<std::vector<Interface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return norvex::Fail(norvex::SyscallError("getifaddrs", errno));
  std::vector<Interface> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    Interface* entry = nullptr;
    // Searched again for each node, since a push_back may move the elements and leave an older
    // pointer dangling.
    for (auto& known : out) {
      if (known.name == it->ifa_name) entry = &known;
    }
    if (entry == nullptr) {
      Interface fresh;
      fresh.name = it->ifa_name;
      fresh.index = if_nametoindex(it->ifa_name);
      fresh.up = (it->ifa_flags & IFF_UP) != 0;
      fresh.multicast = (it->ifa_flags & IFF_MULTICAST) != 0;
      fresh.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(fresh));
      entry = &out.back();
    }
    // An interface without an IPv4 address stays in the result with an empty ipv4 list.
    if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET) {
      IPv4Net net;
      const auto* addr = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::memcpy(net.address.data(), &addr->sin_addr, 4);
      if (it->ifa_netmask != nullptr) {
        const auto* mask = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask);
        std::memcpy(net.mask.data(), &mask->sin_addr, 4);
      }
      entry->ipv4.push_back(net);
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace platform::mdns
