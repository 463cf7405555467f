/*
 * Passes entries one at a time from sender to receiver through a single slot; both sides wait on
 * the same condition variable, so a change of state wakes all waiters.
 */
#include "platform/mdns/entry_queue.h"

namespace platform::mdns {

norvex::Result<void> EntryQueue::Send(const norvex::Context& ctx, Entry entry) {
  std::unique_lock lock(mu_);
  if (auto free = ctx.Wait(cv_, lock, [&] { return closed_ || !slot_; }); !free) return free;
  if (closed_) return norvex::Fail(ErrQueueClosed);
  slot_ = std::move(entry);
  const uint64_t mine = taken_ + 1;
  cv_.notify_all();
  auto done = ctx.Wait(cv_, lock, [&] { return closed_ || taken_ >= mine; });
  // Tested before done and closed_, so that an entry taken just as the context ended or the queue
  // closed still counts as sent.
  if (taken_ >= mine) return {};
  slot_.reset();  // withdrawn: nobody took it
  cv_.notify_all();
  if (!done) return done;
  return norvex::Fail(ErrQueueClosed);
}

std::optional<Entry> EntryQueue::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || slot_.has_value(); });
  if (!slot_) return std::nullopt;
  std::optional<Entry> out = std::move(slot_);
  slot_.reset();
  ++taken_;
  cv_.notify_all();
  return out;
}

void EntryQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace platform::mdns
