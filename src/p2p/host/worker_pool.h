#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace p2p::host {

// A fixed set of threads running tasks from a bounded queue.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  WorkerPool(size_t threads, size_t queueLimit);
  ~WorkerPool();

  // False when the queue is full or the pool stopped; the task is then dropped by the caller.
  bool TryPush(Task& task);
  // Drops the tasks not yet started and joins the threads once the running ones return.
  void Stop();

 private:
  void run();

  size_t queueLimit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace p2p::host
