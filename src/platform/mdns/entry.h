#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::mdns {

// A service instance the browser has resolved completely.
struct Entry {
  std::string Instance;  // the instance label
  std::string Service;   // "_norvex._udp"
  std::string Domain;    // "local."
  std::string HostName;  // "norvex-0123abcd.local."
  int Port = 0;
  std::vector<std::string> Text;
  std::vector<std::array<uint8_t, 4>> AddrIPv4;
  std::vector<std::array<uint8_t, 16>> AddrIPv6;

  friend bool operator==(const Entry&, const Entry&) = default;
};

}  // namespace platform::mdns
