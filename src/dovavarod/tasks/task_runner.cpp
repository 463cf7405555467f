/*
 * Runs each task through a task group with no practical thread limit and keeps a count of the live
 * ones around it.
 */
#include "dovavarod/tasks/task_runner.h"

#include <limits>

namespace dovavarod::tasks {

TaskRunner::TaskRunner(norvex::Duration idleTimeout)
    : group_(norvex::TaskGroupOptions{.MaxThreads = std::numeric_limits<size_t>::max(),
                                      .MaxQueued = 0,
                                      .IdleTimeout = idleTimeout}) {}

norvex::Result<void> TaskRunner::Go(std::move_only_function<void(const norvex::Context&)> fn) {
  // Counted before the hand-over: a quick task could otherwise subtract first and wrap the
  // unsigned count below 0.
  live_.fetch_add(1);
  auto queued = group_.Go([this, fn = std::move(fn)](const norvex::Context& ctx) mutable {
    fn(ctx);
    live_.fetch_sub(1);
  });
  if (!queued) live_.fetch_sub(1);
  return queued;
}

TaskRunner& ProcessRunner() {
  static TaskRunner* runner = new TaskRunner();
  return *runner;
}

}  // namespace dovavarod::tasks
