/*
 * Implements contexts as a tree of shared states, each ended once with a cause. A child registers
 * a callback with its parent and, if its deadline is the earlier one, arms a system clock timer;
 * both lead to the same cancel, as does the caller's cancel function. Cancelling records the
 * cause, then runs the callbacks, which carry the end down to children and wake waiters. Removing
 * a callback waits for it if another thread is running it, so its captures may be freed
 * afterwards.
 */
#include "norvex/base/context.h"

#include <atomic>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "norvex/base/clock.h"

namespace norvex {

struct Context::State {
  std::mutex mu;
  std::condition_variable callbackReturned;
  std::atomic<bool> done{false};
  // Written once under mu before done is set, never changed after: readable without the lock
  // by whoever has seen done.
  std::optional<Error> err;
  std::optional<TimePoint> deadline;  // fixed before the state is shared
  std::map<uint64_t, std::function<void(const Error&)>> callbacks;
  uint64_t nextId = 1;
  uint64_t running = 0;  // the callback being called by cancel, if any
  std::thread::id runner;
  Registration parentLink;
  // The system clock's timer that ends a context with a deadline of its own.
  Timer deadlineTimer;

  // The first cause wins: a later call returns at once, perhaps while the first is still running
  // callbacks.
  void cancel(const Error& why) {
    Registration link;  // both let go of outside the lock, after the callbacks ran
    Timer timer;
    std::unique_lock<std::mutex> lock(mu);
    if (err) return;
    err = why;
    done.store(true, std::memory_order_release);
    link = std::move(parentLink);
    timer = std::move(deadlineTimer);
    runner = std::this_thread::get_id();
    while (!callbacks.empty()) {
      // Callbacks go one at a time, in order of registration, with mu free during each, so one not
      // yet reached can still be removed.
      auto node = callbacks.extract(callbacks.begin());
      running = node.key();
      lock.unlock();
      node.mapped()(*err);
      // The captures go before running is cleared, so a waiting remove returns only once they are
      // destroyed.
      node = {};
      lock.lock();
      running = 0;
      callbackReturned.notify_all();
    }
    runner = {};
  }

  // Registers fn, or calls it now when already ended; returns 0 then.
  uint64_t add(std::function<void(const Error&)>& fn) {
    std::unique_lock<std::mutex> lock(mu);
    if (err) {
      lock.unlock();
      fn(*err);
      return 0;
    }
    uint64_t id = nextId++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  void remove(uint64_t id) {
    std::function<void(const Error&)> fn;  // destroyed outside the lock
    std::unique_lock<std::mutex> lock(mu);
    if (auto it = callbacks.find(id); it != callbacks.end()) {
      fn = std::move(it->second);
      callbacks.erase(it);
      return;
    }
    // A callback that removes itself must not wait for its own return.
    if (running == id && runner != std::this_thread::get_id()) {
      callbackReturned.wait(lock, [&] { return running != id; });
    }
  }

  static std::pair<Context, CancelFunc> makeChild(const Context& parent,
                                                  std::optional<TimePoint> deadline) {
    auto state = std::make_shared<State>();
    const std::optional<TimePoint> inherited = parent.Deadline();
    // With a parent due in 10 s, a child asking for 30 s takes over the 10 s and needs no timer,
    // while one asking for 5 s arms its own.
    const bool ownDeadline = deadline && (!inherited || *deadline < *inherited);
    state->deadline = ownDeadline ? deadline : inherited;

    if (parent.state_) {
      // Weak, so that a registration with a long-lived parent does not keep the child alive.
      std::weak_ptr<State> weak = state;
      Registration link = parent.OnDone([weak](const Error& why) {
        if (auto child = weak.lock()) child->cancel(why);
      });
      std::lock_guard<std::mutex> lock(state->mu);
      // The child may have ended already, even inside OnDone; the link is then dropped after the
      // lock is released.
      if (!state->err) state->parentLink = std::move(link);
    }

    if (ownDeadline) {
      if (*deadline <= Clock::now()) {
        state->cancel(ErrDeadlineExceeded);
      } else {
        std::weak_ptr<State> weak = state;
        Timer timer = SystemClock().AfterFunc(*deadline - Clock::now(), [weak] {
          if (auto s = weak.lock()) s->cancel(ErrDeadlineExceeded);
        });
        std::lock_guard<std::mutex> lock(state->mu);
        // An ended context keeps no timer: it is stopped on the way out, outside the lock.
        if (!state->err) state->deadlineTimer = std::move(timer);
      }
    }

    // Shares ownership of the state, so it can be called after the last Context copy is gone.
    CancelFunc cancel = [state] { state->cancel(ErrCanceled); };
    return {Context(std::move(state)), std::move(cancel)};
  }
};

namespace {

// A very long timeout stops at the largest time point instead of wrapping into the past, which
// would end the context at once.
Context::TimePoint addSaturating(Context::TimePoint t, Duration d) {
  using Rep = Context::Clock::duration::rep;
  const Rep base = t.time_since_epoch().count();
  const Rep delta = std::chrono::duration_cast<Context::Clock::duration>(d).count();
  Rep sum;
  if (__builtin_add_overflow(base, delta, &sum)) {
    sum = delta > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
  }
  return Context::TimePoint(Context::Clock::duration(sum));
}

}  // namespace

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Context::Registration::reset() noexcept {
  if (state_ && id_ != 0) state_->remove(id_);
  state_.reset();
  id_ = 0;
}

// The acquire pairs with the release in cancel, so Err may read the cause without the lock.
// Without a state a context never ends.
bool Context::Done() const { return state_ && state_->done.load(std::memory_order_acquire); }

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  return state_->err;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

Context::Registration Context::OnDone(std::function<void(const Error&)> fn) const {
  if (!state_ || !fn) return {};
  const uint64_t id = state_->add(fn);
  if (id == 0) return {};
  return Registration(state_, id);
}

// Succeeds when the time runs out, fails with the cause when the context ends first. If it has
// ended already, OnDone calls back right here, so even a zero wait fails.
Result<void> Context::WaitFor(Duration d) const {
  const TimePoint until = addSaturating(Clock::now(), d);
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  Registration reg = OnDone([&](const Error&) {
    std::lock_guard<std::mutex> lock(mu);
    ended = true;
    cv.notify_all();
  });
  {
    // The block frees mu before reg is destroyed, since that may wait for the callback, which
    // locks mu.
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_until(lock, until, [&] { return ended; })) return {};
  }
  return Fail(*Err());
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Context::State::makeChild(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline) {
  return Context::State::makeChild(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, addSaturating(Context::Clock::now(), timeout));
}

}  // namespace norvex
