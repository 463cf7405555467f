#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "platform/mdns/entry.h"

namespace platform::mdns {

// What Send returns once the queue is closed.
inline const norvex::Error ErrQueueClosed = norvex::NewError("mdns entry queue closed");

// A queue without buffer: Send hands one entry to a Receive and returns only once it was taken,
// so the browser never gets ahead of the one who reads.
class EntryQueue {
 public:
  // Waits until a receiver takes entry. Fails with ctx's error (the entry not taken) or
  // ErrQueueClosed.
  norvex::Result<void> Send(const norvex::Context& ctx, Entry entry);
  // The next entry; nothing once the queue is closed.
  std::optional<Entry> Receive();
  // Wakes every waiter; later calls do nothing.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Entry> slot_;
  uint64_t taken_ = 0;  // entries handed over so far
  bool closed_ = false;
};

}  // namespace platform::mdns
