/*
 * Runs delayed calls for two clocks that share one queue type: the system clock fires them from
 * its own thread against steady time, the manual clock from the thread that advances it. Arming
 * queues an entry and returns a Timer that shares it; the clock later takes the entry off and
 * fires it. The entry's state, under its own mutex, settles the race between firing and stopping.
 * Calls run with neither the queue's nor the entry's mutex held, so they may arm and stop timers
 * themselves.
 */
#include "norvex/base/clock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

namespace norvex {
namespace detail {

// Timers of one clock, keyed by due time (nanoseconds on the clock's own scale) and arming order.
struct TimerQueue {
  using Key = std::pair<int64_t, uint64_t>;

  std::mutex mu;
  std::condition_variable changed;
  std::map<Key, std::shared_ptr<TimerEntry>> entries;
  uint64_t nextSeq = 0;
  bool stopping = false;

  Timer arm(int64_t due, std::function<void()> fn, const std::shared_ptr<TimerQueue>& self);

  void remove(const Key& key) {
    std::shared_ptr<TimerEntry> entry;  // released outside the lock
    std::lock_guard<std::mutex> lock(mu);
    auto it = entries.find(key);
    if (it == entries.end()) return;
    entry = std::move(it->second);
    entries.erase(it);
    // Lets the timer thread work out its wait again, as the removed entry may have been the first
    // due.
    changed.notify_all();
  }

  // Takes the entries due at or before now off the queue, in order.
  std::vector<std::shared_ptr<TimerEntry>> takeDue(int64_t now) {
    std::vector<std::shared_ptr<TimerEntry>> due;
    while (!entries.empty() && entries.begin()->first.first <= now) {
      due.push_back(std::move(entries.begin()->second));
      entries.erase(entries.begin());
    }
    return due;
  }
};

struct TimerEntry {
  // An entry leaves kPending once, under mu: to kRunning and then kFinished through fire, or to
  // kStopped through stop.
  enum class State { kPending, kRunning, kFinished, kStopped };

  std::mutex mu;
  std::condition_variable finished;
  State state = State::kPending;
  std::thread::id runner;
  std::function<void()> fn;
  // Weak, since the queue owns its entries and a Timer may outlive its clock.
  std::weak_ptr<TimerQueue> queue;
  TimerQueue::Key key;

  // Called by the clock once the entry is off its queue.
  void fire() {
    std::function<void()> call;
    {
      std::lock_guard<std::mutex> lock(mu);
      // A stop can still win after takeDue has moved the entry into the batch; the call is skipped
      // then.
      if (state != State::kPending) return;
      state = State::kRunning;
      runner = std::this_thread::get_id();
      call = std::move(fn);
    }
    call();
    call = nullptr;  // whatever the call captured goes before Stop returns
    std::lock_guard<std::mutex> lock(mu);
    state = State::kFinished;
    finished.notify_all();
  }

  bool stop() {
    std::function<void()> dropped;  // destroyed outside the lock
    {
      std::unique_lock<std::mutex> lock(mu);
      // A call that stops its own timer would wait for itself here, so it falls through to the
      // false below.
      if (state == State::kRunning && runner != std::this_thread::get_id()) {
        finished.wait(lock, [&] { return state != State::kRunning; });
      }
      if (state != State::kPending) return false;
      state = State::kStopped;
      dropped = std::move(fn);
    }
    if (auto q = queue.lock()) q->remove(key);
    return true;
  }
};

Timer TimerQueue::arm(int64_t due, std::function<void()> fn,
                      const std::shared_ptr<TimerQueue>& self) {
  auto entry = std::make_shared<TimerEntry>();
  entry->fn = std::move(fn);
  entry->queue = self;
  std::lock_guard<std::mutex> lock(mu);
  // The sequence number keeps keys unique and breaks ties: timers due at the same nanosecond fire
  // in arming order.
  entry->key = Key{due, nextSeq++};
  entries.emplace(entry->key, entry);
  changed.notify_all();
  return Timer(entry);
}

}  // namespace detail

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Stop();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

bool Timer::Stop() noexcept {
  if (!entry_) return false;
  const bool stopped = entry_->stop();
  entry_.reset();
  return stopped;
}

Result<void> Clock::Sleep(const Context& ctx, Duration d) {
  if (auto err = ctx.Err()) return Fail(*err);
  std::mutex mu;
  std::condition_variable_any woke;
  bool due = false;
  Timer timer = AfterFunc(d, [&] {
    std::lock_guard<std::mutex> lock(mu);
    due = true;
    woke.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  auto waited = ctx.Wait(woke, lock, [&] { return due; });
  // The timer's call locks mu, so stopping it with mu held could wait forever.
  lock.unlock();
  timer.Stop();  // waits for a call in flight, which touches mu and woke
  return waited;
}

namespace {

using Steady = std::chrono::steady_clock;

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
      .count();
}

// Pins an overflowing sum to the limit on b's side: INT64_MAX - 5 plus 10 gives INT64_MAX, so a
// huge delay stays far off instead of wrapping into the past.
int64_t saturatedAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

// One timer thread for the process, started on first use and joined when the program exits.
class SystemClockImpl final : public Clock {
 public:
  ~SystemClockImpl() override {
    {
      std::lock_guard<std::mutex> lock(queue_->mu);
      queue_->stopping = true;
    }
    queue_->changed.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  Time Now() const override { return Time::Now(); }
  Steady::time_point SteadyNow() const override { return Steady::now(); }

  Timer AfterFunc(Duration d, std::function<void()> fn) override {
    std::call_once(started_, [this] { thread_ = std::thread([q = queue_] { run(*q); }); });
    return queue_->arm(saturatedAdd(steadyNanos(), d.count()), std::move(fn), queue_);
  }

 private:
  static void run(detail::TimerQueue& q) {
    std::unique_lock<std::mutex> lock(q.mu);
    while (!q.stopping) {
      if (q.entries.empty()) {
        q.changed.wait(lock);
        continue;
      }
      const int64_t first = q.entries.begin()->first.first;
      const int64_t now = steadyNanos();
      if (first > now) {
        // An arm or a removal ends this wait early and the loop reads the first entry again, so a
        // timer due sooner is not missed.
        q.changed.wait_for(lock, std::chrono::nanoseconds(first - now));
        continue;
      }
      auto due = q.takeDue(now);
      // Arming and removing need this mutex, so it is free while the calls run and while their
      // entries are released.
      lock.unlock();
      for (auto& entry : due) entry->fire();
      due.clear();
      lock.lock();
    }
  }

  std::shared_ptr<detail::TimerQueue> queue_ = std::make_shared<detail::TimerQueue>();
  std::once_flag started_;
  std::thread thread_;
};

}  // namespace

Clock& SystemClock() {
  static SystemClockImpl clock;
  return clock;
}

ManualClock::ManualClock(Time start)
    : queue_(std::make_shared<detail::TimerQueue>()), start_(start), now_(start) {}

ManualClock::~ManualClock() {
  std::map<detail::TimerQueue::Key, std::shared_ptr<detail::TimerEntry>> left;
  std::lock_guard<std::mutex> lock(queue_->mu);
  left.swap(queue_->entries);
}

Time ManualClock::Now() const {
  std::lock_guard<std::mutex> lock(queue_->mu);
  return now_;
}

Timer ManualClock::AfterFunc(Duration d, std::function<void()> fn) {
  int64_t due;
  {
    std::lock_guard<std::mutex> lock(queue_->mu);
    // A negative delay counts as zero. The lock ends with this block because arm takes the same
    // mutex.
    due = saturatedAdd(now_.UnixNano(), std::max<int64_t>(d.count(), 0));
  }
  return queue_->arm(due, std::move(fn), queue_);
}

void ManualClock::Advance(Duration d) {
  // The start is read under advancing_, so that advances made at the same time add up instead
  // of both starting from the same instant.
  std::lock_guard<std::mutex> advancing(advancing_);
  advanceTo(Now().Add(d));
}

void ManualClock::AdvanceTo(Time t) {
  std::lock_guard<std::mutex> advancing(advancing_);
  advanceTo(t);
}

void ManualClock::advanceTo(Time t) {
  const int64_t target = t.UnixNano();
  for (;;) {
    std::shared_ptr<detail::TimerEntry> entry;
    {
      std::lock_guard<std::mutex> lock(queue_->mu);
      if (queue_->entries.empty() || queue_->entries.begin()->first.first > target) {
        if (t > now_) now_ = t;
        return;
      }
      auto it = queue_->entries.begin();
      if (Time::FromUnixNano(it->first.first) > now_) now_ = Time::FromUnixNano(it->first.first);
      entry = std::move(it->second);
      queue_->entries.erase(it);
      queue_->changed.notify_all();
    }
    entry->fire();
  }
}

std::chrono::steady_clock::time_point ManualClock::SteadyNow() const {
  // Starts a day in, so that code subtracting a lifetime from it stays in range.
  const auto day = std::chrono::hours(24);
  // A clock started at 1000 s that now stands at 1005 s reads 24 h and 5 s.
  return std::chrono::steady_clock::time_point(day + Now().Sub(start_));
}

size_t ManualClock::PendingTimers() const {
  std::lock_guard<std::mutex> lock(queue_->mu);
  return queue_->entries.size();
}

void ManualClock::WaitForTimers(size_t n) const {
  std::unique_lock<std::mutex> lock(queue_->mu);
  queue_->changed.wait(lock, [&] { return queue_->entries.size() >= n; });
}

}  // namespace norvex
