/*
 * Runs queued tasks on up to MaxThreads threads. Go queues a task under mu_ and wakes an idle
 * thread or starts one; run takes tasks in queue order until the idle timeout or Close ends it.
 * The counters, the queue and the worker list share mu_, which is released while a task runs.
 * Close refuses new tasks, cancels the context and joins the threads once the queue has drained.
 */
#include "norvex/base/task_group.h"

#include <utility>

namespace norvex {

TaskGroup::TaskGroup(TaskGroupOptions options) : options_(options) {}

std::list<TaskGroup::Worker> TaskGroup::takeFinished() {
  std::list<Worker> finished;
  for (auto it = workers_.begin(); it != workers_.end();) {
    // splice moves the node into the other list, so its successor is read first.
    auto next = std::next(it);
    if (it->finished) finished.splice(finished.end(), workers_, it);
    it = next;
  }
  return finished;
}

Result<void> TaskGroup::Go(std::move_only_function<void(const Context&)> fn) {
  std::list<Worker> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Fail(ErrTaskGroupClosed);
    // Queued tasks that a free thread (idle, starting or yet to start) takes do not wait.
    const size_t free = options_.MaxThreads - busy_;
    if (options_.MaxQueued != 0 && queue_.size() + 1 > options_.MaxQueued + free) {
      return Fail(ErrTaskGroupFull);
    }
    queue_.push_back(std::move(fn));
    finished = takeFinished();
    // A woken thread counts as idle until it holds the lock again, so idle_ is compared with the
    // whole queue: with one idle thread and two queued tasks, another thread starts.
    if (idle_ >= queue_.size() || alive_ >= options_.MaxThreads) {
      wake_.notify_one();
    } else {
      ++alive_;
      auto self = workers_.emplace(workers_.end());
      self->thread = std::thread([this, self] { run(self); });
    }
  }
  for (auto& w : finished) w.thread.join();
  return {};
}

void TaskGroup::run(std::list<Worker>::iterator self) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (closed_) break;
      ++idle_;
      // False means time ran out with nothing queued; the lock stays held until alive_ drops, so
      // Go cannot count on a thread that is leaving.
      const bool woke =
          wake_.wait_for(lock, options_.IdleTimeout, [&] { return !queue_.empty() || closed_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    task(scope_.Ctx());
    task = nullptr;  // what the task captured goes on this thread, outside the lock
    lock.lock();
    --busy_;
  }
  --alive_;
  self->finished = true;
  wake_.notify_all();  // Close waits for the last thread to leave
}

void TaskGroup::Close() {
  std::list<Worker> workers;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!closed_) {
      closed_ = true;
      scope_.Cancel();
      wake_.notify_all();
    }
    wake_.wait(lock, [&] { return alive_ == 0; });
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

size_t TaskGroup::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return alive_;
}

size_t TaskGroup::IdleThreads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_;
}

}  // namespace norvex
