/*
 * Tests the joined labels, the time-out text and the polling wait itself. The wait is mostly
 * driven by a manual clock, so hours or polls pass without real waiting: the state function given
 * to the wait advances that clock itself, or a second thread cancels the context while the clock
 * stands still. Counting the calls of the state function shows how often the wait has read.
 */
#include "norvex/readiness/readiness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "norvex/base/cancel_scope.h"
#include "norvex/readiness/readiness_internal.h"

namespace norvex::readiness {
namespace {

using namespace std::chrono_literals;

// Stands for "published" wherever a state needs it. Only that it is set matters; no test compares
// the value.
const Time kPublished = Time::FromUnix(1'767'225'600);

TEST(Targets, StringListsTheSetFlagsInOrder) {
  EXPECT_EQ((Targets{}).String(), "");
  EXPECT_EQ((Targets{.Mailbox = true}).String(), "mailbox");
  EXPECT_EQ((Targets{.Relay = true, .Mailbox = true}).String(), "relay,mailbox");
  EXPECT_EQ((Targets{.Relay = true, .DHT = true, .Mailbox = true}).String(), "relay,dht,mailbox");
}

// Each case asks for the targets in order and stops at the first one the state lacks. The recorded
// error for it replaces the "not available" or "not published" text, and the time-out is then not
// mentioned.
TEST(TimeoutError, NamesTheFirstMissingTargetWithItsRecordedError) {
  dht::State none;
  dht::State relayErr;
  // With both errors set, the relay target must take the reservation error, trimmed, and not
  // LastError.
  relayErr.LastRelayReservationError = "  relay refused \n";
  relayErr.LastError = "publish failed";
  dht::State blankErr;
  // An error of blanks only counts as none, so the text falls back to "not published after 3s".
  blankErr.LastError = "  ";
  dht::State withRelay;
  withRelay.RelayAddresses = {"/ip4/192.0.2.1/tcp/4001/p2p/R/p2p-circuit/p2p/S"};
  withRelay.LastError = "publish failed";
  // Keeps LastError from withRelay. With dht now held, the mailbox is the first missing target and
  // reports that same "publish failed".
  dht::State published = withRelay;
  published.LastPublishedAt = kPublished;
  // Nothing is missing here, so the text is the plain "timed out" although LastError is still set.
  dht::State all = published;
  all.LastPublishedMailboxAt = kPublished;
  const Targets every{.Relay = true, .DHT = true, .Mailbox = true};
  struct Case {
    Targets targets;
    Duration timeout;
    const dht::State* st;
    const char* want;
  } cases[] = {
      {every, 1s, &none,
       "wait for readiness [relay,dht,mailbox]: relay addresses not available after 1s"},
      {every, 1s, &relayErr, "wait for readiness [relay,dht,mailbox]: relay refused"},
      {every, 90s, &withRelay, "wait for readiness [relay,dht,mailbox]: publish failed"},
      {{.DHT = true},
       3s,
       &blankErr,
       "wait for readiness [dht]: peer advertisement not published after 3s"},
      {{.DHT = true, .Mailbox = true},
       250ms,
       &published,
       "wait for readiness [dht,mailbox]: publish failed"},
      {{.Mailbox = true},
       250ms,
       &none,
       "wait for readiness [mailbox]: mailbox advertisement not published after 250ms"},
      {every, 90s, &all, "wait for readiness [relay,dht,mailbox]: timed out after 1m30s"},
      {{}, 1s, &none, "wait for readiness: timed out after 1s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timeoutError(c.targets, c.timeout, *c.st).Text(), c.want) << c.want;
  }
}

TEST(WaitForDHTState, SucceedsAtOnceWithoutReadingWhenThereIsNothingToWaitFor) {
  std::atomic<int> reads = 0;
  auto state = [&] {
    reads++;
    return dht::State{};
  };
  // The null state function is tested together with a set target, so that the missing function
  // alone must end the wait.
  EXPECT_TRUE(WaitForDHTState(Context::Background(), nullptr, {.DHT = true}, 1s));
  EXPECT_TRUE(WaitForDHTState(Context::Background(), state, {}, 1s));
  EXPECT_TRUE(WaitForDHTState(Context::Background(), state, {.DHT = true}, 0s));
  EXPECT_TRUE(WaitForDHTState(Context::Background(), state, {.DHT = true}, -1s));
  EXPECT_EQ(reads, 0);
}

// The clock is never advanced, so success can only come from the reading made before the first
// tick.
TEST(WaitForDHTState, ATargetAlreadyHeldSucceedsOnTheFirstReading) {
  ManualClock clock;
  std::atomic<int> reads = 0;
  auto state = [&] {
    reads++;
    dht::State st;
    st.LastPublishedAt = kPublished;
    return st;
  };
  EXPECT_TRUE(WaitForDHTState(Context::Background(), state, {.DHT = true}, 3s, clock));
  EXPECT_EQ(reads, 1);
}

// Each reading moves the manual clock on by one poll, as if the state took that long to read:
// the tick then waits already, and the wait's deadline check sees the moved time.
TEST(WaitForDHTState, PollsUntilTheTargetHoldsAndTimesOutAtTheFirstTickAfterTheDeadline) {
  {
    ManualClock clock;
    int reads = 0;
    auto state = [&] {
      dht::State st;
      // Readings one and two return no relay addresses. The third does, when 500 ms have passed,
      // well within the 3 s.
      if (++reads >= 3) st.RelayAddresses = {"/ip4/192.0.2.1/tcp/1/p2p/R/p2p-circuit/p2p/S"};
      clock.Advance(250ms);
      return st;
    };
    EXPECT_TRUE(WaitForDHTState(Context::Background(), state, {.Relay = true}, 3s, clock));
    EXPECT_EQ(reads, 3);
  }
  {
    ManualClock clock;
    int reads = 0;
    auto state = [&] {
      reads++;
      clock.Advance(250ms);
      return dht::State{};
    };
    // Checks after the readings at 250 ms, ..., 1 s are not after the deadline; 1.25 s is.
    auto r = WaitForDHTState(Context::Background(), state, {.DHT = true}, 1s, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(),
              "wait for readiness [dht]: peer advertisement not published after 1s");
    // Readings start at 0, 250, 500, 750 and 1000 ms. The fifth exists because a check at exactly
    // 1 s does not yet end the wait.
    EXPECT_EQ(reads, 5);
  }
}

TEST(WaitForDHTState, AContextEndingFirstReturnsItsOwnError) {
  ManualClock clock;
  CancelScope scope(Context::Background());
  std::thread canceller([&] {
    // Cancels only once the wait has a timer on the clock, so the cancellation meets a wait in
    // progress. The clock stands still, so the hour cannot run out first.
    clock.WaitForTimers(1);
    scope.Cancel();
  });
  auto r = WaitForDHTState(
      scope, [] { return dht::State{}; }, {.DHT = true}, 1h, clock);
  // Joined before the assertions: a failing ASSERT leaves the test, and destroying a thread that
  // is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsError(r.error(), ErrCanceled)) << r.error().Text();
}

}  // namespace
}  // namespace norvex::readiness
