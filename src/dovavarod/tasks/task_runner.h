#pragma once

// Background work of the interface: sends, reads, refreshes and warm-ups, each on a thread of
// its own for as long as it runs.
//
// Threads: Go may be called from any thread. A task never waits for a thread: when every thread
// is busy a new one starts (a send that waits on a 12 s network start must not hold up the
// refresh behind it). Idle threads are reused and retire after a few seconds without work.

#include <atomic>
#include <cstddef>
#include <functional>

#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/task_group.h"

namespace dovavarod::tasks {

class TaskRunner {
 public:
  explicit TaskRunner(norvex::Duration idleTimeout = std::chrono::seconds(3));
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Runs fn on a thread at once; fn gets a context that ends when Close begins. Fails only
  // after Close.
  norvex::Result<void> Go(std::move_only_function<void(const norvex::Context&)> fn);

  // Tasks started and not yet returned.
  size_t LiveTasks() const { return live_.load(); }
  // Threads alive now, busy or idle.
  size_t Threads() const { return group_.Threads(); }
  size_t IdleThreads() const { return group_.IdleThreads(); }

  // Refuses new tasks and joins every running one. Never call it from a task of the runner.
  void Close() { group_.Close(); }

 private:
  std::atomic<size_t> live_{0};
  norvex::TaskGroup group_;
};

// The runner of the process: made on first use and never destroyed, so a task still running
// when the process ends is simply cut off with it.
TaskRunner& ProcessRunner();

}  // namespace dovavarod::tasks
