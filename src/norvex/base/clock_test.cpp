/*
 * Checks timer order, stopping, sleeping and context scopes, mostly on a manual clock so that
 * seconds pass without real waiting. Where a thread must first be asleep or inside a call, the
 * test waits for exactly that before it acts. The outcome then does not hang on how the threads
 * are scheduled.
 */
#include "norvex/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "norvex/base/cancel_scope.h"

namespace norvex {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ManualClockTest, FiresTimersInDueOrderAtTheirOwnTime) {
  ManualClock clock(Time::FromUnix(1000));
  std::vector<std::pair<int, int64_t>> fired;
  Timer late = clock.AfterFunc(seconds(3), [&] { fired.push_back({3, clock.Now().Unix()}); });
  Timer early = clock.AfterFunc(seconds(1), [&] { fired.push_back({1, clock.Now().Unix()}); });
  Timer stopped = clock.AfterFunc(seconds(2), [&] { fired.push_back({2, clock.Now().Unix()}); });
  EXPECT_EQ(clock.PendingTimers(), 3u);
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  EXPECT_EQ(clock.PendingTimers(), 2u);

  const auto steadyStart = clock.SteadyNow();
  // Stands at 1000.999 s, one millisecond short of the first due time.
  clock.Advance(milliseconds(999));
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(clock.SteadyNow() - steadyStart, milliseconds(999));
  // Ends at 1005.999 s, yet the calls record 1001 and 1003, their own due times.
  clock.Advance(seconds(5));
  EXPECT_EQ(fired, (std::vector<std::pair<int, int64_t>>{{1, 1001}, {3, 1003}}));
  EXPECT_EQ(clock.Now(), Time::FromUnix(1005).Add(milliseconds(999)));
  EXPECT_FALSE(early.Stop());  // it ran
}

TEST(ManualClockTest, TimersArmedByACallFireWithinTheSameAdvance) {
  ManualClock clock;
  int runs = 0;
  Timer timer;
  std::function<void()> rearm = [&] {
    ++runs;
    timer = clock.AfterFunc(seconds(1), rearm);  // replacing the running timer returns at once
  };
  timer = clock.AfterFunc(seconds(1), rearm);
  // Fires at 1, 2 and 3 s; the third run arms a timer for 4 s, which stays pending at 3.5 s.
  clock.Advance(milliseconds(3500));
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(clock.PendingTimers(), 1u);
}

TEST(ManualClockTest, AdvancesFromSeveralThreadsAddUp) {
  ManualClock clock(Time::FromUnix(0));
  constexpr int kSteps = 10000;
  auto advance = [&] {
    for (int i = 0; i < kSteps; ++i) clock.Advance(milliseconds(1));
  };
  std::thread a(advance), b(advance);
  a.join();
  b.join();
  // Two threads of 10000 steps of 1 ms make 20000 ms; a lost step would leave less.
  EXPECT_EQ(clock.Now().UnixMilli(), 2 * kSteps);
}

TEST(ManualClockTest, SleepWakesOnAdvanceOrOnItsContext) {
  ManualClock clock;
  std::atomic<bool> slept{false};
  std::thread sleeper([&] {
    EXPECT_TRUE(clock.Sleep(Context::Background(), seconds(10)).has_value());
    slept = true;
  });
  // The sleep counts its 10 s from the moment it arms, so advancing before that would move its
  // end.
  clock.WaitForTimers(1);
  clock.Advance(seconds(9));
  EXPECT_FALSE(slept);
  clock.Advance(seconds(1));
  sleeper.join();
  EXPECT_TRUE(slept);

  CancelScope scope(Context::Background());
  std::thread cancelled([&] {
    auto r = clock.Sleep(scope, seconds(10));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsError(r.error(), ErrCanceled));
  });
  clock.WaitForTimers(1);
  // The clock stands still here, so only the cancellation can end the sleep.
  scope.Cancel();
  cancelled.join();
  EXPECT_EQ(clock.PendingTimers(), 0u);  // the sleep took its timer with it
}

TEST(SystemClockTest, StopWaitsForACallInFlight) {
  std::atomic<bool> entered{false};
  std::atomic<bool> left{false};
  Timer timer = SystemClock().AfterFunc(Duration::zero(), [&] {
    entered = true;
    std::this_thread::sleep_for(milliseconds(50));
    left = true;
  });
  while (!entered) std::this_thread::yield();
  // The call has been entered, so Stop sits out the rest of its 50 ms and prevents nothing.
  EXPECT_FALSE(timer.Stop());
  EXPECT_TRUE(left);  // Stop returned only after the call did

  std::atomic<bool> ran{false};
  Timer never = SystemClock().AfterFunc(seconds(60), [&] { ran = true; });
  EXPECT_TRUE(never.Stop());
  EXPECT_FALSE(ran);
}

TEST(CancelScopeTest, EndsItsContextOnEveryWayOut) {
  Context kept;
  auto leaveEarly = [&](bool early) -> Result<void> {
    CancelScope scope(Context::Background(), seconds(60));
    // This copy outlives the scope, so the context's end can be read after the lambda returns.
    kept = scope.Ctx();
    if (early) return Fail(NewError("gave up"));
    EXPECT_FALSE(kept.Done());
    return {};
  };
  EXPECT_FALSE(leaveEarly(true).has_value());
  ASSERT_TRUE(kept.Done());
  // Not a deadline error: leaving the scope ended the context, long before its 60 s.
  EXPECT_TRUE(IsError(*kept.Err(), ErrCanceled));
  EXPECT_TRUE(leaveEarly(false).has_value());
  EXPECT_TRUE(kept.Done());

  // A child scope ends with its parent, and ending it early leaves the parent running.
  CancelScope parent(Context::Background());
  {
    CancelScope child(parent.Ctx());
    child.Cancel();
    EXPECT_TRUE(child.Ctx().Done());
  }
  EXPECT_FALSE(parent.Ctx().Done());
  CancelScope child(parent.Ctx(), milliseconds(60000));
  parent.Cancel();
  EXPECT_TRUE(child.Ctx().Done());
}

}  // namespace
}  // namespace norvex
