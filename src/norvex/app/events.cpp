/*
 * Implements a bounded queue between many pushing threads and one draining consumer. Push and
 * Drain share the pending flag: the push that sets it calls the wake, and later pushes stay quiet
 * until a drain clears it.
 */
#include "norvex/app/events.h"

#include <utility>

namespace norvex::app {

// A capacity of 0 becomes 1, otherwise each event would be dropped as it was pushed.
EventQueue::EventQueue(size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}

void EventQueue::SetWake(std::function<void()> wake) {
  std::lock_guard lock(wakeMu_);
  wake_ = std::move(wake);
  if (!wake_) return;
  // Events queued before the consumer was there would otherwise wait for the next push.
  bool waiting = false;
  {
    std::lock_guard queue(mu_);
    waiting = !events_.empty();
    if (waiting) wakePending_ = true;
  }
  if (waiting) wake_();
}

void EventQueue::Push(AppEvent event) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    while (events_.size() > capacity_) {
      events_.pop_front();
      ++dropped_;
    }
    if (!wakePending_) {
      wakePending_ = true;
      wake = true;
    }
  }
  // The queue's lock is already released here, so the wake may itself drain.
  if (!wake) return;
  std::lock_guard lock(wakeMu_);
  if (wake_) wake_();
}

EventBatch EventQueue::Drain() {
  std::lock_guard lock(mu_);
  EventBatch out;
  out.Events.assign(std::make_move_iterator(events_.begin()),
                    std::make_move_iterator(events_.end()));
  events_.clear();
  out.Dropped = std::exchange(dropped_, 0);
  wakePending_ = false;
  return out;
}

size_t EventQueue::Size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

}  // namespace norvex::app
