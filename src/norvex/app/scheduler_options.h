#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "norvex/base/context.h"
#include "norvex/base/duration.h"

namespace norvex::app {

// The scheduler's periods and its one test seam.
struct SchedulerOptions {
  Duration passPeriod = std::chrono::seconds(10);
  Duration receiptsPeriod = std::chrono::seconds(1);
  Duration republishPeriod = std::chrono::minutes(15);
  Duration sharedLibraryPeriod = std::chrono::minutes(2);
  // The jobs' own time limits.
  Duration jobLimit = std::chrono::seconds(30);
  Duration sharedLibraryLimit = std::chrono::seconds(120);
  // The direct-message retry job leaves a message alone until its last attempt is this old.
  Duration deliveryRetrySpacing = std::chrono::seconds(10);
  // When positive, the receipt retry job backs off from this interval instead of
  // receipts.retry_interval: tests of the built program let the attempts of a long absence
  // pass in seconds.
  Duration receiptRetryInterval = Duration::zero();
  // When set, every job whose gate is open calls this (with its name and its context) instead
  // of its own work: tests record the order, the contexts and the gates with it.
  std::function<void(std::string_view job, const Context& ctx)> jobOverride{};
  // When set, each start of the scheduler's task hands it a call that runs the full pass as
  // soon as the task is free, as the pass ticker's tick does (a call made while one waits adds
  // none); a call kept past the task's end does nothing. Tests of the built program run a pass
  // with it where they would otherwise wait out the pass period.
  std::function<void(std::function<void()> runPass)> passTrigger{};
};

}  // namespace norvex::app
