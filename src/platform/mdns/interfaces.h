#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "norvex/base/error.h"

namespace platform::mdns {

// One IPv4 address of an interface with its network mask.
struct IPv4Net {
  std::array<uint8_t, 4> address{};
  std::array<uint8_t, 4> mask{};

  bool Contains(const std::array<uint8_t, 4>& other) const;
};

// A network interface as the system lists it.
struct Interface {
  std::string name;
  unsigned index = 0;
  bool up = false;
  bool multicast = false;
  bool loopback = false;
  std::vector<IPv4Net> ipv4;
};

// The host's interfaces in the system's order, each once with all its IPv4 addresses.
norvex::Result<std::vector<Interface>> ListInterfaces();

}  // namespace platform::mdns
