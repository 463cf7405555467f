#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "platform/mdns/interfaces.h"

namespace platform::mdns {

inline constexpr uint16_t kPort = 5353;
inline constexpr std::array<uint8_t, 4> kGroup = {224, 0, 0, 251};

// A datagram that passed the socket's checks, with where it came from and which chosen
// interface took it in.
struct Packet {
  norvex::Bytes data;
  std::array<uint8_t, 4> source{};
  uint16_t sourcePort = 0;
  const Interface* via = nullptr;
};

// What the socket let through and what it turned away.
struct SocketCounters {
  uint64_t received = 0;
  uint64_t sent = 0;
  // From an interface we did not choose, or from a source off the interface's subnets.
  uint64_t offSubnet = 0;
};

// A UDP socket on port 5353 of every IPv4 address, shared with the other responders of the host
// (address and port reuse), that has joined 224.0.0.251 on each chosen interface and sends
// through a given interface with TTL 255, as RFC 6762 section 11 asks.
class Socket {
 public:
  // Fails when the socket cannot be made or bound, or when no interface could join the group.
  static norvex::Result<std::unique_ptr<Socket>> Open(std::vector<Interface> interfaces);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  const std::vector<Interface>& Interfaces() const { return interfaces_; }

  // Sends to the group through interface ifc.
  norvex::Result<void> SendMulticast(norvex::ByteView data, const Interface& ifc);
  // Sends to one address and port through interface ifc (unicast replies).
  norvex::Result<void> SendTo(norvex::ByteView data, const std::array<uint8_t, 4>& address,
                              uint16_t port, const Interface& ifc);

  // The next datagram from a chosen interface and a source on its subnet; nothing when wait
  // passes or ctx ends first. Datagrams from elsewhere are dropped and counted.
  norvex::Result<std::optional<Packet>> Receive(const norvex::Context& ctx, norvex::Duration wait);

  SocketCounters Counters() const;

 private:
  Socket(int fd, int wake, std::vector<Interface> interfaces);

  const int fd_;
  const int wake_;  // an eventfd that the context's end writes to
  const std::vector<Interface> interfaces_;
  mutable std::mutex mu_;
  SocketCounters counters_;
};

}  // namespace platform::mdns
