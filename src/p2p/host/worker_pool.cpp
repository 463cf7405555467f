#include "p2p/host/worker_pool.h"

#include <algorithm>
#include <utility>

namespace p2p::host {

WorkerPool::WorkerPool(size_t maxThreads, size_t queueLimit, size_t maxPerKey,
                       norvex::Duration idleTimeout)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads),
      queueLimit_(queueLimit),
      maxPerKey_(maxPerKey == 0 ? 1 : maxPerKey),
      idleTimeout_(idleTimeout) {}

WorkerPool::~WorkerPool() { Stop(); }

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.finished; }));
}

std::list<WorkerPool::Worker> WorkerPool::takeFinished() {
  std::list<Worker> done;
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->finished) done.splice(done.end(), workers_, it);
    it = next;
  }
  return done;
}

bool WorkerPool::TryPush(uint64_t key, Task& task) {
  Task evicted;
  std::list<Worker> finished;
  bool pushed = false;
  {
    std::lock_guard lock(mu_);
    finished = takeFinished();
    if (!stopping_) {
      Lane& own = lanes_[key];
      if (queued_ >= queueLimit_) {
        // The queue is full: the key with the most waiting gives up its newest, if that is
        // fairer than refusing this one.
        Lane* longest = nullptr;
        uint64_t longestKey = 0;
        for (auto& [k, lane] : lanes_) {
          if (longest == nullptr || lane.tasks.size() > longest->tasks.size()) {
            longest = &lane;
            longestKey = k;
          }
        }
        if (longest != nullptr && longestKey != key &&
            longest->tasks.size() > own.tasks.size() + 1) {
          evicted = std::move(longest->tasks.back());
          longest->tasks.pop_back();
          --queued_;
          if (longest->tasks.empty()) {
            std::erase(turn_, longestKey);
            if (longest->running == 0) lanes_.erase(longestKey);
          }
        }
      }
      if (queued_ < queueLimit_) {
        if (own.tasks.empty()) turn_.push_back(key);
        own.tasks.push_back(std::move(task));
        ++queued_;
        pushed = true;
        if (idle_ < runnableTasks() && workers_.size() < maxThreads_) {
          ++idle_;  // counted at once, so that a burst does not start a thread per task
          workers_.emplace_back();
          auto self = std::prev(workers_.end());
          self->thread = std::thread([this, self] { run(self); });
        }
      } else if (own.tasks.empty() && own.running == 0) {
        lanes_.erase(key);
      }
    }
  }
  if (pushed) cv_.notify_one();
  // Outside the lock: a dropped task may own a stream that resets, a finished thread is joined.
  evicted = nullptr;
  for (auto& w : finished) w.thread.join();
  return pushed;
}

void WorkerPool::Stop() {
  std::unordered_map<uint64_t, Lane> dropped;
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(lanes_);
    turn_.clear();
    queued_ = 0;
  }
  cv_.notify_all();
  // Dropped tasks are destroyed here, outside the lock: they may own streams that reset.
  dropped.clear();
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

bool WorkerPool::runnable() const {
  return std::any_of(turn_.begin(), turn_.end(),
                     [this](uint64_t k) { return lanes_.at(k).running < maxPerKey_; });
}

size_t WorkerPool::runnableTasks() const {
  size_t n = 0;
  for (uint64_t k : turn_) {
    const Lane& lane = lanes_.at(k);
    if (lane.running < maxPerKey_) n += std::min(lane.tasks.size(), maxPerKey_ - lane.running);
  }
  return n;
}

bool WorkerPool::takeNext(uint64_t& key, Task& task) {
  for (size_t i = 0, n = turn_.size(); i < n; ++i) {
    const uint64_t k = turn_.front();
    turn_.pop_front();
    Lane& lane = lanes_.at(k);
    if (lane.running >= maxPerKey_) {
      turn_.push_back(k);  // its turn comes again once one of its tasks returns
      continue;
    }
    task = std::move(lane.tasks.front());
    lane.tasks.pop_front();
    --queued_;
    ++lane.running;
    if (!lane.tasks.empty()) turn_.push_back(k);
    key = k;
    return true;
  }
  return false;
}

void WorkerPool::run(std::list<Worker>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    const bool woke = cv_.wait_for(lock, idleTimeout_, [this] { return stopping_ || runnable(); });
    if (stopping_ || !woke) {
      // Stopped, or idle for the whole timeout: this thread ends; the next busy moment starts
      // another. The pool joins it later.
      --idle_;
      self->finished = true;
      return;
    }
    uint64_t key = 0;
    Task task;
    if (!takeNext(key, task)) continue;
    --idle_;
    lock.unlock();
    task();
    task = nullptr;  // its captures go before the thread counts as idle again
    lock.lock();
    ++idle_;
    auto lane = lanes_.find(key);
    if (lane != lanes_.end()) {
      const bool wasFull = lane->second.running-- >= maxPerKey_;
      if (lane->second.running == 0 && lane->second.tasks.empty()) {
        lanes_.erase(lane);
      } else if (wasFull && !lane->second.tasks.empty()) {
        cv_.notify_one();  // a task of this key may run now
      }
    }
  }
}

}  // namespace p2p::host
