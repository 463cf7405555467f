#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "platform/mdns/entry_queue.h"
#include "platform/mdns/interfaces.h"
#include "platform/mdns/message.h"
#include "platform/mdns/socket.h"

namespace platform::mdns {

struct BrowserOptions {
  // PTR queries go out at once, then after this, doubling each time up to maxQueryInterval
  // (RFC 6762 section 5.2).
  norvex::Duration firstQueryInterval = std::chrono::seconds(1);
  norvex::Duration maxQueryInterval = std::chrono::hours(1);
  // Instances held at once; past that the one heard of least recently is forgotten.
  size_t maxInstances = 4096;
};

struct BrowserCounters {
  uint64_t queries = 0;      // query messages sent, one per interface
  uint64_t responses = 0;    // responses taken in
  uint64_t badMessages = 0;  // datagrams that did not decode, dropped
  uint64_t goodbyes = 0;     // instances withdrawn by a PTR record with TTL 0
  uint64_t entries = 0;      // entries handed to the queue
  SocketCounters socket;
};

// Finds the instances of one service type on the chosen interfaces, over IPv4.
class Browser {
 public:
  // Opens the socket on the interfaces; fails when it cannot.
  static norvex::Result<std::unique_ptr<Browser>> Create(std::vector<Interface> interfaces,
                                                         BrowserOptions options = {});

  // Browses for service ("_norvex._udp") in domain ("local.") until ctx ends: queries at
  // doubling intervals, takes in every response it hears, asks for what an instance lacks, and
  // hands each complete instance to queue, again whenever it changes. Closes queue when it
  // returns. Fails at once when the service type is not one (the queue closed as well).
  norvex::Result<void> Browse(const norvex::Context& ctx, std::string_view service,
                              std::string_view domain, EntryQueue& queue);

  BrowserCounters Counters() const;

 private:
  Browser(std::unique_ptr<Socket> socket, BrowserOptions options)
      : socket_(std::move(socket)), options_(options) {}
  void query(std::vector<Question> questions, std::vector<Record> known);

  std::unique_ptr<Socket> socket_;
  const BrowserOptions options_;
  mutable std::mutex mu_;
  BrowserCounters counters_;
};

}  // namespace platform::mdns
