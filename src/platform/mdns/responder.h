#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/task_group.h"
#include "platform/mdns/interfaces.h"
#include "platform/mdns/message.h"
#include "platform/mdns/socket.h"

namespace platform::mdns {

// One DNS-SD service instance to announce.
struct ServiceInfo {
  std::string instance;           // one label: "norvex-0123abcd"
  std::string service;            // "_norvex._udp"
  std::string domain = "local.";  // only "local." is multicast
  int port = 0;                   // 1 to 65535
  std::vector<std::string> txt;   // each at most 255 bytes
};

struct ResponderOptions {
  // Announcements at start (RFC 6762 section 8.3 asks for at least two, a second apart).
  int announcements = 2;
  norvex::Duration announceInterval = std::chrono::seconds(1);
};

// Record lifetimes (RFC 6762 section 10): records naming the host 120 s, the others 75 min.
inline constexpr uint32_t kHostRecordTTL = 120;
inline constexpr uint32_t kOtherRecordTTL = 4500;
// A reply to a legacy unicast query (source port other than 5353) holds no longer TTL.
inline constexpr uint32_t kLegacyUnicastTTL = 10;

struct ResponderCounters {
  uint64_t announcements = 0;  // announcement messages, one per interface and round
  uint64_t answers = 0;        // replies sent to queries
  uint64_t goodbyes = 0;       // goodbye messages, one per interface
  uint64_t badMessages = 0;    // datagrams that did not decode, dropped
  SocketCounters socket;
};

// Answers for one service on the chosen interfaces, from Register until Shutdown: PTR, SRV and
// TXT records and the A records of each interface's own addresses (so a neighbour learns the
// address it can reach us on). The host name is the instance label in "local.". Probing is left
// out: the instance names that callers choose are unique by construction.
class Responder {
 public:
  // Validates the service, opens the socket on the interfaces and starts announcing.
  static norvex::Result<std::unique_ptr<Responder>> Register(ServiceInfo info,
                                                             std::vector<Interface> interfaces,
                                                             ResponderOptions options = {});
  ~Responder() { Shutdown(); }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Stops answering and sends goodbye records (TTL 0) on every interface. Later calls do
  // nothing.
  void Shutdown();

  ResponderCounters Counters() const;

 private:
  Responder(ServiceInfo info, std::unique_ptr<Socket> socket, ResponderOptions options);
  void run(const norvex::Context& ctx);
  void answer(const Message& query, const Packet& packet);
  std::vector<Record> records(const Interface& ifc, uint16_t type, uint32_t ttlCap) const;
  void send(const Message& message, const Interface& ifc, const std::array<uint8_t, 4>* to,
            uint16_t port, uint64_t ResponderCounters::*counter);

  const ServiceInfo info_;
  const ResponderOptions options_;
  const Name serviceName_;
  const Name instanceName_;
  const Name hostName_;
  std::unique_ptr<Socket> socket_;
  mutable std::mutex mu_;  // guards counters_ and shutdown_
  ResponderCounters counters_;
  bool shutdown_ = false;
  // When each record type was last multicast on each interface (RFC 6762 section 6: at most
  // once a second). Touched only by the answering task.
  std::map<std::pair<unsigned, uint16_t>, std::chrono::steady_clock::time_point> lastMulticast_;
  norvex::TaskGroup tasks_{{.MaxThreads = 1}};
};

}  // namespace platform::mdns
