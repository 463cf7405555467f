#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace p2p::host {

// Threads running tasks from a bounded queue. A thread starts when a task finds none idle, up
// to maxThreads, and then stays until Stop; so a few slow tasks hold only their own threads.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  WorkerPool(size_t maxThreads, size_t queueLimit);
  ~WorkerPool();

  // False when the queue is full or the pool stopped; the task is then dropped by the caller.
  bool TryPush(Task& task);
  // Drops the tasks not yet started and joins the threads once the running ones return.
  void Stop();

 private:
  void run();

  size_t maxThreads_;
  size_t queueLimit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace p2p::host
