#include "norvex/base/context.h"

#include <atomic>
#include <limits>
#include <map>
#include <thread>
#include <vector>

namespace norvex {

struct Context::State {
  // The process-wide timer: contexts with a deadline of their own are queued here, and one
  // thread ends each when its time comes. The queue itself outlives the thread, so that a
  // context destroyed late during exit can still take itself off it.
  struct TimerQueue {
    using Key = std::pair<TimePoint, uint64_t>;
    std::mutex mu;
    std::condition_variable wake;
    std::map<Key, std::weak_ptr<State>> entries;
    uint64_t nextSeq = 0;
    bool stopping = false;

    void remove(const Key& key) {
      std::weak_ptr<State> entry;  // released outside the lock
      std::lock_guard<std::mutex> lock(mu);
      auto it = entries.find(key);
      if (it == entries.end()) return;
      entry = std::move(it->second);
      entries.erase(it);
    }
  };

  class TimerService {
   public:
    static TimerService& get() {
      static TimerService service;
      return service;
    }

    const std::shared_ptr<TimerQueue>& queue() const { return queue_; }

    TimerQueue::Key add(TimePoint when, std::weak_ptr<State> state) {
      std::lock_guard<std::mutex> lock(queue_->mu);
      TimerQueue::Key key{when, queue_->nextSeq++};
      queue_->entries.emplace(key, std::move(state));
      if (!thread_.joinable() && !queue_->stopping) {
        thread_ = std::thread([queue = queue_] { run(*queue); });
      }
      queue_->wake.notify_one();
      return key;
    }

    ~TimerService() {
      std::thread thread;
      {
        std::lock_guard<std::mutex> lock(queue_->mu);
        queue_->stopping = true;
        thread = std::move(thread_);
      }
      queue_->wake.notify_one();
      if (thread.joinable()) thread.join();
    }

   private:
    TimerService() = default;

    static void run(TimerQueue& queue) {
      std::unique_lock<std::mutex> lock(queue.mu);
      while (!queue.stopping) {
        if (queue.entries.empty()) {
          queue.wake.wait(lock);
          continue;
        }
        const TimePoint first = queue.entries.begin()->first.first;
        if (first > Clock::now()) {
          queue.wake.wait_until(lock, first);
          continue;
        }
        std::vector<std::weak_ptr<State>> due;
        const TimePoint now = Clock::now();
        while (!queue.entries.empty() && queue.entries.begin()->first.first <= now) {
          due.push_back(std::move(queue.entries.begin()->second));
          queue.entries.erase(queue.entries.begin());
        }
        // Ending a context runs its callbacks and may destroy it, which takes the queue's lock.
        lock.unlock();
        for (auto& weak : due) {
          if (auto state = weak.lock()) state->cancel(ErrDeadlineExceeded);
        }
        due.clear();
        lock.lock();
      }
    }

    std::shared_ptr<TimerQueue> queue_ = std::make_shared<TimerQueue>();
    std::thread thread_;
  };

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
  std::optional<TimerQueue::Key> timer;
  std::shared_ptr<TimerQueue> timers;

  ~State() {
    if (timer) timers->remove(*timer);
  }

  void cancel(const Error& why) {
    Registration link;  // both let go of outside the lock, after the callbacks ran
    std::optional<TimerQueue::Key> key;
    std::unique_lock<std::mutex> lock(mu);
    if (err) return;
    err = why;
    done.store(true, std::memory_order_release);
    link = std::move(parentLink);
    key = std::exchange(timer, std::nullopt);
    runner = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto node = callbacks.extract(callbacks.begin());
      running = node.key();
      lock.unlock();
      node.mapped()(*err);
      node = {};
      lock.lock();
      running = 0;
      callbackReturned.notify_all();
    }
    runner = {};
    lock.unlock();
    if (key) timers->remove(*key);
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
    if (running == id && runner != std::this_thread::get_id()) {
      callbackReturned.wait(lock, [&] { return running != id; });
    }
  }

  static std::pair<Context, CancelFunc> makeChild(const Context& parent,
                                                  std::optional<TimePoint> deadline) {
    auto state = std::make_shared<State>();
    const std::optional<TimePoint> inherited = parent.Deadline();
    const bool ownDeadline = deadline && (!inherited || *deadline < *inherited);
    state->deadline = ownDeadline ? deadline : inherited;

    if (parent.state_) {
      std::weak_ptr<State> weak = state;
      Registration link = parent.OnDone([weak](const Error& why) {
        if (auto child = weak.lock()) child->cancel(why);
      });
      std::lock_guard<std::mutex> lock(state->mu);
      if (!state->err) state->parentLink = std::move(link);
    }

    if (ownDeadline) {
      if (*deadline <= Clock::now()) {
        state->cancel(ErrDeadlineExceeded);
      } else {
        auto& service = TimerService::get();
        const auto key = service.add(*deadline, state);
        bool ended;
        {
          std::lock_guard<std::mutex> lock(state->mu);
          ended = state->err.has_value();
          if (!ended) {
            state->timer = key;
            state->timers = service.queue();
          }
        }
        if (ended) service.queue()->remove(key);
      }
    }

    CancelFunc cancel = [state] { state->cancel(ErrCanceled); };
    return {Context(std::move(state)), std::move(cancel)};
  }
};

namespace {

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
