/*
 * Checks the delays that failureDelay yields for given policies, then follows one delegate through
 * a success, a failure, a skip, a restart and a forget. The times are offsets from the test
 * clock's start and are passed in by hand, so nothing waits. The steps of the second test build on
 * each other: later counts and rows depend on the earlier calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/mailbox/mailbox_internal.h"
#include "norvex/connectivity/mailbox/mailbox_test_util.h"

namespace norvex::mailbox {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(FetchSchedule, BackOffDelays) {
  auto t = testing::OpenTrioOrDie();
  Service& o = *t->owner;
  struct Case {
    FetchPolicy policy;
    std::vector<Duration> want;  // after 1, 2, ... failures in a row
  };
  // The second policy has a maximum that is no doubling of its backoff: 45 seconds doubles to 90,
  // and the next step stops at 100 instead of 180.
  const Case cases[] = {
      {{seconds(30), minutes(1), minutes(15)},
       {minutes(1), minutes(2), minutes(4), minutes(8), minutes(15), minutes(15)}},
      {{seconds(30), seconds(45), seconds(100)}, {seconds(45), seconds(90), seconds(100)}},
  };
  for (const Case& c : cases) {
    o.ConfigureFetchPolicy(c.policy.Interval, c.policy.FailureBackoff, c.policy.MaxBackoff);
    for (size_t n = 0; n < c.want.size(); ++n) {
      EXPECT_EQ(ServiceInternals::failureDelay(o, static_cast<int64_t>(n + 1)), c.want[n]) << n + 1;
    }
    // Such a count would overflow if the delay were doubled once per failure.
    EXPECT_EQ(ServiceInternals::failureDelay(o, 1'000'000), c.policy.MaxBackoff);
  }
}

TEST(FetchSchedule, ReportsScheduleSkipsAndSurviveARestart) {
  auto t = testing::OpenTrioOrDie();
  Service& o = *t->owner;
  const std::string owner = t->o->Identity.Fingerprint;
  const std::string delegate = t->d->Identity.Fingerprint;
  const std::string padded = " " + ToUpper(delegate) + " ";
  const Time t0 = t->clock.Now();

  EXPECT_FALSE(o.ShouldFetchDelegate("  ", t0));
  EXPECT_TRUE(o.ShouldFetchDelegate(delegate, t0));
  // The mailbox is given partly in upper case and the delegate padded, and both are expected back
  // normalised. The failure that follows has no mailbox and comes 40 seconds later.
  o.NoteFetchedAt(owner, padded, "MAILBOX" + std::string(25, 'a'), 3, 2, std::nullopt, t0);
  o.NoteFetchedAt(owner, delegate, "", 0, 0, NewError("no mailbox advertisement found"),
                  t0.Add(seconds(40)));
  // Three fingerprints go in and two states come out, as the blank one is left out.
  auto states = o.DelegateFetchStates(std::vector<std::string>{padded, "", std::string(32, 'c')},
                                      t0.Add(seconds(40)));
  ASSERT_EQ(states.size(), 2u);
  // The next attempt is the failure at 40 seconds plus a first backoff of 60. The fetched and
  // deleted counts are back at 0, because the failed attempt overwrites the 3 and 2 of the
  // success.
  const DelegateFetchState want{.DelegateFingerprint = delegate,
                                .MailboxFingerprint = "mailbox" + std::string(25, 'a'),
                                .LastAttemptAt = t0.Add(seconds(40)),
                                .NextAttemptAt = t0.Add(seconds(100)),
                                .ConsecutiveFailures = 1,
                                .LastError = "no mailbox advertisement found",
                                .Ready = false};
  EXPECT_EQ(states[0], want);
  EXPECT_TRUE(states[1].Ready) << "a delegate never attempted is due";

  const Time next = t0.Add(seconds(100));
  // One nanosecond early is still a skip, while the exact time is due.
  EXPECT_FALSE(o.ShouldFetchDelegate(delegate, next.Add(-std::chrono::nanoseconds(1))));
  State s = o.State();
  // Neither the blank fingerprint nor the allowed call at the start counts as a skip.
  EXPECT_EQ(s.FetchSkipped, 1);
  EXPECT_EQ(s.LastFetchSkippedDelegate, delegate);
  EXPECT_EQ(s.LastFetchSkippedUntil, next);
  EXPECT_TRUE(o.ShouldFetchDelegate(delegate, next));
  EXPECT_EQ(s.FetchAttempts, 2);
  EXPECT_EQ(s.FetchSuccesses, 1);
  EXPECT_EQ(s.FetchFailures, 1);
  // The total keeps the 3 messages of the success, unlike the per-delegate count.
  EXPECT_EQ(s.FetchedMessages, 3);
  EXPECT_EQ(s.LastFetchError, "no mailbox advertisement found");

  auto history = o.ListDelegateFetchHistory(kCtx, 0);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 2u);
  // The history lists the newest attempt first, so index 0 is the failure.
  EXPECT_EQ((*history)[0].MailboxFingerprint, want.MailboxFingerprint)
      << "a failed resolution keeps the earlier mailbox";
  EXPECT_EQ((*history)[0].Status, kAttemptFailure);

  // A second start on the same store reads the schedule back; an empty next attempt is due.
  ASSERT_TRUE(t->o->Store->Exec(kCtx,
                                "INSERT INTO mailbox_delegate_fetch_state (delegate_fingerprint, "
                                "next_attempt_at, updated_at) VALUES (?, '', ?)",
                                std::string(32, 'f'), timeString(t0)));
  auto again = t->start(*t->o);
  ASSERT_TRUE(again) << again.error().Text();
  auto reloaded = (*again)->DelegateFetchStates(
      std::vector<std::string>{delegate, std::string(32, 'f')}, t0.Add(seconds(40)));
  ASSERT_EQ(reloaded.size(), 2u);
  // The restarted service must give the same state in full, including the times and the failure
  // count.
  EXPECT_EQ(reloaded[0], want);
  EXPECT_TRUE(reloaded[1].Ready);

  // Forgetting drops the row, the entry and the skip fields that name the delegate.
  ASSERT_TRUE(o.ForgetDelegateFetchState(kCtx, padded));
  // The last skip named this delegate, so its fields must be empty again.
  EXPECT_TRUE(o.State().LastFetchSkippedDelegate.empty());
  EXPECT_TRUE(o.State().LastFetchSkippedUntil.IsZero());
  EXPECT_TRUE(
      o.DelegateFetchStates(std::vector<std::string>{delegate}, t0)[0].LastAttemptAt.IsZero());
  // The row left is the one inserted by hand for the other delegate, and the next step spoils its
  // time.
  EXPECT_EQ(*messages::testing::CountRows(*t->o->Store, "mailbox_delegate_fetch_state"), 1);

  // A stored time that does not parse fails the start with its text.
  ASSERT_TRUE(t->o->Store->Exec(
      kCtx, "UPDATE mailbox_delegate_fetch_state SET last_attempt_at = 'yesterday'"));
  auto broken = t->start(*t->o);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("parse delegate fetch last_attempt_at: "))
      << broken.error().Text();
}

}  // namespace
}  // namespace norvex::mailbox
