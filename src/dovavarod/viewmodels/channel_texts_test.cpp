/*
 * Pins the exact wording of the channel dialog texts. The tests fill the channel, member,
 * presence, refresh and delivery structs by hand, pass them to the text functions and compare the
 * result with literal strings. Longer blocks are first split into lines, so a test can check the
 * line count, one position or the last line. The fixture fixes the time zone before each test,
 * which lets the shared instant kAt appear as a literal local time. Changing a label, a separator
 * or the order of lines therefore means changing the expected strings here too.
 */
#include "dovavarod/viewmodels/channel_texts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "dovavarod/viewmodels/texts_test_util.h"

namespace dovavarod::viewmodels {
namespace {

using norvex::Time;
using norvex::channels::Channel;
using norvex::channels::Member;
using norvex::channels::PresenceEntry;
using norvex::channels::RefreshStatusReport;
using norvex::exchange::Delivery;
using norvex::exchange::RefreshDispatch;

using testing::en;
using testing::kAt;
using testing::kFP;
using testing::kShort;

// Local time is three hours ahead of UTC here.
class ChannelTexts : public ::testing::Test {
 protected:
  // In the POSIX TZ format the number is what must be added to local time to get UTC, so "-3" puts
  // the zone three hours ahead. That is why kAt prints as 03:00 in the expected texts. tzset makes
  // the C library take up the new value; the setting applies to the whole process.
  void SetUp() override {
    ::setenv("TZ", "XST-3", 1);
    ::tzset();
  }
};

// Splits at each line feed and keeps empty pieces: "a\nb" gives two entries, "a\n" gives "a" and
// "", and an empty text gives one empty entry. The result thus has at least one element, so back()
// is valid on it, and a stray line feed at the end of a block shows up as an extra line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

TEST_F(ChannelTexts, ManagerRowsStateAndDetails) {
  Channel ch;
  ch.ID = kFP;
  ch.Name = " ops ";
  ch.Joined = true;
  EXPECT_EQ(channelListText(ch, "joined", "not joined"),
            std::string("#ops  \u00b7  ") + kShort + "  \u00b7  joined");
  EXPECT_EQ(channelStateText("joined", "not joined", ch), std::string(kShort) + "  \u00b7  joined");
  // A name of spaces counts as missing and the short form of the ID takes its place. The row then
  // shows kShort twice, once after the "#" and once in its own column.
  Channel unnamed = ch;
  unnamed.Name = "  ";
  unnamed.Joined = false;
  EXPECT_EQ(channelListText(unnamed, "joined", "not joined"),
            std::string("#") + kShort + "  \u00b7  " + kShort + "  \u00b7  not joined");

  struct Case {
    const char* name;
    bool protectedChannel;
    std::string hint, topic, role;
    std::string want;
  };
  // A hint is dropped when the channel is open, and an empty topic or role gives no line at all.
  // For a protected channel a hint of spaces counts as none, and the line about the password
  // appears in place of the hint part.
  const Case cases[] = {
      {"open, nothing else", false, "", "", "", "access: open"},
      {"open with topic and role", false, "ignored", " news ", " owner ",
       "access: open\ntopic: news\nyour role: owner"},
      {"protected with a hint", true, " blue ", "", "member",
       "access: protected  \u00b7  hint: blue\nyour role: member"},
      {"protected without a hint", true, "  ", "", "",
       "access: protected\npassword may be required when inviting or rejoining."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel d;
    d.PasswordProtected = c.protectedChannel;
    d.PasswordHint = c.hint;
    d.Topic = c.topic;
    d.Role = c.role;
    EXPECT_EQ(channelDetailText(d), c.want);
  }
}

TEST_F(ChannelTexts, MemberOrderIsOwnerThenLabelThenFingerprint) {
  const auto member = [](std::string fp, std::string nick, std::string role) {
    Member m;
    m.Fingerprint = std::move(fp);
    m.Nickname = std::move(nick);
    m.Role = std::move(role);
    return m;
  };
  // " Owner " still ranks first, so the role is compared without its spaces and its case. "amy"
  // comes before "Bob" because labels ignore case too. "same" and "SAME" tie on the label, and
  // since f8 stands before f7 in the input, the expected f7, f8 proves that the fingerprint
  // decides and not the input order.
  std::vector<Member> members = {
      member("f3", "Bob", "member"),  member("f9", "zed the owner", " Owner "),
      member("f2", "amy", "member"),  member("f5", "  ", "member"),
      member("f8", "same", "member"), member("f7", "SAME", "member"),
  };
  sortChannelMembers(members);
  std::vector<std::string> order;
  for (const auto& m : members) order.push_back(m.Fingerprint);
  // The blank nickname sorts by its fingerprint "f5" among the labels.
  EXPECT_EQ(order, (std::vector<std::string>{"f9", "f2", "f3", "f5", "f7", "f8"}));
}

TEST_F(ChannelTexts, MemberRowsAndDetails) {
  Member m;
  m.Fingerprint = kFP;
  m.Nickname = "   ";
  m.Role = " member ";
  // The role is printed as stored, with its own spaces inside the separators, while the blank
  // nickname falls back to the short fingerprint. That is why kShort stands at both ends of the
  // row.
  EXPECT_EQ(memberListText(m), std::string(kShort) + "  \u00b7   member   \u00b7  " + kShort);
  Channel ch;
  ch.Role = "owner";
  const auto plain = lines(formatChannelMemberDetails(en(), ch, m));
  // Eight lines is the length with no timestamp set. Each of the six times filled in below adds
  // one line, which gives the 14 expected later.
  ASSERT_EQ(plain.size(), 8u);
  EXPECT_EQ(plain[0], "Member Details:");
  EXPECT_EQ(plain[1], std::string("fingerprint: ") + kShort);
  EXPECT_EQ(plain[2], std::string("label: ") + kShort);
  EXPECT_EQ(plain[3], "role:  member ");
  EXPECT_EQ(plain[7], "last seen key/member: 0/0");
  m.Nickname = "Ann";
  m.LastSeenKeyVersion = 3;
  m.LastSeenMemberVersion = -2;
  m.LastSeenKeyVersionAt = kAt;
  // One minute later than the key version time, so the test notices if the two times are swapped:
  // the member version line comes first with 03:01, then the key version line with 03:00.
  m.LastSeenMemberVersionAt = kAt.Add(std::chrono::minutes(1));
  m.RefreshInviteIssuedAt = kAt;
  m.RefreshDMQueuedAt = kAt;
  m.GenericRefreshIssuedAt = kAt;
  m.GenericRefreshDMQueuedAt = kAt;
  const auto full = lines(formatChannelMemberDetails(en(), ch, m));
  ASSERT_EQ(full.size(), 14u);
  EXPECT_EQ(full[2], "label: Ann");
  EXPECT_EQ(full[7], "last seen key/member: 3/-2");
  EXPECT_EQ(full[8], "last seen member version at: 2026-01-01 03:01");
  EXPECT_EQ(full[9], "last seen key version at: 2026-01-01 03:00");
  EXPECT_EQ(full[13], "generic refresh queued: 2026-01-01 03:00");
}

TEST_F(ChannelTexts, RemovedMembers) {
  PresenceEntry e;
  e.Kind = "removed";
  e.Fingerprint = "ab12";
  e.RemovedMember.Fingerprint = "ab12";
  // A negative version prints no line, and neither do the unset member version, transition, target
  // and time. The four remaining lines have fallbacks: the fingerprint for the nickname, "member"
  // for the role and "unknown" for the state.
  e.RemovedMember.RemovedKeyVersion = -1;
  EXPECT_EQ(removedChannelMemberListText(e), "ab12  \u00b7  ab12  \u00b7  unknown");
  EXPECT_EQ(formatRemovedChannelMemberDetails(e),
            "fingerprint: ab12\nnickname: ab12\nrole: member\nstate: unknown");
  e.Nickname = "Bob";
  // Unlike the role in a current member's row, the state of a removed member is trimmed before it
  // is printed, and so is the transition.
  e.State = " removed_stale ";
  e.RemovedMember.Nickname = " Bob ";
  e.RemovedMember.Role = "member";
  e.RemovedMember.RemovedKeyVersion = 2;
  e.RemovedMember.RemovedMemberVersion = 3;
  e.RemovedMember.RemovedTransitionKind = " remove ";
  e.RemovedMember.RemovedTransitionFingerprint = kFP;
  e.RemovedMember.RemovedAt = kAt;
  EXPECT_EQ(removedChannelMemberListText(e), "Bob  \u00b7  ab12  \u00b7  removed_stale");
  EXPECT_EQ(formatRemovedChannelMemberDetails(e),
            std::string("fingerprint: ab12\nnickname: Bob\nrole: member\nstate: removed_stale\n"
                        "removed key version: 2\nremoved member version: 3\ntransition: remove\n"
                        "target fingerprint: ") +
                kShort + "\nremoved at: 2026-01-01 03:00");
}

TEST_F(ChannelTexts, RefreshSummaryStatePriorityAndLines) {
  struct Case {
    const char* name;
    int64_t keyVersion, pendingKey, eligible, needsIssue, queued;
    std::string want;
  };
  // A key change is pending when the pending version is above the current one: 2 against 1 counts,
  // 2 against 2 does not, so the second row falls through to "eligible". In the third row a single
  // queued member is enough for "stale".
  const Case cases[] = {
      {"pending wins over eligible and stale", 1, 2, 3, 1, 1, "pending"},
      {"eligible wins over stale", 2, 2, 1, 1, 0, "eligible"},
      {"stale", 2, 0, 0, 0, 1, "stale"},
      {"healthy", 2, 0, 0, 0, 0, "healthy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshStatusReport r;
    r.Presence.Channel.KeyVersion = c.keyVersion;
    r.Presence.Channel.PendingKeyVersion = c.pendingKey;
    r.AutoResend.EligibleNow = c.eligible;
    r.Presence.NeedsIssueMembers = c.needsIssue;
    r.Presence.QueuedMembers = c.queued;
    EXPECT_EQ(channelRefreshStateWord(r), c.want);
  }
  RefreshStatusReport r;
  // Issued invites of both kinds are added up: 1 + 2 gives "issued pending: 3". The counts are
  // printed as given and not checked against the total, since 1 current and 3 issued exceed the 3
  // members here.
  r.Presence.TotalMembers = 3;
  r.Presence.CurrentMembers = 1;
  r.Presence.IssuedMembers = 1;
  r.Presence.GenericIssuedMembers = 2;
  r.Presence.RemovedStale = 1;
  const auto off = lines(formatChannelRefreshSummary(en(), r));
  EXPECT_EQ(off, (std::vector<std::string>{"Refresh Summary:", "state: stale", "members: 3",
                                           "current: 1", "needs issue: 0", "issued pending: 3",
                                           "queued pending: 0", "removed: 1", "auto resend: off"}));
  // Turning auto resend on extends its line with the delay, printed as the string it holds, and
  // the block grows from nine lines to ten with the eligible count. The two eligible members also
  // lift the state from "stale" to "eligible".
  r.AutoResend.Enabled = true;
  r.AutoResend.After = "6h0m0s";
  r.AutoResend.EligibleNow = 2;
  const auto on = lines(formatChannelRefreshSummary(en(), r));
  ASSERT_EQ(on.size(), 10u);
  EXPECT_EQ(on[1], "state: eligible");
  EXPECT_EQ(on[8], "auto resend: on after 6h0m0s");
  EXPECT_EQ(on[9], "eligible now: 2");
}

TEST_F(ChannelTexts, RefreshSummaryNamesTheMembersBehind) {
  RefreshStatusReport r;
  const auto entry = [](std::string kind, std::string nickname, std::string fp, std::string role,
                        std::string refresh) {
    norvex::channels::PresenceEntry e;
    e.Kind = std::move(kind);
    e.Nickname = std::move(nickname);
    e.Fingerprint = std::move(fp);
    e.Role = std::move(role);
    e.RefreshState = std::move(refresh);
    return e;
  };
  // Two of the five entries are behind: bob is queued and fd needs an invite, shown by its
  // fingerprint because its nickname is blank. The owner without a refresh state, the current
  // member and the removed one are left out.
  r.Presence.Entries = {entry("member", "alice", "fa", "owner", ""),
                        entry("member", "bob", "fb", "member", "queued"),
                        entry("member", "carol", "fc", "member", "current"),
                        entry("member", " ", "fd", "member", "needs_issue"),
                        entry("removed", "eve", "fe", "member", "")};
  const auto shown = lines(formatChannelRefreshSummary(en(), r));
  EXPECT_EQ(shown.back(), "Behind: bob, fd");
  // Cuts off fd and eve; with bob set to current as well, the auto resend line becomes the last
  // one.
  r.Presence.Entries.resize(3);
  r.Presence.Entries[1].RefreshState = "current";
  EXPECT_EQ(lines(formatChannelRefreshSummary(en(), r)).back(), "auto resend: off")
      << "nobody behind: no line";
}

TEST_F(ChannelTexts, DispatchSummary) {
  const auto dispatch = [](std::string mode) {
    RefreshDispatch d;
    d.ChannelID = kFP;
    d.ChannelName = "ops";
    d.Mode = std::move(mode);
    return d;
  };
  struct Case {
    const char* name;
    std::vector<RefreshDispatch> dispatches;
    std::string want;
  };
  RefreshDispatch unnamed = dispatch("generic");
  unnamed.ChannelName = " ";
  // Modes are compared trimmed, so " recipient_bound " matches its twin and the mode is named.
  // Differing modes read "mixed", and a batch without any mode reads "preferred". An empty batch
  // has its own wording, with neither mode nor channel.
  const Case cases[] = {
      {"none", {}, "queued 0 refresh invites"},
      {"one mode",
       {dispatch("recipient_bound"), dispatch(" recipient_bound ")},
       "queued 2 recipient_bound refresh invite(s) for #ops"},
      {"two modes",
       {dispatch("generic"), dispatch("recipient_bound")},
       "queued 2 mixed refresh invite(s) for #ops"},
      {"no mode", {dispatch(""), dispatch("")}, "queued 2 preferred refresh invite(s) for #ops"},
      {"no name", {unnamed}, std::string("queued 1 generic refresh invite(s) for #") + kShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(channelRefreshDispatchSummary(c.dispatches), c.want);
  }
}

TEST_F(ChannelTexts, RefreshOverviewTexts) {
  norvex::channels::RefreshOverviewReport empty;
  // An empty report still prints its five lines with zeros; only the line of urgent channels is
  // missing.
  EXPECT_EQ(formatChannelRefreshOverviewSummary(empty),
            "channels: total=0 pending=0 eligible=0 stale=0 healthy=0\n"
            "members: stale=0 eligible=0 needs_issue=0 issued_pending=0 dispatched_pending=0\n"
            "dispatch: generic=0 recipient=0 stale_generic=0 stale_recipient=0\n"
            "authority: generic=0 recipient=0\n"
            "audit 24h: issued=0 dispatched=0 explicit_acks=0 recoveries=0");
  norvex::channels::RefreshOverviewReport o;
  o.TotalChannels = 2;
  o.TopUrgentChannels.resize(2);
  o.TopUrgentChannels[0].ChannelName = "ops";
  o.TopUrgentChannels[0].Status = "pending";
  o.TopUrgentChannels[1].ChannelName = "news";
  o.TopUrgentChannels[1].Status = "stale";
  EXPECT_EQ(lines(formatChannelRefreshOverviewSummary(o)).back(),
            "top urgent: #ops(pending), #news(stale)");

  RefreshStatusReport r;
  r.Presence.Channel.ID = kFP;
  r.Presence.Channel.KeyVersion = 4;
  r.Presence.Channel.MemberVersion = 5;
  // The stale count is a sum: 1 needing an invite + 1 issued + 2 queued generic gives 4. The 3
  // current members stay out of it, and the queued ones reappear as "dispatched pending: 2".
  r.Presence.NeedsIssueMembers = 1;
  r.Presence.IssuedMembers = 1;
  r.Presence.GenericQueuedMembers = 2;
  r.Presence.CurrentMembers = 3;
  r.Presence.DispatchGenericMembers = 1;
  r.Presence.PreferredRecipientMembers = 2;
  r.Presence.AuthorityRecipient = 1;
  EXPECT_EQ(channelRefreshOverviewListText(r), std::string("#") + kShort +
                                                   "  \u00b7  stale  \u00b7  stale=4  \u00b7  "
                                                   "eligible=0");
  EXPECT_EQ(formatChannelRefreshOverviewDetails(r),
            std::string("channel: #") + kShort +
                "\nstatus: stale\nversions: key=4 member=5\nmembers: stale=4 eligible=0 current=3\n"
                "needs issue: 1  \u00b7  issued pending: 1  \u00b7  dispatched pending: 2\n"
                "dispatch: generic=1 recipient=0\npreferred: generic=0 recipient=2\n"
                "authority: generic=0 recipient=1");
  // The line for the oldest eligible time is added at the end once the time is set.
  r.AutoResend.OldestEligible = kAt;
  EXPECT_EQ(lines(formatChannelRefreshOverviewDetails(r)).back(),
            "oldest eligible: 2026-01-01 03:00");
}

TEST_F(ChannelTexts, QueueSummaryCountsByExactMailboxState) {
  const Time now = kAt;
  const auto row = [](std::string state, std::string hold, Time next) {
    Delivery d;
    d.MailboxState = std::move(state);
    d.MailboxHoldReason = std::move(hold);
    d.MailboxNextAttemptAt = next;
    return d;
  };
  // An empty next attempt time counts as due, and so does one equal to now; an hour later does
  // not. A failed row is pending unless it has a hold reason, which moves it to held. So 3
  // pending, 1 held, 1 deposited and 1 imported make 6 of the 8 entries, and the last two rows
  // appear in the total alone.
  const std::vector<Delivery> queue = {
      row("failed", "archived_limit", {}),                           // held
      row("waiting_discovery", "", now.Add(std::chrono::hours(1))),  // pending, not due
      row("waiting_discovery", "", {}),                              // pending and due
      row("failed", "", now),                                        // pending and due
      row("deposited", "", {}),
      row("imported", "", {}),
      row(" Imported", "", {}),  // another case: not counted
      row("", "", {}),
  };
  Channel ch;
  ch.ID = kFP;
  ch.Name = "ops";
  ch.Joined = true;
  // Three default deliveries suffice for the history, as the summary shows just their number.
  EXPECT_EQ(formatChannelQueueSummary(en(), ch, queue, std::vector<Delivery>(3), now),
            "Channel Queue Summary:\nchannel: #ops\njoined: true\nqueue entries: 8\n"
            "mailbox pending: 3\nmailbox due now: 2\nmailbox held: 1\nmailbox deposited: 1\n"
            "mailbox imported: 1\nhistory entries shown: 3");
}

TEST_F(ChannelTexts, DeliveryDetailsHistoryAndDisplayTime) {
  Delivery d;
  d.DeliveryID = kFP;
  d.ChannelMessageID = "m1";
  d.RecipientFingerprint = "ab12";
  d.State = "pending";
  d.CreatedAt = kAt;
  EXPECT_EQ(channelDeliveryDisplayTime(d), kAt) << "a row with only a creation time";
  EXPECT_EQ(channelDeliveryListText("Ann", d),
            std::string("pending  \u00b7  ") + kShort + "  \u00b7  Ann");
  // The attempts line is printed even at zero, while the mailbox, error and later time lines are
  // absent as long as their fields are unset.
  EXPECT_EQ(formatChannelDeliveryDetails("Ann", en(), d),
            std::string("Delivery Details:\nstate: pending\ndelivery: ") + kShort +
                "\nchannel message: m1\nContact: Ann\nattempts: 0\ncreated: 2026-01-01 03:00");
  // With creation at 03:00, the last attempt at 03:02 and the acknowledgement at 03:05, the
  // display time is 03:05, which also opens each history row below.
  d.AckedAt = kAt.Add(std::chrono::minutes(5));
  d.LastAttemptAt = kAt.Add(std::chrono::minutes(2));
  d.MailboxState = " failed ";
  d.MailboxHoldReason = "discarded";
  // A blank value leaves no part in the history row, whereas the padded mailbox state and error
  // are printed trimmed.
  d.DeliveredVia = " ";
  d.LastError = " dial failed ";
  EXPECT_EQ(channelDeliveryDisplayTime(d), d.AckedAt) << "the acknowledgement is the latest";
  const auto label = [](std::string_view fp) { return "label of " + std::string(fp); };
  // Passing the same delivery twice shows that one line feed separates the rows and none follows
  // the last. The label function receives the recipient's fingerprint, here "ab12".
  EXPECT_EQ(formatChannelDeliveryHistoryText({d, d}, label),
            std::string("2026-01-01 03:05  \u00b7  pending  \u00b7  ") + kShort +
                "  \u00b7  label of ab12  \u00b7  mailbox=failed  \u00b7  hold=discarded  "
                "\u00b7  error=dial failed\n" +
                "2026-01-01 03:05  \u00b7  pending  \u00b7  " + kShort +
                "  \u00b7  label of ab12  \u00b7  mailbox=failed  \u00b7  hold=discarded  "
                "\u00b7  error=dial failed");
  EXPECT_EQ(formatChannelDeliveryHistoryText({}, label), "");
  const auto detail = lines(formatChannelDeliveryDetails("Ann", en(), d));
  // The mailbox lines are searched for rather than indexed, so their position among the time lines
  // is left open; only the error is required to come last.
  EXPECT_NE(std::ranges::find(detail, "mailbox state: failed"), detail.end());
  EXPECT_NE(std::ranges::find(detail, "mailbox hold: discarded"), detail.end());
  EXPECT_EQ(detail.back(), "error: dial failed");
}

}  // namespace
}  // namespace dovavarod::viewmodels
