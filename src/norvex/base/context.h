#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "norvex/base/duration.h"
#include "norvex/base/error.h"

namespace norvex {

// The errors a context ends with. Compare with IsError: a child reports its parent's error
// value, possibly wrapped by callers on the way up.
inline const Error ErrCanceled = NewError("context canceled");
inline const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

// Ends a context made by WithCancel, WithTimeout or WithDeadline. Copyable; calling it more than
// once, or after the context ended otherwise, does nothing. Callers must call it once the work
// is over, as in Go, so that the context lets go of its parent and its timer early.
using CancelFunc = std::function<void()>;

// Go's context.Context: a cheap, copyable handle to a cancellation signal shared by all copies,
// usable from any thread. A context ends once, with ErrCanceled or ErrDeadlineExceeded, and
// ending it ends all contexts derived from it with the same error, never the other way round.
//
// Deadlines use the steady clock, so that changes of the wall clock neither fire nor delay them.
// They fire on their own: the system clock's timer thread (see clock.h), started on first use and
// joined when the program exits, ends the contexts whose time has come.
class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

 private:
  struct State;

 public:
  // Keeps a callback registered with OnDone. Destroying (or assigning over) it unregisters the
  // callback; if the callback is running on another thread at that moment, it waits for it to
  // return, so whatever the callback touches may be freed right after. So never destroy a
  // registration while holding a lock its callback takes. Destroying it from inside its own
  // callback is fine.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept
        : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
    Registration& operator=(Registration&& other) noexcept;
    ~Registration() { reset(); }

   private:
    friend class Context;
    Registration(std::shared_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    void reset() noexcept;

    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };

  // The background context: never ends, has no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // True once the context has ended.
  bool Done() const;
  // Why the context ended: ErrCanceled or ErrDeadlineExceeded (the same value its parent ended
  // with, when it ended through its parent); nothing while it runs.
  std::optional<Error> Err() const;
  // The time at which the context ends by itself, the earliest along its ancestors.
  std::optional<TimePoint> Deadline() const;

  // Calls fn once with the context's error when it ends: right away on this thread if it has
  // already ended, otherwise on the thread that ends it (possibly the timer thread), outside any
  // lock of the context. Callbacks must be short and must not throw.
  [[nodiscard]] Registration OnDone(std::function<void(const Error&)> fn) const;

  // Sleeps for d, returning early with the context's error if it ends first.
  Result<void> WaitFor(Duration d) const;

  // cv.wait(lock, pred) that also returns, with the context's error, when the context ends
  // while pred is false. A true pred wins over an ended context. The wake-up on cancellation
  // goes through cv's own internal lock, so it is never lost and never needs the caller's mutex.
  template <class Pred>
  Result<void> Wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                    Pred pred) const {
    std::stop_source stop;
    Registration reg = OnDone([stop](const Error&) mutable { stop.request_stop(); });
    if (cv.wait(lock, stop.get_token(), std::move(pred))) return {};
    return Fail(*Err());
  }

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);

  std::shared_ptr<State> state_;
};

// A child of parent that ends when cancel is called or parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// A child of parent that also ends with ErrDeadlineExceeded at deadline (at once if it has
// passed). A parent's earlier deadline stays in force.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline);

// WithDeadline at timeout from now.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

}  // namespace norvex
