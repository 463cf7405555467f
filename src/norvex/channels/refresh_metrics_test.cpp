/*
 * Checks the refresh figures at two levels. The fixture tests write notes or refresh steps to a
 * channel while moving a test clock, then read the figures from the service's report. The plain
 * tests call the builders and parsers directly on hand-made messages and entries, where ties,
 * boundaries and malformed text can be set exactly. In the fixture tests the order of steps
 * matters, because each step falls at the time the clock shows when it is called.
 */
#include "norvex/channels/refresh_metrics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "norvex/channels/report_test_util.h"

namespace norvex::channels {
namespace {

using namespace std::chrono_literals;

class AuditTest : public testing::OwnerTest {};

// The notes of the refresh record keeping, around the 24-hour boundary, through the service's
// report; the report reads a pre-filtered history and must agree with the whole one.
TEST_F(AuditTest, PhraseGroupsAroundTheDay) {
  create("ops");
  clock_.Advance(48h);
  const Time now = clock_.Now();
  // The oldest instant that still counts: the first note sits exactly here and is counted, while
  // its copy one nanosecond earlier is not.
  const Time day = now.Add(-24h);
  struct noteAt {
    std::string body;
    Time at;
    // One generic note below overrides this with the ordinary message kind and is still counted,
    // so the audit goes by the phrase and not by the kind.
    std::string_view kind = kMessageKindSystem;
  };
  // Each note adds one to its counter whatever number it carries, so "issued 3" counts as 1. The
  // last two entries must add nothing: the first lacks both a count and the "auto-" form, and the
  // second has the phrase in the middle of a sentence. Both are newer than any real issue, so if
  // either were matched, LastIssuedAt would move as well.
  const std::vector<noteAt> notes = {
      {"issued 3 recipient-bound refresh invites key_generation 1 member_generation 1 on #ops",
       day},
      {"issued 2 recipient-bound refresh invites key_generation 1 member_generation 1 on #ops",
       day.Add(-1ns)},
      {"issued 9 recipient-bound refresh invites key_generation 1 member_generation 1 on #ops",
       Time()},
      {"queued recipient-bound refresh invite key_generation 1 member_generation 1 DM for Bob on "
       "#ops",
       now.Add(-1h)},
      {"auto-queued recipient-bound refresh invite key_generation 1 member_generation 1 DM for "
       " Bob  on #ops",
       now.Add(-2h)},
      {"queued 2 recipient-bound refresh invite DMs key_generation 1 member_generation 1 on #ops",
       now.Add(-3h)},
      {"auto-queued 2 recipient-bound refresh invite DMs key_generation 1 member_generation 1 on "
       "#ops",
       now.Add(-4h)},
      {"issued 2 stale recipient-bound refresh invites key_generation 1 member_generation 1 on "
       "#ops",
       now.Add(-5h)},
      {"queued 2 stale recipient-bound refresh invite DMs key_generation 1 member_generation 1 on "
       "#ops",
       now.Add(-6h)},
      {"auto-issued recipient-bound refresh invite key_generation 1 member_generation 1 for Cat "
       "on #ops",
       now.Add(-7h)},
      {"issued 4 generic refresh invites key_generation 1 member_generation 1 on #ops",
       now.Add(-8h), kMessageKindMessage},
      {"queued 4 generic refresh invite DMs key_generation 1 member_generation 1 on #ops",
       now.Add(-9h)},
      {"issued 1 stale generic refresh invites key_generation 1 member_generation 1 on #ops",
       now.Add(-10h)},
      {"queued 1 stale generic refresh invite DMs key_generation 1 member_generation 1 on #ops",
       now.Add(-11h)},
      {"issued mixed refresh invites key_generation 1 member_generation 1 generic=1 "
       "recipient_bound=2 on #ops",
       now.Add(-12h)},
      {"queued mixed refresh invite DMs key_generation 1 member_generation 1 generic=1 "
       "recipient_bound=2 on #ops",
       now.Add(-13h)},
      {"Bob applied refresh key_generation 1 member_generation 1 on #ops", now.Add(-30min)},
      {"Cat proved current transition key_generation 2 member_generation 3 on #ops",
       now.Add(-10min)},
      {"issued recipient-bound refresh invite key_generation 1 member_generation 1 on #ops",
       now.Add(-1min)},
      {"hey, I issued generic refresh invite key_generation 1 yesterday", now.Add(-1min),
       kMessageKindMessage},
  };
  for (const noteAt& n : notes) note("ops", n.body, n.at, n.kind);

  const PresenceReport r = report("ops");
  const RefreshAuditMetrics& a = r.RefreshAudit;
  // Matched with want by position; the names serve the failure message. A new counter has to go
  // into both lists at the same place.
  const std::vector<std::pair<std::string, int64_t>> counts = {
      {"ManualIssued24h", a.ManualIssued24h},
      {"Manual24h", a.Manual24h},
      {"AutoIssued24h", a.AutoIssued24h},
      {"Auto24h", a.Auto24h},
      {"ManualStaleIssued24h", a.ManualStaleIssued24h},
      {"ManualStale24h", a.ManualStale24h},
      {"GenericIssued24h", a.GenericIssued24h},
      {"Generic24h", a.Generic24h},
      {"GenericStaleIssued24h", a.GenericStaleIssued24h},
      {"GenericStale24h", a.GenericStale24h},
      {"MixedIssued24h", a.MixedIssued24h},
      {"MixedQueued24h", a.MixedQueued24h},
      {"ExplicitCurrent24h", a.ExplicitCurrent24h},
      {"Applied24h", a.Applied24h},
      {"TransitionCurrent24h", a.TransitionCurrent24h},
      {"Issued24hTotal", a.Issued24hTotal()},
      {"Dispatched24hTotal", a.Dispatched24hTotal()},
  };
  // Manual24h is 2 because the single DM to Bob and the "queued 2" batch fall into the same group.
  // The totals add up six groups each: 1+1+1+1+1+1 = 6 issued, and 2+2+1+1+1+1 = 8 dispatched.
  // Acknowledgements enter neither total.
  const std::vector<int64_t> want = {1, 2, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 6, 8};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(counts[i].second, want[i]) << counts[i].first;

  EXPECT_EQ(a.LastManualIssued, day);  // the older copy and the undated one change nothing
  EXPECT_EQ(a.LastManual, now.Add(-1h));
  EXPECT_EQ(a.LastAuto, now.Add(-2h));
  EXPECT_EQ(a.LastGenericIssued, now.Add(-8h));
  // The latest over all issue groups, here the stale recipient-bound one, which is newer than the
  // automatic issue at seven hours.
  EXPECT_EQ(a.LastIssuedAt(), now.Add(-5h));
  EXPECT_EQ(a.LastDispatchedAt(), now.Add(-1h));
  EXPECT_EQ(a.LastApplied,
            (RefreshAuditDetail{now.Add(-30min), "channel_refresh_applied", "Bob", 1, 1}));
  EXPECT_EQ(a.LastTransitionCurrent,
            (RefreshAuditDetail{now.Add(-10min), "channel_transition_current", "Cat", 2, 3}));
  // Both kinds of acknowledgement feed this one, and Cat's at ten minutes is newer than Bob's at
  // thirty.
  EXPECT_EQ(a.LastExplicitCurrent, a.LastTransitionCurrent);
  // The automatic note spells the name with extra blanks around it, so one entry with 1 and 1
  // shows that labels are trimmed before they are grouped.
  EXPECT_EQ(a.RepeatTargets, (std::vector<RefreshAuditTargetSummary>{{"Bob", 1, 1}}));

  auto history = svc().History(kCtx, "ops");
  ASSERT_TRUE(history);
  EXPECT_EQ(buildRefreshAuditMetrics(history->second, now), a);
}

TEST(RefreshAudit, RepeatTargetsOrder) {
  std::vector<Message> history;
  const Time t = Time::FromUnix(1767225600);
  auto dm = [&](const std::string& label, bool automatic) {
    Message m;
    m.BodyPlaintext = std::string(automatic ? "auto-" : "") +
                      "queued recipient-bound refresh invite key_generation 1 member_generation "
                      "1 DM for " +
                      label + " on #ops";
    m.CreatedAt = t;
    history.push_back(m);
  };
  dm("Ann", false);
  dm("Ann", false);
  dm("Bob", true);
  dm("Bob", false);
  dm("Cat", false);
  dm("Cat", false);
  dm("Cat", true);
  dm("Dan", true);
  dm("Abe", true);
  dm("Abe", true);
  const RefreshAuditMetrics a = buildRefreshAuditMetrics(history, t);
  // Cat leads with three messages. Abe, Bob and Ann tie at two, and the tie goes to the larger
  // automatic share: 2, 1, 0. Sorting by name would have put Ann before Bob. Dan has a single
  // message and is left out.
  EXPECT_EQ(a.RepeatTargets, (std::vector<RefreshAuditTargetSummary>{
                                 {"Cat", 2, 1}, {"Abe", 0, 2}, {"Bob", 1, 1}, {"Ann", 2, 0}}));
  EXPECT_EQ(a.Manual24h, 5);
  // Bob, Cat and Dan once each and Abe twice: Dan still counts here although the repeat list drops
  // him.
  EXPECT_EQ(a.Auto24h, 5);
}

TEST(RefreshAudit, Parsers) {
  struct intCase {
    std::string text;
    std::optional<int64_t> want;
  };
  // The last two cases stand on either side of the int64 limit: one above the maximum gives no
  // value instead of wrapping or clamping.
  for (const intCase& c : std::vector<intCase>{{" 42 ", 42},
                                               {"7", 7},
                                               {"0", std::nullopt},
                                               {"", std::nullopt},
                                               {"+3", std::nullopt},
                                               {"-3", std::nullopt},
                                               {"3a", std::nullopt},
                                               {"9223372036854775807", INT64_MAX},
                                               {"9223372036854775808", std::nullopt}}) {
    EXPECT_EQ(parsePositiveInt(c.text), c.want) << c.text;
  }

  // Blanks before the label are dropped, a blank inside it is kept, and words after the channel
  // name do no harm.
  auto ack = parseAppliedRefreshSummary(
      "  Bob B applied refresh key_generation 3 member_generation 4 on #ops now");
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->label, "Bob B");
  EXPECT_EQ(ack->keyVersion, 3);
  EXPECT_EQ(ack->memberVersion, 4);
  // In turn: an empty label, a generation of zero, no channel at the end, and a generation that is
  // not a number. One bad part rejects the whole note.
  for (const char* bad : {" applied refresh key_generation 3 member_generation 4 on #ops",
                          "Bob applied refresh key_generation 0 member_generation 4 on #ops",
                          "Bob applied refresh key_generation 3 member_generation 4",
                          "Bob applied refresh key_generation x member_generation 4 on #ops"}) {
    EXPECT_FALSE(parseAppliedRefreshSummary(bad).has_value()) << bad;
  }
  auto current = parseCurrentTransitionSummary(
      "Cat proved current transition key_generation 2 member_generation 9 on #ops");
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->label, "Cat");
  EXPECT_EQ(current->memberVersion, 9);

  EXPECT_EQ(parseRefreshRecipientLabel(
                "queued recipient-bound refresh invite key_generation 1 member_generation 1 DM for "
                "Bob on #ops",
                false),
            "Bob");
  // The flag has to agree with the note: a manual note asked for as automatic gives nothing, so a
  // message cannot be counted on both sides.
  EXPECT_FALSE(parseRefreshRecipientLabel(
                   "queued recipient-bound refresh invite key_generation 1 member_generation 1 DM "
                   "for Bob on #ops",
                   true)
                   .has_value());
  EXPECT_FALSE(parseRefreshRecipientLabel(
                   "queued recipient-bound refresh invite key_generation 1 member_generation 1 DM "
                   "for   on #ops",
                   false)
                   .has_value());
  EXPECT_FALSE(
      parseRefreshRecipientLabel(
          "queued recipient-bound refresh invite key_generation 1 DM for Bob on #ops", false)
          .has_value());
}

// Recoveries: who counts, which lag, and the order of both lists.
TEST_F(AuditTest, Recoveries) {
  create("ops");
  for (const char* n : {"Bob", "Cat", "Dan", "Eve"}) add("ops", n);
  // Seen with no invite at all: current, stage needs_issue, no lag.
  observe("ops", "Bob");
  // Queued then seen two minutes later: the lag runs from the queue.
  issue("ops", "Cat");
  clock_.Advance(1min);
  queue("ops", "Cat");
  clock_.Advance(2min);
  observe("ops", "Cat");
  // Issued, seen a minute later, and then a day and more passes: recent no more.
  issue("ops", "Dan");
  clock_.Advance(1min);
  observe("ops", "Dan");
  const Time danAt = clock_.Now();
  // Moves Bob, Cat and Dan out of the 24-hour window together; Dan, the latest of them, was seen
  // exactly 25 hours before Eve's issue.
  clock_.Advance(25h);
  // Issued and seen three minutes later, within the day.
  issue("ops", "Eve");
  clock_.Advance(3min);
  observe("ops", "Eve");
  const Time eveAt = clock_.Now();

  const RefreshRecoveryMetrics r = report("ops").RefreshRecovery;
  // Eve alone is inside the window, so the counters, the average and the maximum all rest on her
  // three minutes, while Recent below still lists all four members.
  EXPECT_EQ(r.Recoveries24h, 1);
  EXPECT_EQ(r.RecoveredIssued24h, 1);
  EXPECT_EQ(r.RecoveredGeneric24h, 1);
  EXPECT_EQ(r.LastRecovery, eveAt);
  ASSERT_EQ(r.SlowestLags24h.size(), 1u);
  EXPECT_EQ(r.SlowestLags24h[0], (RefreshRecoveryLagSummary{"Eve", 3min, "generic", "issued"}));
  EXPECT_EQ(r.MaxLag24h, 3min);
  EXPECT_EQ(r.AvgLag24h, 3min);
  // Every recovery is listed, latest first; a queue that an observation cleared leaves the
  // issue as the dispatch.
  std::vector<RefreshRecoverySummary> want = {
      {"Eve", eveAt, "generic", "issued"},
      {"Dan", danAt, "generic", "issued"},
      {"Cat", Time::FromUnix(kStartUnix + 180), "generic", "issued"},
      {"Bob", Time::FromUnix(kStartUnix), "generic", "needs_issue"},
  };
  EXPECT_EQ(r.Recent, want);
}

TEST(RefreshRecovery, LagsAverageAndOrder) {
  Channel c;
  c.KeyVersion = 1;
  c.MemberVersion = 1;
  const Time now = Time::FromUnix(1767225600);
  auto entry = [&](std::string name, Time seen, Time issued) {
    PresenceEntry e;
    e.Kind = "member";
    e.RefreshState = "current";
    e.Member.Nickname = std::move(name);
    e.Member.Role = "member";
    e.Member.LastSeenKeyVersion = 1;
    e.Member.LastSeenMemberVersion = 1;
    e.Member.LastSeenKeyVersionAt = seen;
    e.Member.LastSeenMemberVersionAt = seen.Add(-1s);  // the later of the two counts
    if (!issued.IsZero()) {
      e.Member.RefreshIssuedKeyVersion = 1;
      e.Member.RefreshIssuedMemberVersion = 1;
      // An issued record counts as current only if its short code derives from its invite hash, so
      // both are taken from the same invite.
      e.Member.RefreshIssuedInviteHash = testing::inviteOf(1).hash;
      e.Member.RefreshIssuedShortCode = testing::inviteOf(1).code;
      e.Member.RefreshInviteIssuedAt = issued;
    }
    return e;
  };
  std::vector<PresenceEntry> entries = {
      entry("b", now.Add(-10s), now.Add(-20s)),  // lag 10s
      entry("a", now.Add(-10s), now.Add(-13s)),  // lag 3s
      entry("c", now.Add(-5s), now.Add(-10s)),   // lag 5s
      entry("d", now.Add(-1s), Time()),          // no dispatch, no lag
      entry("e", now.Add(-3s), now.Add(-3s)),    // dispatched at the same instant: no lag
  };
  PresenceEntry owner = entry("o", now, now.Add(-1h));
  owner.Member.Role = "owner";
  entries.push_back(owner);
  PresenceEntry unseen = entry("u", Time(), now.Add(-1h));
  // The helper derived this time from the zero time by subtraction, so it is reset to leave both
  // seen times unset.
  unseen.Member.LastSeenMemberVersionAt = Time();
  entries.push_back(unseen);
  const RefreshRecoveryMetrics r = buildRefreshRecoveryMetrics(entries, now, c);
  // The five members b, a, c, d and e; the owner and the member without a seen time are left out.
  EXPECT_EQ(r.Recoveries24h, 5);
  EXPECT_EQ(r.RecoveredIssued24h, 4);
  EXPECT_EQ(r.RecoveredNeedsIssue24h, 1);
  EXPECT_EQ(r.RecoveredRecipient24h, 5);
  std::vector<std::string> recent, slow;
  for (const auto& s : r.Recent) recent.push_back(s.Label);
  for (const auto& s : r.SlowestLags24h) slow.push_back(s.Label);
  // a and b were seen at the same instant and come out by label, although b was put in first.
  EXPECT_EQ(recent, (std::vector<std::string>{"d", "e", "c", "a", "b"}));
  EXPECT_EQ(slow, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(r.MaxLag24h, 10s);
  // The entry with no positive lag stays out of the divisor too: counting e as zero would give 18
  // / 4 = 4.5 seconds.
  EXPECT_EQ(r.AvgLag24h, 6s);  // (10 + 5 + 3) / 3
  // No entries must give plain zeros, so the average may not divide by an empty count.
  EXPECT_EQ(buildRefreshRecoveryMetrics({}, now, c), RefreshRecoveryMetrics{});
}

}  // namespace
}  // namespace norvex::channels
