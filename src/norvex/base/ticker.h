#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"

namespace norvex {

// What Ticker::Wait returns once its ticker is stopped.
inline const Error ErrTickerStopped = NewError("ticker stopped");

// Go's time.Ticker for periodic work: the first tick one period after it starts, then ticks on
// a fixed phase grid (start + k * period), so a tick handled late does not push the next ones.
// At most one tick waits to be taken; ticks that fall due while one is waiting are dropped,
// never caught up on later.
class Ticker {
 public:
  // period must be positive. onTick, when given, is called (short, on the clock's timer thread,
  // under no lock of the ticker) each time a tick starts waiting, so that one thread can wait for
  // several tickers; it may run once more after Stop returns, so it must own what it touches.
  Ticker(Clock& clock, Duration period, std::function<void()> onTick = {});
  ~Ticker() { Stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // The waiting tick's time, at once if one waits; otherwise waits for the next. Fails with
  // ctx's error when it ends first, and with ErrTickerStopped once Stop was called.
  Result<Time> Wait(const Context& ctx);

  // Takes the waiting tick, if there is one, without waiting.
  std::optional<Time> TryTake();

  // Ends the ticker and wakes its waiters. It cancels its own timer only: it never waits for
  // the work a tick started.
  void Stop();

 private:
  void tick();

  Clock& clock_;
  const Duration period_;
  const Time start_;
  const std::function<void()> onTick_;
  std::mutex mu_;
  std::condition_variable_any ticked_;
  bool stopped_ = false;
  bool pending_ = false;
  Time pendingAt_;
  Timer timer_;  // replaced by its own call each tick
};

}  // namespace norvex
