#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "norvex/base/duration.h"

namespace p2p::host {

// Threads running tasks from a bounded queue, fairly across keys (the loop uses one key per
// peer). A thread starts when a task finds none idle, up to maxThreads, and ends after
// idleTimeout without work, so a burst does not leave its threads behind. Waiting tasks are
// taken one key at a time in turn, and one key runs at most maxPerKey tasks at once: a peer
// with many streams waits behind its own, not in front of the others'. When the queue is full,
// a key with fewer waiting tasks takes the place of the newest task of the key with the most.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  WorkerPool(size_t maxThreads, size_t queueLimit, size_t maxPerKey,
             norvex::Duration idleTimeout = std::chrono::seconds(10));
  ~WorkerPool();

  // False when the queue is full of other keys' fair shares or the pool stopped; the task is
  // then left to the caller. A task that loses its place to another key is dropped (destroyed)
  // here, on the calling thread.
  bool TryPush(uint64_t key, Task& task);
  // Drops the tasks not yet started and joins the threads once the running ones return.
  void Stop();

  // Threads alive now, for figures and tests.
  size_t Threads() const;

 private:
  struct Lane {
    std::deque<Task> tasks;
    size_t running = 0;
  };
  struct Worker {
    std::thread thread;
    bool finished = false;
  };

  void run(std::list<Worker>::iterator self);
  // The next task of the next key in turn that may run one more; false when none may.
  bool takeNext(uint64_t& key, Task& task);
  bool runnable() const;
  // Waiting tasks that could start now; a key at its share starts no thread.
  size_t runnableTasks() const;
  std::list<Worker> takeFinished();

  const size_t maxThreads_;
  const size_t queueLimit_;
  const size_t maxPerKey_;
  const norvex::Duration idleTimeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<uint64_t, Lane> lanes_;
  std::deque<uint64_t> turn_;  // keys with waiting tasks, in the order they are served
  size_t queued_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::list<Worker> workers_;
};

}  // namespace p2p::host
