#pragma once

// The actions that background tasks hand to the interface thread. Any thread pushes; only the
// interface thread pops, one action at a time, so a drain that runs again under a modal dialog
// still takes the actions in the order they arrived.
//
// Threads: every call takes the queue's own lock; an action never runs under it.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace dovavarod::tasks {

class PendingQueue {
 public:
  using Action = std::function<void()>;

  // Queues the action; dropped when the queue is closed.
  void Push(Action action);
  // The oldest action, or none.
  std::optional<Action> Pop();
  // Drops what waits and every later push: the window that drained the queue is gone.
  void Close();
  bool Closed() const;
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::deque<Action> actions_;
  bool closed_ = false;
};

}  // namespace dovavarod::tasks
