#pragma once

// The interface thread never waits for background work: a wait there stops every repaint and
// every timer of the window for as long as the work takes, which on the network is seconds. The
// shell marks the thread when it starts; the two waits it still makes there, before the window
// exists, go through Await and process events meanwhile. A wait there that processes nothing
// stops a debug build, and so does a call into a host's event loop (p2p::host::Loop::Call).
//
// Threads: a mark belongs to the thread that made it.

#include <cassert>
#include <chrono>
#include <functional>
#include <future>

#include "norvex/base/no_wait_thread.h"

namespace dovavarod::tasks {

// Marks the calling thread as the interface thread while it lives.
class InterfaceThreadMark {
 public:
  InterfaceThreadMark() : before_(norvex::OnNoWaitThread()) { norvex::MarkNoWaitThread(true); }
  ~InterfaceThreadMark() { norvex::MarkNoWaitThread(before_); }
  InterfaceThreadMark(const InterfaceThreadMark&) = delete;
  InterfaceThreadMark& operator=(const InterfaceThreadMark&) = delete;

 private:
  bool before_;
};

inline bool OnInterfaceThread() { return norvex::OnNoWaitThread(); }

// The result of a task. With processEvents, which runs the caller's event loop for a moment, it
// runs every tick until the result is there; without, the calling thread blocks, which a debug
// build refuses on the interface thread.
template <class T>
T Await(std::future<T>& result, const std::function<void()>& processEvents = nullptr) {
  if (processEvents) {
    while (result.wait_for(std::chrono::milliseconds(16)) != std::future_status::ready) {
      processEvents();
    }
    return result.get();
  }
  assert(!OnInterfaceThread() && "a blocking wait on the interface thread");
  return result.get();
}

}  // namespace dovavarod::tasks
