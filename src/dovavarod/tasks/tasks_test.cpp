#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>

#include "dovavarod/tasks/interface_thread.h"
#include "dovavarod/tasks/pending_queue.h"
#include "dovavarod/tasks/task_runner.h"
#include "norvex/base/testing/eventually.h"

namespace dovavarod::tasks {
namespace {

using namespace std::chrono_literals;

// Two seconds at most; the runner's threads retire on their own clock.
const norvex::Eventually eventually(2s, 5ms);

TEST(TaskRunner, NoTaskWaitsForAThreadAndIdleThreadsRetire) {
  for (const int tasks : {1, 4, 16}) {
    SCOPED_TRACE(tasks);
    TaskRunner runner(50ms);
    // Every task waits until all of them run: with a bounded pool this would never end.
    std::latch all(tasks);
    std::latch release(1);
    for (int i = 0; i < tasks; ++i) {
      ASSERT_TRUE(runner.Go([&](const norvex::Context&) {
        all.count_down();
        release.wait();
      }));
    }
    all.wait();
    EXPECT_EQ(runner.LiveTasks(), static_cast<size_t>(tasks));
    EXPECT_EQ(runner.Threads(), static_cast<size_t>(tasks));
    release.count_down();
    EXPECT_TRUE(eventually([&] { return runner.LiveTasks() == 0; }));
    EXPECT_TRUE(eventually([&] { return runner.Threads() == 0; }));
  }
}

TEST(TaskRunner, ReusesAnIdleThreadAndRefusesAfterClose) {
  TaskRunner runner(5s);
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(runner.Go([&](const norvex::Context&) {
      std::lock_guard lock(mu);
      ++done;
      cv.notify_all();
    }));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 2s, [&] { return done == i + 1; }));
    lock.unlock();
    // The thread is back waiting before the next task comes, or that one would need another.
    ASSERT_TRUE(eventually([&] { return runner.IdleThreads() == 1; }));
  }
  EXPECT_EQ(runner.Threads(), 1u);
  runner.Close();
  EXPECT_FALSE(runner.Go([](const norvex::Context&) {}));
  EXPECT_EQ(runner.LiveTasks(), 0u);
}

TEST(PendingQueue, PopsOneAtATimeInArrivalOrderAndDropsAfterClose) {
  PendingQueue queue;
  std::string ran;
  queue.Push([&] {
    ran += "a";
    // A drain nested under this action (a modal dialog's event loop) takes the next one first.
    while (auto next = queue.Pop()) (*next)();
  });
  queue.Push([&] { ran += "b"; });
  queue.Push([&] { ran += "c"; });
  queue.Push(nullptr);
  EXPECT_EQ(queue.Size(), 3u);
  while (auto next = queue.Pop()) (*next)();
  EXPECT_EQ(ran, "abc");

  queue.Push([&] { ran += "d"; });
  queue.Close();
  queue.Push([&] { ran += "e"; });
  EXPECT_TRUE(queue.Closed());
  EXPECT_FALSE(queue.Pop().has_value());
  EXPECT_EQ(ran, "abc");
}

TEST(InterfaceThread, AwaitProcessesEventsThereAndBlocksOnlyElsewhere) {
  TaskRunner runner(50ms);
  // The task answers once `after` is ready (at the latest after 5 s), so that a slow machine
  // cannot hand the result over before the wait has looked at it.
  const auto later = [&](int value, std::shared_future<void> after) {
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> result = done->get_future();
    EXPECT_TRUE(runner.Go([done, value, after](const norvex::Context&) {
      if (after.valid()) after.wait_for(5s);
      done->set_value(value);
    }));
    return result;
  };
  {
    // On the interface thread, the wait runs the caller's events until the result is there: the
    // task answers only after the first of them.
    const InterfaceThreadMark mark;
    EXPECT_TRUE(OnInterfaceThread());
    std::promise<void> turned;
    int turns = 0;
    std::future<int> result = later(7, turned.get_future().share());
    EXPECT_EQ(Await(result,
                    [&] {
                      if (turns++ == 0) turned.set_value();
                    }),
              7);
    EXPECT_GT(turns, 0);
  }
  EXPECT_FALSE(OnInterfaceThread());
  // Elsewhere it blocks.
  std::future<int> result = later(8, {});
  EXPECT_EQ(Await(result), 8);
  runner.Close();
}

#ifndef NDEBUG
TEST(InterfaceThreadDeathTest, ABlockingWaitOnTheInterfaceThreadStopsADebugBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        const InterfaceThreadMark mark;
        std::promise<int> never;
        std::future<int> result = never.get_future();
        (void)Await(result);
      },
      "a blocking wait on the interface thread");
}
#endif

}  // namespace
}  // namespace dovavarod::tasks
