#include "norvex/base/ticker.h"

#include <utility>

namespace norvex {

Ticker::Ticker(Clock& clock, Duration period, std::function<void()> onTick)
    : clock_(clock), period_(period), start_(clock.Now()), onTick_(std::move(onTick)) {
  std::lock_guard<std::mutex> lock(mu_);
  timer_ = clock_.AfterFunc(period_, [this] { tick(); });
}

void Ticker::tick() {
  // A copy, used after the lock: Stop does not wait for the tick whose timer it replaced.
  std::function<void()> notify;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    const Time now = clock_.Now();
    if (!pending_) {
      pending_ = true;
      pendingAt_ = now;
      ticked_.notify_all();
      notify = onTick_;
    }
    // The next point of the grid after now, however late this tick ran.
    const int64_t periods = now.Sub(start_) / period_ + 1;
    const Time next = start_.Add(period_ * periods);
    // Assigning over the timer whose call this is returns at once (see Timer::Stop).
    timer_ = clock_.AfterFunc(next.Sub(now), [this] { tick(); });
  }
  if (notify) notify();
}

std::optional<Time> Ticker::TryTake() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_ || !pending_) return std::nullopt;
  pending_ = false;
  return pendingAt_;
}

Result<Time> Ticker::Wait(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  auto waited = ctx.Wait(ticked_, lock, [&] { return pending_ || stopped_; });
  if (!waited) return Fail(waited.error());
  if (stopped_) return Fail(ErrTickerStopped);
  pending_ = false;
  return pendingAt_;
}

void Ticker::Stop() {
  Timer timer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    timer = std::move(timer_);
    ticked_.notify_all();
  }
  // Outside the lock: a tick in flight takes it, and Stop waits for that tick to return.
  timer.Stop();
}

}  // namespace norvex
