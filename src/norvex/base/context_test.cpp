/*
 * Checks how contexts end, who ends with them and how callbacks and waits notice it, using nothing
 * but the public interface. Most checks call a CancelFunc on the test thread and look at the
 * result at once, since ending a context runs its callbacks on the thread that ends it. Where the
 * timer or another thread does the ending, a wait of kLong is cut short by a delay of
 * milliseconds, and the elapsed time is compared with half of kLong.
 */
#include "norvex/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace norvex {
namespace {

using namespace std::chrono_literals;
using SteadyClock = Context::Clock;

// Generous bound for "returned early": a wait that should end in milliseconds must not run
// anywhere near its full length even on a loaded machine.
constexpr auto kLong = 10s;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_TRUE(bg.WaitFor(1ms));
  // The registration lives to the end of the test, so the callback would report a failure if it
  // ran at any point up to and including its own unregistration.
  auto reg = bg.OnDone([](const Error&) { ADD_FAILURE() << "background ended"; });
}

TEST(ContextTest, EndsWithItsError) {
  struct Case {
    const char* name;
    std::pair<Context, CancelFunc> made;
    // False marks a row whose context must already have ended when made. The unconditional cancel
    // in the loop would otherwise end it with ErrCanceled, and the comparison with want would
    // fail.
    bool callCancel;
    const Error& want;
    const char* text;
  } cases[] = {
      {"cancel", WithCancel(Context::Background()), true, ErrCanceled, "context canceled"},
      {"past deadline", WithDeadline(Context::Background(), SteadyClock::now() - 1s), false,
       ErrDeadlineExceeded, "context deadline exceeded"},
      {"zero timeout", WithTimeout(Context::Background(), 0s), false, ErrDeadlineExceeded,
       "context deadline exceeded"},
      {"cancel before timeout", WithTimeout(Context::Background(), 1h), true, ErrCanceled,
       "context canceled"},
  };
  for (auto& c : cases) {
    auto& [ctx, cancel] = c.made;
    // The checks read a copy while cancel came with the original, which shows that both share one
    // state.
    Context copy = ctx;
    if (c.callCancel) {
      EXPECT_FALSE(copy.Done()) << c.name;
      cancel();
    }
    cancel();  // idempotent, and never overrides the first error
    ASSERT_TRUE(copy.Done()) << c.name;
    ASSERT_TRUE(copy.Err()) << c.name;
    EXPECT_TRUE(IsError(*copy.Err(), c.want)) << c.name;
    EXPECT_EQ(copy.Err()->Text(), c.text) << c.name;
  }
}

TEST(ContextTest, TimeoutFiresByItself) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  const auto start = SteadyClock::now();
  auto slept = ctx.WaitFor(kLong);
  EXPECT_LT(SteadyClock::now() - start, kLong / 2);
  ASSERT_FALSE(slept);
  EXPECT_TRUE(IsError(slept.error(), ErrDeadlineExceeded));
  EXPECT_TRUE(ctx.Done());
  cancel();
  // A cancel that arrives after the deadline leaves the first error in place.
  EXPECT_TRUE(IsError(*ctx.Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, ParentEndsChildrenNotTheOtherWay) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);
  auto [sibling, cancelSibling] = WithCancel(parent);

  // Ends the middle of the tree: the grandchild goes with it an hour before its own deadline, so
  // its error is ErrCanceled, while parent and sibling keep running.
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(IsError(*grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancelParent();
  EXPECT_TRUE(sibling.Done());
  // SameAs rather than IsError, because a child must report the very value its parent ended with.
  EXPECT_TRUE(parent.Err()->SameAs(*sibling.Err()));

  auto [late, cancelLate] = WithCancel(parent);  // made after the parent ended
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(IsError(*late.Err(), ErrCanceled));
  cancelGrandchild();
  cancelSibling();
  cancelLate();
}

TEST(ContextTest, DeadlineIsTheEarliest) {
  auto [parent, cancelParent] = WithTimeout(Context::Background(), 30ms);
  auto [later, cancelLater] = WithTimeout(parent, 1h);
  auto [sooner, cancelSooner] = WithTimeout(parent, 10min);
  auto [plain, cancelPlain] = WithCancel(parent);
  // The child asked for an hour, but the parent's 30ms comes first and is what it reports; below,
  // the child's minute comes before its parent's hour and wins.
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_EQ(plain.Deadline(), parent.Deadline());
  auto [own, cancelOwn] = WithTimeout(Context::Background(), 1h);
  auto [early, cancelEarly] = WithTimeout(own, 1min);
  EXPECT_LT(*early.Deadline(), *own.Deadline());

  // The children end when the parent's deadline passes, with the parent's error.
  for (const Context& child : {later, sooner, plain}) {
    // The first wait lasts until the parent's deadline; the other two then find their contexts
    // ended. The child named plain has no timeout of its own, so its error can only come from the
    // parent.
    auto slept = child.WaitFor(kLong);
    ASSERT_FALSE(slept);
    EXPECT_TRUE(IsError(slept.error(), ErrDeadlineExceeded));
  }
  EXPECT_FALSE(early.Done());
  for (auto& cancel :
       {cancelParent, cancelLater, cancelSooner, cancelPlain, cancelOwn, cancelEarly}) {
    cancel();
  }
}

TEST(ContextTest, OnDoneRunsOnceAndCanBeWithdrawn) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int kept = 0, withdrawn = 0, late = 0;
  std::optional<Error> seen;
  auto reg = ctx.OnDone([&](const Error& err) {
    ++kept;
    seen = err;
  });
  {
    // Unregistered at the closing brace, before anything cancels, so its counter must stay at 0.
    auto gone = ctx.OnDone([&](const Error&) { ++withdrawn; });
  }
  // Dropping a registration from inside its own callback must not wait for itself.
  Context::Registration self;
  // The callback runs on this thread inside cancel, so a registration that waited for its callback
  // to return here would hang the test.
  self = ctx.OnDone([&](const Error&) { self = {}; });
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(withdrawn, 0);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(IsError(*seen, ErrCanceled));

  // On an ended context the callback runs inside OnDone itself, so the counter can be read on the
  // next line without synchronisation.
  auto after = ctx.OnDone([&](const Error&) { ++late; });
  EXPECT_EQ(late, 1);  // ran at once
  cancel();
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, WaitsEndEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;

  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  const auto start = SteadyClock::now();
  auto slept = ctx.WaitFor(kLong);
  std::unique_lock<std::mutex> lock(mu);
  // The context has already ended here, so this covers a stop requested before the wait begins.
  // With ready still false, Wait must return the error and not sleep, as nothing ever notifies cv.
  auto waited = ctx.Wait(cv, lock, [&] { return ready; });
  lock.unlock();
  canceller.join();
  EXPECT_LT(SteadyClock::now() - start, kLong / 2);
  ASSERT_FALSE(slept);
  EXPECT_TRUE(IsError(slept.error(), ErrCanceled));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(IsError(waited.error(), ErrCanceled));
}

TEST(ContextTest, WaitReturnsWhenPredicateHolds) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::thread producer([&] {
    std::this_thread::sleep_for(5ms);
    // The flag changes under mu so that the change cannot fall between the waiter's test of the
    // predicate and its going to sleep. If this thread gets there first, Wait finds ready true at
    // once.
    std::lock_guard<std::mutex> lock(mu);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_TRUE(ctx.Wait(cv, lock, [&] { return ready; }));
  EXPECT_TRUE(lock.owns_lock());
  lock.unlock();
  producer.join();
  cancel();
  lock.lock();
  EXPECT_TRUE(ctx.Wait(cv, lock, [&] { return ready; }));  // a true predicate wins
}

TEST(ContextTest, ConcurrentCancelAndRegistration) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancelRoot] = WithCancel(Context::Background());
    // The timeout cycles through 0, 1 and 2ms, so threads derive from and register on a context
    // that has ended, is just ending or still runs.
    auto [mid, cancelMid] = WithTimeout(root, 1ms * (round % 3));
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t, cancelRoot = cancelRoot, cancelMid = cancelMid] {
        auto [leaf, cancelLeaf] = WithCancel(mid);
        // Declared before reg so that it is destroyed after it: dropping reg waits for a callback
        // still inside set_value, which keeps the promise alive until that call returns.
        std::promise<void> ran;
        auto reg = leaf.OnDone([&](const Error&) {
          calls.fetch_add(1);
          ran.set_value();
        });
        auto dropped = mid.OnDone([&](const Error&) {});
        // Threads 0, 2, 4 and 6 cancel mid and 0, 3 and 6 cancel root, racing with each other, the
        // timer and the main thread; 1, 5 and 7 only wait.
        if (t % 2 == 0) cancelMid();
        if (t % 3 == 0) cancelRoot();
        EXPECT_EQ(ran.get_future().wait_for(kLong), std::future_status::ready);
        EXPECT_TRUE(leaf.Done());
        cancelLeaf();
      });
    }
    cancelRoot();
    // The threads use mid and calls by reference, so they must be joined before the round ends and
    // before the count is read. Eight leaves with one callback each give exactly 8.
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 8);
    EXPECT_TRUE(mid.Done());
  }
}

}  // namespace
}  // namespace norvex
