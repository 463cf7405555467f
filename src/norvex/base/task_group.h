#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"

namespace norvex {

// What TaskGroup::Go returns once the group is closed, and when its queue is full.
inline const Error ErrTaskGroupClosed = NewError("task group closed");
inline const Error ErrTaskGroupFull = NewError("task group queue full");

struct TaskGroupOptions {
  // Threads that run tasks at the same time; more tasks wait in the queue.
  size_t MaxThreads = 4;
  // Tasks that may wait for a thread; 0 for no bound.
  size_t MaxQueued = 0;
  // A thread with nothing to do for this long ends; the next task starts a new one.
  Duration IdleTimeout = std::chrono::seconds(5);
};

// Runs blocking work on a few threads of its own and joins all of it at Close, so that a
// service's background work ends when the service does. Threads start when there is work and
// end when there has been none for a while: an idle group holds no thread.
class TaskGroup {
 public:
  explicit TaskGroup(TaskGroupOptions options = {});
  ~TaskGroup() { Close(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues fn to run on one of the group's threads, in the order queued. fn gets the group's
  // context, which ends when Close begins. Fails with ErrTaskGroupClosed after Close and with
  // ErrTaskGroupFull when MaxQueued tasks wait already.
  Result<void> Go(std::move_only_function<void(const Context&)> fn);

  // Refuses new tasks, ends the group's context, lets every task already queued run (they see
  // the ended context and should return quickly), and joins all threads. Never call it from one
  // of the group's own tasks.
  void Close();

  // The context the group's tasks get; it ends when Close begins.
  const Context& GroupContext() const { return scope_.Ctx(); }

  // Threads alive now, for figures and tests.
  size_t Threads() const;
  // Of those, the ones waiting for a task.
  size_t IdleThreads() const;

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;
  };

  void run(std::list<Worker>::iterator self);
  // Takes the threads that have ended off the list; the caller joins them outside the lock.
  std::list<Worker> takeFinished();

  const TaskGroupOptions options_;
  CancelScope scope_{Context::Background()};
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void(const Context&)>> queue_;
  std::list<Worker> workers_;
  size_t idle_ = 0;
  size_t busy_ = 0;  // threads running a task
  size_t alive_ = 0;
  bool closed_ = false;
};

}  // namespace norvex
