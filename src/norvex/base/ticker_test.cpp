#include "norvex/base/ticker.h"

#include <gtest/gtest.h>

#include <thread>

#include "norvex/base/cancel_scope.h"

namespace norvex {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TickerTest, TicksOnAFixedGridWithOnePendingTickAndNoCatchUp) {
  ManualClock clock(Time::FromUnix(100));
  Ticker ticker(clock, seconds(10));
  CancelScope nothingWaits(Context::Background());
  nothingWaits.Cancel();

  clock.Advance(seconds(9));
  EXPECT_FALSE(ticker.Wait(nothingWaits).has_value());  // the first tick is a period away
  clock.Advance(seconds(1));
  auto first = ticker.Wait(Context::Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, Time::FromUnix(110));

  // The job of this tick runs long: 35 s pass before anyone waits again. Of the three ticks in
  // that time one waits (the first of them); the others are dropped, not queued up.
  clock.Advance(seconds(35));
  auto late = ticker.Wait(Context::Background());
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(*late, Time::FromUnix(120));
  EXPECT_FALSE(ticker.Wait(nothingWaits).has_value());

  // The grid did not move: the next tick is at 150, 5 s from now (145), not 10.
  clock.Advance(seconds(5));
  auto onGrid = ticker.Wait(Context::Background());
  ASSERT_TRUE(onGrid.has_value());
  EXPECT_EQ(*onGrid, Time::FromUnix(150));
  EXPECT_EQ(clock.PendingTimers(), 1u);
}

TEST(TickerTest, StopWakesAWaiterAndDisarms) {
  ManualClock clock;
  Ticker ticker(clock, seconds(1));
  std::thread waiter([&] {
    auto r = ticker.Wait(Context::Background());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsError(r.error(), ErrTickerStopped));
  });
  // Nothing fires, so the waiter can only be woken by Stop.
  ticker.Stop();
  waiter.join();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(seconds(5));
  EXPECT_FALSE(ticker.Wait(Context::Background()).has_value());
}

TEST(TickerTest, TryTakeTakesOnlyAWaitingTickAndOnTickSignalsEachNewOne) {
  ManualClock clock(Time::FromUnix(100));
  int signals = 0;
  Ticker ticker(clock, seconds(10), [&] { ++signals; });
  EXPECT_FALSE(ticker.TryTake().has_value());
  clock.Advance(seconds(35));  // three ticks fall due; one waits
  EXPECT_EQ(signals, 1) << "a tick that finds one waiting signals nothing";
  auto taken = ticker.TryTake();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, Time::FromUnix(110));
  EXPECT_FALSE(ticker.TryTake().has_value());
  clock.Advance(seconds(5));
  EXPECT_EQ(signals, 2);
  EXPECT_EQ(*ticker.TryTake(), Time::FromUnix(140));
  ticker.Stop();
  clock.Advance(seconds(30));
  EXPECT_EQ(signals, 2);
  EXPECT_FALSE(ticker.TryTake().has_value());
}

TEST(TickerTest, RealClockTicks) {
  Ticker ticker(SystemClock(), milliseconds(5));
  CancelScope bounded(Context::Background(), seconds(10));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ticker.Wait(bounded).has_value());
}

}  // namespace
}  // namespace norvex
