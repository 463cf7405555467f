/*
 * Hands closures between threads through a deque under one mutex, moving each action out so that
 * its caller runs it with the lock free.
 */
#include "dovavarod/tasks/pending_queue.h"

namespace dovavarod::tasks {

void PendingQueue::Push(Action action) {
  // Calling an empty std::function throws std::bad_function_call, so a null action is dropped
  // here, before it can reach the drain.
  if (!action) return;
  std::lock_guard lock(mu_);
  if (closed_) return;
  actions_.push_back(std::move(action));
}

std::optional<PendingQueue::Action> PendingQueue::Pop() {
  std::lock_guard lock(mu_);
  if (actions_.empty()) return std::nullopt;
  Action next = std::move(actions_.front());
  actions_.pop_front();
  return next;
}

void PendingQueue::Close() {
  std::deque<Action> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(actions_);
  }
  // The dropped actions are destroyed outside the lock: their captures may be large.
}

bool PendingQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t PendingQueue::Size() const {
  std::lock_guard lock(mu_);
  return actions_.size();
}

}  // namespace dovavarod::tasks
