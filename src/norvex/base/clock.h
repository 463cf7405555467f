#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"

namespace norvex {

namespace detail {
struct TimerEntry;
struct TimerQueue;
}  // namespace detail

// A pending call made by Clock::AfterFunc. Destroying the handle stops the timer, as Stop does.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&& other) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { Stop(); }

  // Keeps the call from happening. True when that stopped it; false when it had run, was
  // running or was stopped already. If the call is running on another thread, Stop waits for it
  // to return, so whatever it touches may be freed right after; from inside the call itself it
  // returns at once. So never stop a timer while holding a lock its call takes.
  bool Stop() noexcept;

 private:
  friend struct detail::TimerQueue;
  explicit Timer(std::shared_ptr<detail::TimerEntry> entry) : entry_(std::move(entry)) {}

  std::shared_ptr<detail::TimerEntry> entry_;
};

// Where services read the time and wait for it. Services take a Clock& (the system clock by
// default) instead of reading the wall clock, so that tests can run them at a fixed instant and
// fire their timers by hand with a ManualClock.
class Clock {
 public:
  virtual ~Clock() = default;

  // The current wall time.
  virtual Time Now() const = 0;
  // A reading of the steady clock, for lifetimes and intervals that a change of the wall clock
  // must not stretch or cut short. A manual clock's moves with its wall time.
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;

  // Calls fn once, d from now, never on the calling thread: the system clock calls it on its
  // timer thread (at once for d <= 0), a manual clock on the thread that advances it to the time
  // (on the next Advance for d <= 0). fn must be short; work that blocks belongs on a TaskGroup.
  [[nodiscard]] virtual Timer AfterFunc(Duration d, std::function<void()> fn) = 0;

  // Sleeps for d on this clock, returning early with ctx's error if it ends first.
  Result<void> Sleep(const Context& ctx, Duration d);

  // The time passed since t.
  Duration Since(Time t) const { return Now().Sub(t); }
};

// The process's clock: Time::Now for the wall time, timers on the steady clock so that changes
// of the wall clock neither fire nor delay them.
Clock& SystemClock();

// A clock for tests that moves only when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time start = Time::FromUnix(1'700'000'000));
  ~ManualClock() override;

  Time Now() const override;
  std::chrono::steady_clock::time_point SteadyNow() const override;
  [[nodiscard]] Timer AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves the time forward by d and fires, on this thread and in the order they fall due, the
  // timers that fall due on the way, including those the calls themselves arm. Each call sees
  // Now() at its own due time; Now() is start + d when Advance returns.
  void Advance(Duration d);
  // Advance up to t (nothing when t is not after Now()).
  void AdvanceTo(Time t);

  // The timers armed and not yet fired or stopped.
  size_t PendingTimers() const;
  // Waits until at least n timers are armed: a test calls it before Advance so that a thread
  // of the code under test has reached its wait, instead of sleeping and hoping.
  void WaitForTimers(size_t n) const;

 private:
  void advanceTo(Time t);  // with advancing_ held

  std::shared_ptr<detail::TimerQueue> queue_;
  std::mutex advancing_;  // one Advance at a time
  const Time start_;
  Time now_;  // guarded by the queue's mutex
};

}  // namespace norvex
