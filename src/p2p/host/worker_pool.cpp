#include "p2p/host/worker_pool.h"

namespace p2p::host {

WorkerPool::WorkerPool(size_t maxThreads, size_t queueLimit)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), queueLimit_(queueLimit) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TryPush(Task& task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= queueLimit_) return false;
    queue_.push_back(std::move(task));
    if (idle_ < queue_.size() && threads_.size() < maxThreads_) {
      ++idle_;  // counted at once, so that a burst does not start a thread per task
      threads_.emplace_back([this] { run(); });
    }
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  std::deque<Task> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  cv_.notify_all();
  // Dropped tasks are destroyed here, outside the lock: they may own streams that reset.
  dropped.clear();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) {
      --idle_;
      return;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    lock.unlock();
    task();
    task = nullptr;  // its captures go before the thread counts as idle again
    lock.lock();
    ++idle_;
  }
}

}  // namespace p2p::host
