/*
 * Tests the resend eligibility, the classes and their order, the overview totals and the JSON form
 * of the reports. Some cases build channels through the fixture and step its clock, so the figures
 * come from a real presence report. Others fill in reports by hand through status(), which sets
 * just the fields that the class and the ordering read. The expected numbers hang on the exact
 * dispatch times and on positions in the input lists, so a change to the setup usually means
 * tracing them again.
 */
#include "norvex/channels/refresh_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvex/channels/report_test_util.h"

namespace norvex::channels {
namespace {

using namespace std::chrono_literals;

class StatusTest : public testing::OwnerTest {};

// Members dispatched at the edges of the resend delay and of the age buckets.
TEST_F(StatusTest, AutoResendEligibility) {
  create("ops");
  // Hal is never issued anything and so stands for the never dispatched member.
  for (const char* n : {"Bob", "Cat", "Dan", "Fay", "Gus", "Hal"}) add("ops", n);
  const Time start = clock_.Now();
  // The steps below run in time order, moving the clock forward to each dispatch before it is
  // made.
  const Time now = start.Add(7 * 24h);
  issue("ops", "Fay");  // exactly seven days before now
  clock_.AdvanceTo(now.Add(-25h));
  issue("ops", "Bob");
  clock_.AdvanceTo(now.Add(-24h));
  issue("ops", "Cat");
  queue("ops", "Cat");  // at the cutoff
  clock_.Advance(1ns);
  issue("ops", "Dan");  // a nanosecond after the cutoff
  issue("ops", "Gus");
  observe("ops", "Gus");  // current
  clock_.AdvanceTo(now);
  const PresenceReport presence = report("ops");

  // The spaces around the text check that After is trimmed.
  const RefreshStatusReport r = BuildRefreshStatusReport(presence, now, true, " 24h ", 24h);
  const AutoResendMetrics& a = r.AutoResend;
  EXPECT_TRUE(a.Enabled);
  EXPECT_EQ(a.After, "24h");
  // Hal, Fay, Bob and Cat. Dan was dispatched just after the cutoff and Gus is current, so neither
  // counts.
  EXPECT_EQ(a.EligibleNow, 4);
  EXPECT_EQ(a.EligibleIssued, 2);
  EXPECT_EQ(a.EligibleQueued, 1);
  EXPECT_EQ(a.EligibleNeedsIssue, 1);
  EXPECT_EQ(a.EligibleNeverIssued, 1);
  // With a delay of 24h this bucket has to be empty, since a dispatch younger than a day is still
  // after the cutoff.
  EXPECT_EQ(a.EligibleLT24h, 0);
  // Bob at 25 hours and Cat at exactly 24. Fay, at exactly seven days, falls in the next bucket.
  EXPECT_EQ(a.Eligible1To7d, 2);
  EXPECT_EQ(a.EligibleGT7d, 1);
  EXPECT_EQ(a.EligibleGeneric, 4);
  EXPECT_EQ(a.EligibleRecipient, 0);
  EXPECT_EQ(a.OldestEligible, start);
  std::vector<std::string> order;
  for (const AutoResendEligibleSummary& e : a.Eligible) order.push_back(e.Label);
  // Hal comes first for having no dispatch time; the others follow from oldest to newest.
  EXPECT_EQ(order, (std::vector<std::string>{"Hal", "Fay", "Bob", "Cat"}));
  EXPECT_EQ(a.Eligible[0],
            (AutoResendEligibleSummary{fp("Hal"), "Hal", Time(), "generic", "", "needs_issue"}));
  // Mode and Authority are separate answers: Cat's preferred mode is generic although the
  // authority is recipient_bound.
  EXPECT_EQ(a.Eligible[3], (AutoResendEligibleSummary{fp("Cat"), "Cat", now.Add(-24h), "generic",
                                                      "recipient_bound", "queued"}));
  EXPECT_EQ(refreshStatusClass(r), "eligible");

  // Switched off, or no delay: the eligible figures stay empty.
  for (const auto& [enabled, delay] : std::vector<std::pair<bool, Duration>>{
           {false, 24h}, {true, Duration::zero()}, {true, -1h}}) {
    const RefreshStatusReport off = BuildRefreshStatusReport(presence, now, enabled, "", delay);
    // Starts from the defaults and compares the whole struct, so a stray count or list entry also
    // fails.
    AutoResendMetrics want;
    want.Enabled = enabled;
    want.After = "24h";
    EXPECT_EQ(off.AutoResend, want);
    EXPECT_EQ(ToJSON(off.Presence), ToJSON(presence));
    // The same members are still not current, but with EligibleNow at 0 the class drops from
    // eligible to stale.
    EXPECT_EQ(refreshStatusClass(off), "stale");
  }
  // After comes from the text alone; the delay is a separate argument and isn't checked against
  // it.
  EXPECT_EQ(BuildRefreshStatusReport(presence, now, true, "36h", 36h).AutoResend.After, "36h");
}

// A status report whose class and ordering figures are set by hand.
RefreshStatusReport status(std::string name, int64_t eligible, int64_t queued, int64_t issued,
                           int64_t needsIssue, int64_t pendingKey = 0, Time keyAt = {},
                           Time memberAt = {}) {
  RefreshStatusReport r;
  Channel& c = r.Presence.Channel;
  c.Name = std::move(name);
  // The applied versions are 2 and 3. A pendingKey of 3 makes the channel pending, while the
  // default 0 does not.
  c.KeyVersion = 2;
  c.MemberVersion = 3;
  c.PendingKeyVersion = pendingKey;
  // A member time also sets a pending version of 4, above the applied 3, so giving memberAt is
  // enough to make the channel pending.
  c.PendingMemberVersion = memberAt.IsZero() ? 0 : 4;
  c.PendingKeyAt = keyAt;
  c.PendingMemberAt = memberAt;
  r.AutoResend.EligibleNow = eligible;
  r.Presence.QueuedMembers = queued;
  r.Presence.IssuedMembers = issued;
  r.Presence.NeedsIssueMembers = needsIssue;
  return r;
}

TEST(RefreshStatus, ClassesOrderAndOverview) {
  const Time t0 = Time::FromUnix(1767225600);
  // Later checks pick reports by index, so add new ones at the end. The two h-alpha reports are
  // equal on purpose, and pending-none has 5 eligible members but no detection time.
  const std::vector<RefreshStatusReport> given = {
      status("h-beta", 0, 0, 0, 0),
      status("h-alpha", 0, 0, 0, 0),
      status("stale-needs", 0, 0, 0, 2),
      status("pending-none", 5, 0, 0, 0, 3),
      status("eligible-1", 1, 4, 0, 0),
      status("stale-queued", 0, 1, 0, 0),
      status("pending-late", 0, 0, 0, 0, 3, t0.Add(1h)),
      status("eligible-3", 3, 0, 0, 0),
      status("pending-early", 0, 0, 0, 0, 0, Time(), t0),
      status("h-alpha", 0, 0, 0, 0),
      status("stale-issued", 0, 0, 1, 0),
  };
  // In the same order as the reports above; the name is there only for the failure message.
  const std::vector<std::pair<std::string, std::string>> classes = {
      {"h-beta", "healthy"},       {"h-alpha", "healthy"},     {"stale-needs", "stale"},
      {"pending-none", "pending"}, {"eligible-1", "eligible"}, {"stale-queued", "stale"},
      {"pending-late", "pending"}, {"eligible-3", "eligible"}, {"pending-early", "pending"},
      {"h-alpha", "healthy"},      {"stale-issued", "stale"},
  };
  for (size_t i = 0; i < given.size(); ++i) {
    EXPECT_EQ(refreshStatusClass(given[i]), classes[i].second) << classes[i].first;
  }
  // This one has only a key time and the next only a member time, so each branch of the choice is
  // covered.
  EXPECT_EQ(refreshStatusPendingDetectedAt(given[6]), t0.Add(1h));
  EXPECT_EQ(refreshStatusPendingDetectedAt(given[8]), t0);
  EXPECT_EQ(refreshStatusPendingDetectedAt(given[0]), Time());

  const RefreshOverviewReport all = BuildRefreshOverviewReport(given, 0);
  std::vector<std::string> order;
  for (const RefreshOverviewItem& i : all.TopUrgentChannels) order.push_back(i.ChannelName);
  // The dated pending channels lead, so pending-none comes third despite its 5 eligible members.
  // Eligible-3 beats eligible-1, whose 4 queued members are compared only on a tie. Stale-needs
  // has the most stale members of its class but comes last in it, because dispatched and issued
  // counts are compared first.
  EXPECT_EQ(order,
            (std::vector<std::string>{"pending-early", "pending-late", "pending-none", "eligible-3",
                                      "eligible-1", "stale-queued", "stale-issued", "stale-needs",
                                      "h-alpha", "h-alpha", "h-beta"}));
  EXPECT_EQ(all.TotalChannels, 11);
  EXPECT_EQ(all.PendingChannels, 3);
  EXPECT_EQ(all.EligibleChannels, 2);
  EXPECT_EQ(all.StaleChannels, 3);
  EXPECT_EQ(all.HealthyChannels, 3);
  // 5 + 1 + 3: the eligible members of a pending channel are included in the total.
  EXPECT_EQ(all.EligibleMembers, 9);
  EXPECT_EQ(all.StaleMembers, 8);  // 2 + 4 + 1 + 1
  EXPECT_EQ(all.DispatchedPendingUsers, 5);
  EXPECT_EQ(all.IssuedPendingMembers, 1);
  EXPECT_EQ(all.RecipientQueued, 5);
  EXPECT_EQ(all.NeedsIssueMembers, 2);
  EXPECT_EQ(all.TopUrgentChannels[0].Status, "pending");
  // Index 4 is eligible-1, whose 4 queued members count as stale and whose eligible figure was set
  // apart from them.
  EXPECT_EQ(all.TopUrgentChannels[4].StaleMembers, 4);
  EXPECT_EQ(all.TopUrgentChannels[4].EligibleMembers, 1);

  // Equal reports keep their given order; ties go by name.
  EXPECT_FALSE(LessRefreshStatusReport(given[1], given[9]));
  EXPECT_FALSE(LessRefreshStatusReport(given[9], given[1]));
  EXPECT_TRUE(LessRefreshStatusReport(given[1], given[0]));

  // Covers a limit that cuts the list, one equal to the number of reports, one above it, one below
  // zero and the smallest that cuts. The totals must be the same for each.
  for (const auto& [limit, want] :
       std::vector<std::pair<int64_t, size_t>>{{5, 5}, {11, 11}, {20, 11}, {-1, 11}, {1, 1}}) {
    const RefreshOverviewReport o = BuildRefreshOverviewReport(given, limit);
    EXPECT_EQ(o.TopUrgentChannels.size(), want) << limit;
    EXPECT_EQ(o.StaleMembers, all.StaleMembers) << limit;
    EXPECT_EQ(o.TopUrgentChannels[0].ChannelName, "pending-early") << limit;
  }
  const std::vector<RefreshStatusReport> few(given.begin(), given.begin() + 3);
  EXPECT_EQ(BuildRefreshOverviewReport(few, 5).TopUrgentChannels.size(), 3u);
  // No reports give a default overview, with every count 0 and an empty list.
  EXPECT_EQ(BuildRefreshOverviewReport({}, 5), RefreshOverviewReport{});
}

// The overview of real channels: figures summed from their presence and audit.
TEST_F(StatusTest, OverviewOfStoredChannels) {
  create("calm");
  create("busy");
  add("busy", "Bob");
  add("busy", "Cat");
  issue("busy", "Bob");
  note("busy", "issued 1 generic refresh invites key_generation 1 member_generation 3 on #busy",
       clock_.Now());
  std::vector<RefreshStatusReport> reports;
  // Calm is given first, so finding busy at the top shows that the overview sorts.
  for (const char* ref : {"calm", "busy"}) {
    // The resend is off here, so busy can only be classed as stale, through Bob's issued invite
    // and Cat's missing one.
    reports.push_back(BuildRefreshStatusReport(report(ref), clock_.Now(), false, "", 24h));
  }
  const RefreshOverviewReport o = BuildRefreshOverviewReport(reports, 5);
  // An assertion that stops the test, because the lines below index both entries.
  ASSERT_EQ(o.TopUrgentChannels.size(), 2u);
  EXPECT_EQ(o.TopUrgentChannels[0].ChannelName, "busy");
  EXPECT_EQ(o.TopUrgentChannels[0].Status, "stale");
  EXPECT_EQ(o.TopUrgentChannels[0].RecipientIssued, 1);
  EXPECT_EQ(o.TopUrgentChannels[0].NeedsIssue, 1);
  EXPECT_EQ(o.TopUrgentChannels[1].Status, "healthy");
  EXPECT_EQ(o.Issued24h, 1);
  EXPECT_EQ(o.StaleChannels, 1);
  EXPECT_EQ(o.HealthyChannels, 1);
  EXPECT_EQ(o.AuthorityRecipient, 1);
}

// The diagnostics JSON: field names in order, times as text with the zero time written out,
// durations in nanoseconds, empty lists as [].
TEST_F(StatusTest, JSON) {
  create("ops");
  add("ops", "Bob");
  // Bob was never dispatched, so he is eligible at once and his entry has a zero time.
  const RefreshStatusReport r =
      BuildRefreshStatusReport(report("ops"), clock_.Now(), true, "", 24h);
  const nlohmann::ordered_json j = ToJSON(r);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j.begin().key(), "Presence");
  const auto& p = j["Presence"];
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  // The count makes index 22 the last key, so the checks below fix both ends of the field order.
  // It stops the test before a shorter list could be indexed out of range.
  ASSERT_EQ(keys.size(), 23u);
  EXPECT_EQ(keys[0], "Channel");
  EXPECT_EQ(keys[5], "TotalMembers");
  EXPECT_EQ(keys[22], "RemovedStale");
  EXPECT_EQ(p["Channel"]["Name"], "ops");
  EXPECT_EQ(p["Channel"]["PendingKeyAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(p["RefreshAudit"]["RepeatTargets"], nlohmann::ordered_json::array());
  EXPECT_EQ(p["RefreshRecovery"]["AvgLag24h"], 0);
  EXPECT_EQ(p["Entries"][1]["Member"]["IdentityPublicKey"].get<std::string>().size(), 43u);
  EXPECT_EQ(j["AutoResend"]["Eligible"][0]["Label"], "Bob");
  // The only eligible member was never dispatched, so there is no oldest time to report.
  EXPECT_EQ(j["AutoResend"]["OldestEligible"], "0001-01-01T00:00:00Z");

  RefreshRecoveryLagSummary lag{"Bob", 1500ms, "generic", "issued"};
  // 1500 ms is written as 1500000000 nanoseconds. Comparing the dumped text also checks the order
  // of the keys.
  EXPECT_EQ(ToJSON(lag).dump(),
            R"({"Label":"Bob","Lag":1500000000,"Mode":"generic","Stage":"issued"})");
  RefreshOverviewReport o = BuildRefreshOverviewReport(std::vector<RefreshStatusReport>{r}, 5);
  const nlohmann::ordered_json oj = ToJSON(o);
  // One key for each field of RefreshOverviewReport, and 34 for RefreshOverviewItem below; a field
  // added to either struct and its JSON changes these numbers.
  EXPECT_EQ(oj.size(), 37u);
  EXPECT_EQ(oj["TopUrgentChannels"][0]["ChannelName"], "ops");
  EXPECT_EQ(oj["TopUrgentChannels"][0].size(), 34u);
}

}  // namespace
}  // namespace norvex::channels
