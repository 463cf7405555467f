/*
 * Checks the thread limit, the queue bound, closing and the retirement of idle threads. Latches
 * hold tasks at known points, so the outcomes do not depend on which thread runs first; counters
 * and flags are atomic because the tasks write them from the group's threads.
 */
#include "norvex/base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace norvex {
namespace {

using std::chrono::milliseconds;

TEST(TaskGroupTest, RunsAtMostMaxThreadsAtOnceAndQueuesTheRest) {
  TaskGroup group({.MaxThreads = 3, .MaxQueued = 2});
  std::latch release(1);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};
  auto task = [&](const Context&) {
    const int now = ++running;
    // Raises peak to now; a failed exchange reloads seen, and the loop ends once another task has
    // stored a value at least as high.
    for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    release.wait();
    --running;
    ++done;
  };
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(group.Go(task).has_value()) << i;
  // Refused however many threads have begun: with b busy, 5 - b tasks are queued and the limit is
  // 2 + (3 - b), so a sixth would exceed it by one.
  auto full = group.Go(task);
  EXPECT_FALSE(full.has_value());
  if (!full) {
    EXPECT_TRUE(IsError(full.error(), ErrTaskGroupFull));
  }
  EXPECT_EQ(group.Threads(), 3u);
  while (running < 3) std::this_thread::yield();  // three hold their threads, two wait

  release.count_down();
  group.Close();
  EXPECT_EQ(done, 5);
  EXPECT_EQ(peak, 3);
  EXPECT_EQ(group.Threads(), 0u);
}

TEST(TaskGroupTest, CloseEndsTheContextRunsWhatWasQueuedAndJoins) {
  TaskGroup group({.MaxThreads = 1});
  std::latch started(1);
  std::atomic<bool> sawCancel{false};
  std::atomic<bool> queuedRan{false};
  ASSERT_TRUE(group
                  .Go([&](const Context& ctx) {
                    started.count_down();
                    // Blocks until Close ends the group's context.
                    std::condition_variable_any cv;
                    std::mutex mu;
                    std::unique_lock<std::mutex> lock(mu);
                    sawCancel = !ctx.Wait(cv, lock, [] { return false; }).has_value();
                  })
                  .has_value());
  ASSERT_TRUE(group.Go([&](const Context& ctx) { queuedRan = ctx.Done(); }).has_value());
  // Close then meets one task running and, as there is a single thread, the other still queued.
  started.wait();
  group.Close();  // returns only once both ran
  EXPECT_TRUE(sawCancel);
  EXPECT_TRUE(queuedRan);
  auto after = group.Go([](const Context&) {});
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(IsError(after.error(), ErrTaskGroupClosed));
  group.Close();  // twice is fine
}

TEST(TaskGroupTest, IdleThreadsRetire) {
  TaskGroup group({.MaxThreads = 4, .IdleTimeout = milliseconds(20)});
  std::latch all(4);
  for (int i = 0; i < 4; ++i) {
    // No task returns before all four have arrived, which takes four threads at once.
    ASSERT_TRUE(group.Go([&](const Context&) { all.arrive_and_wait(); }).has_value());
  }
  all.wait();
  for (int i = 0; i < 500 && group.Threads() > 0; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(group.Threads(), 0u);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(group.Go([&](const Context&) { ran = true; }).has_value());  // starts a new one
  group.Close();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace norvex
