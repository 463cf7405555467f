// Channel invites and refreshes over whole profiles without a network: the rules that pick each
// member's kind of invite, the orders of the reports, the member invite and the plans with what
// they refuse, the records of a mixed dispatch, the acceptance with its queued acknowledgement,
// and the owner's automatic resend against its threshold.

#include "norvex/app/channel_refresh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "norvex/app/bootstrap_testing.h"
#include "norvex/app/inbound_receipts.h"
#include "norvex/app/modules_internal.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/test_util.h"
#include "norvex/channels/exchange/inbound.h"
#include "norvex/channels/exchange/outbound.h"
#include "norvex/channels/exchange/refresh_records.h"
#include "norvex/channels/refresh_state.h"
#include "norvex/channels/refresh_test_util.h"
#include "norvex/receipts/service.h"

namespace norvex::app {
namespace {

using testing::TestApp;

// ---- the rules, over records made by hand ----

Time at(int64_t hour, int64_t minute = 0) {
  // Every value is a fixed offset from one base, so at(2) lies exactly 3600 seconds after at(1)
  // and the results do not depend on when the tests run. Even at(0) is later than the zero Time,
  // which these tests use for "not set".
  return Time::FromUnix(1767225600 + hour * 3600 + minute * 60);
}

// Builds an owned channel at key version 2 and member version 3. With an empty transition, all
// LastTransition fields stay at their defaults, which the rules read as a channel that has had no
// transition.
channels::Channel channelWith(std::string transition) {
  channels::Channel c;
  c.ID = "c1";
  c.Name = "ops";
  c.Role = "owner";
  c.KeyVersion = 2;
  c.MemberVersion = 3;
  c.MemberHash = std::string(64, 'c');
  c.LastTransitionKind = std::move(transition);
  // A named transition goes from key version 1 to 2 while the member version stays at 3, which is
  // the shape of a rekey: the key moved and the roster did not. Both from-versions are set only
  // together with a kind, so the channel without a transition carries no leftover versions.
  if (!c.LastTransitionKind.empty()) {
    c.LastTransitionKeyFromVersion = 1;
    c.LastTransitionMemberFromVersion = c.MemberVersion;
  }
  return c;
}

// Brings a member to a refresh state by playing the steps through applyCurrentRefreshTransition
// instead of setting state fields by hand, so the rules are tested on states that the real
// transitions can produce. The steps run in the order given, and an empty list leaves the member
// as one that still needs an issue.
channels::Member memberThrough(const channels::Channel& c,
                               std::vector<channels::currentRefreshTransition> steps,
                               std::string role = "member") {
  channels::Member m;
  m.ChannelID = c.ID;
  m.Fingerprint = "bbbb";
  m.Nickname = "bob";
  m.Role = std::move(role);
  for (const auto& t : steps) {
    // The check is EXPECT because ASSERT cannot be used in a function that returns a value. A
    // refused step is reported with its kind, but the later steps still run and the member is
    // still returned, so a mode mismatch that follows may only be a consequence of it.
    auto r = channels::applyCurrentRefreshTransition(m, c, t);
    EXPECT_TRUE(r) << "setting up " << t.Kind << ": " << errorText(r);
  }
  return m;
}

// Pins which kind of invite a member gets when the plan names no mode. Not stale: an own invite
// for the owner's row, for a channel without a transition, or for a member already current by its
// own invite; otherwise the generic one. Stale: an own invite without a transition or where one
// was issued and not yet queued; otherwise the generic one.
TEST(ChannelRefreshRules, PlanModeByStaleFlagTransitionAndMemberState) {
  namespace ct = channels::testing;
  const channels::Channel withTransition = channelWith("rekey");
  const channels::Channel without = channelWith("");
  const ct::invite inv = ct::inviteOf(1);
  // The hours follow the life of an invite: issue at 1, queue at 2, and the observation that makes
  // the member current at 3. The generic issue takes the place of the first step, so it also
  // stands at hour 1.
  const auto issue = ct::inviteTransition("issue", inv, at(1));
  const auto queue = ct::inviteTransition("queue", inv, at(2));
  const auto genericIssue = ct::inviteTransition("generic_issue", inv, at(1));
  struct Case {
    std::string name;
    bool stale;
    // Points at one of the two channels above, which outlive the table. The loop uses the same
    // channel to build the member and to ask for the mode; a member built against other versions
    // would not be in the state the case is named for.
    const channels::Channel* channel;
    std::vector<channels::currentRefreshTransition> steps;
    std::string role;
    std::string want;
  };
  // The pair to watch is "stale, issued its own" and "stale, queued": the single queue step after
  // the issue turns the answer from recipient_bound to generic. The stale flag matters as well,
  // since a member with only the issue step gets generic when not stale and recipient_bound when
  // stale.
  const std::vector<Case> cases = {
      {"not stale, the owner's row", false, &withTransition, {}, "owner", "recipient_bound"},
      {"not stale, no transition", false, &without, {}, "member", "recipient_bound"},
      {"not stale, current by its own invite",
       false,
       &withTransition,
       {issue, ct::observation(withTransition, at(3))},
       "member",
       "recipient_bound"},
      {"not stale, issued", false, &withTransition, {issue}, "member", "generic"},
      {"not stale, needs issue", false, &withTransition, {}, "member", "generic"},
      {"stale, no transition", true, &without, {issue}, "member", "recipient_bound"},
      {"stale, issued its own", true, &withTransition, {issue}, "member", "recipient_bound"},
      {"stale, queued", true, &withTransition, {issue, queue}, "member", "generic"},
      {"stale, needs issue", true, &withTransition, {}, "member", "generic"},
      {"stale, generic issued", true, &withTransition, {genericIssue}, "member", "generic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const channels::Member m = memberThrough(*c.channel, c.steps, c.role);
    EXPECT_EQ(preferredRefreshPlanDispatchMode(c.stale, *c.channel, m), c.want);
  }
}

// The sort key is the earlier of the two pending times that are set, and a tie is decided by name.
// Channels with neither time come last, again by name, although a zero Time compared naively would
// put them first.
TEST(ChannelRefreshRules, PendingChannelsAndTheirRecordsByEarliestDetection) {
  struct Pending {
    std::string name;
    Time key, member;
  };
  // By hand: nine-by-member has key 11 and member 9, so 9 counts; nine-too has only key 9, so the
  // two tie and "nine-b" goes before "nine-t". Then comes ten with 10, and last alpha and zulu,
  // which have no time. The input order agrees with none of this, so an unsorted list fails.
  const std::vector<Pending> given = {
      {"zulu", Time(), Time()},          {"ten", at(10), Time()},     {"alpha", Time(), Time()},
      {"nine-by-member", at(11), at(9)}, {"nine-too", at(9), Time()},
  };
  const std::vector<std::string> want = {"nine-by-member", "nine-too", "ten", "alpha", "zulu"};
  std::vector<channels::Channel> channels;
  std::vector<RefreshApply> applies;
  // Each entry feeds both record types, because channels and the report rows about them are sorted
  // by two separate functions that have to agree on the order.
  for (const Pending& p : given) {
    channels::Channel c;
    c.Name = p.name;
    c.PendingKeyAt = p.key;
    c.PendingMemberAt = p.member;
    channels.push_back(c);
    applies.push_back({.ChannelName = p.name, .PendingKeyAt = p.key, .PendingMemberAt = p.member});
  }
  sortPendingChannels(channels);
  sortRefreshApplies(applies);
  std::vector<std::string> gotChannels, gotApplies;
  for (const auto& c : channels) gotChannels.push_back(c.Name);
  for (const auto& a : applies) gotApplies.push_back(a.ChannelName);
  EXPECT_EQ(gotChannels, want);
  EXPECT_EQ(gotApplies, want);

  // With nothing pending the answer is the zero Time, which callers have to treat as "none" and
  // not as a very early detection. With both times set to the same value, that value comes back.
  EXPECT_EQ(earliestPendingDetectedAt(channels::Channel{}), Time());
  channels::Channel equal;
  equal.PendingKeyAt = at(9);
  equal.PendingMemberAt = at(9);
  EXPECT_EQ(earliestPendingDetectedAt(equal), at(9));
}

// Labels compare byte by byte, so "Zed" comes before "amy" because upper-case letters precede
// lower-case ones. The two records labelled "sam" are decided by fingerprint, aaaa before ffff.
// The mode takes no part: sorted by mode, "generic" would have put sam/ffff first.
TEST(ChannelRefreshRules, DispatchRecordsByLabelThenFingerprint) {
  auto record = [](std::string label, std::string fp, std::string mode) {
    exchange::RefreshDispatch d;
    d.RecipientFingerprint = std::move(fp);
    d.RecipientLabel = std::move(label);
    d.Mode = std::move(mode);
    return d;
  };
  std::vector<exchange::RefreshDispatch> got = {
      record("sam", "ffff", "generic"),
      // Without a nickname a member's label is its fingerprint.
      record("bbbb", "bbbb", "recipient_bound"),
      record("sam", "aaaa", "recipient_bound"),
      record("Zed", "cccc", "generic"),
      record("amy", "dddd", "generic"),
  };
  sortRefreshDispatches(got);
  std::vector<std::string> order;
  for (const auto& d : got) order.push_back(d.RecipientLabel + "/" + d.RecipientFingerprint);
  EXPECT_EQ(order, (std::vector<std::string>{"Zed/cccc", "amy/dddd", "bbbb/bbbb", "sam/aaaa",
                                             "sam/ffff"}));
}

// An acknowledgement is owed only when the acceptance moved us, the invite was signed by the
// channel's creator, and we are not that creator. An invite bound to our fingerprint then yields
// channel_refresh_applied; an open one, or one bound to somebody else, yields
// channel_transition_current.
TEST(ChannelRefreshRules, AcknowledgementKindOfAnAcceptance) {
  const std::string owner(64, 'a');
  const std::string local(64, 'b');
  channels::Channel c;
  // The blanks around the creator, like the blank and the upper case in the "bound to us"
  // recipient below, require the fingerprints to be normalized before they are compared. A plain
  // string comparison would find no creator match and return no kind in the first three cases.
  c.CreatedBy = " " + owner + " ";
  auto invite = [&](std::string signer, std::string recipient) {
    invites::Verified v;
    v.Fingerprint = std::move(signer);
    v.Signed.Payload.ChannelRecipientFingerprint = std::move(recipient);
    return v;
  };
  std::string upperLocal = local;
  std::ranges::transform(upperLocal, upperLocal.begin(), ::toupper);
  struct Case {
    std::string name, action, localFP;
    invites::Verified invite;
    std::string want;
  };
  // The empty results have three different causes: the actions "current" and "removed" leave
  // nothing to confirm, a signer other than the creator is not answered, and an owner does not
  // send itself a receipt. Each of these cases differs from an acknowledged one in that respect,
  // so a dropped check shows up under its own name.
  const std::vector<Case> cases = {
      {"bound to us", "updated", local, invite(owner, " " + upperLocal), "channel_refresh_applied"},
      {"open invite", "accepted", local, invite(owner, ""), "channel_transition_current"},
      {"bound to another", "rejoined", local, invite(owner, std::string(64, 'c')),
       "channel_transition_current"},
      {"already current", "current", local, invite(owner, local), ""},
      {"removed", "removed", local, invite(owner, local), ""},
      {"signed by another", "updated", local, invite(std::string(64, 'c'), local), ""},
      {"our own channel", "updated", owner, invite(owner, ""), ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(acceptedChannelAcknowledgementKind(tc.action, tc.localFP, c, tc.invite), tc.want);
  }
  // Here the creator and the signer are both empty and so compare equal. The rule must still give
  // no kind, as otherwise a channel without a known creator would produce a receipt addressed to
  // nobody.
  channels::Channel ownerless;
  EXPECT_EQ(acceptedChannelAcknowledgementKind("accepted", local, ownerless, invite("", "")), "");
}

// A list that is empty, or holds nothing but blanks, gives no filter at all instead of an empty
// set. The difference matters to a caller: no filter leaves every member in, while a filter that
// matches nobody leaves none.
TEST(ChannelRefreshRules, RecipientFilter) {
  EXPECT_FALSE(normalizeRecipientFilter(std::vector<std::string>{}));
  EXPECT_FALSE(normalizeRecipientFilter(std::vector<std::string>{" ", ""}));
  // Entries are trimmed and lowered before they enter the set, so " AbC " and "abc" become one
  // entry and the empty string is dropped: four inputs leave two entries.
  auto f = normalizeRecipientFilter(std::vector<std::string>{" AbC ", "abc", "", "d"});
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (std::set<std::string, std::less<>>{"abc", "d"}));
}

// ---- over profiles: the owner and three members, every member a contact of the owner ----

void resendConfig(config::Config& cfg) {
  // The threshold of 24 hours is what the clock steps of the resend tests are measured against: 25
  // hours is past it and 23 hours is not. Both switches are set here, and a test that wants the
  // job idle turns off only the resend switch.
  cfg.Channels.AutoRefreshDm = true;
  cfg.Channels.AutoResendRefreshDm = true;
  cfg.Channels.AutoResendRefreshAfter = "24h";
}

// The options keep a pointer to the clock and no copy, so that a test can move time under a
// running app. The clock therefore has to outlive the app that is opened with these options.
Options clockOptions(Clock& clock) {
  Options o;
  o.clock = &clock;
  return o;
}

// Gives each test an owner with a channel "ops" and three members on its roster, none of which has
// accepted an invite yet. Only the owner runs on the manual clock. Members are added in the order
// m1, m2, m3, so the last transition names m3; the mixed refresh test depends on that when it
// picks a row to delete.
struct ChannelInviteTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(owner.app) << owner.openError;
    for (TestApp* m : members) {
      ASSERT_TRUE(m->app) << m->openError;
      // The introduction comes before the channel is made, so that each member is already in the
      // owner's contacts, with its keys, when the loop below adds it by nothing but its
      // fingerprint.
      ASSERT_TRUE(testing::Introduce(owner, *m));
    }
    auto made = ch().CreateChannel(kCtx, "ops", "");
    ASSERT_TRUE(made) << errorText(made);
    channelID = made->ID;
    for (TestApp* m : members) {
      auto added = ch().AddChannelMember(kCtx, channelID, m->fingerprint());
      ASSERT_TRUE(added) << errorText(added);
    }
  }
  Channels& ch() { return owner.app->ChannelsModule(); }
  // Gives the steps behind the public module: making a plan, queueing it, and running the resend
  // job directly. Calling the job by hand lets a test choose the moment of each run in relation to
  // the manual clock.
  ChannelsImpl& impl() { return BootstrapTesting::channels(*owner.app); }
  // Reads the channel from the store on each call, because the versions move with every rekey and
  // roster change and a copy taken earlier would put old generations into the expected notes.
  // After a failed read an empty channel is returned, and the EXPECT has already marked the test
  // as failed.
  channels::Channel current() {
    auto listed = ch().ListChannelMembers(kCtx, channelID);
    EXPECT_TRUE(listed);
    return listed ? listed->first : channels::Channel{};
  }
  // Takes the label from the roster row through memberAuditLabel, so the expected notes need not
  // assume how a member is displayed. A member without a row gives an empty string.
  std::string labelOf(const TestApp& m) {
    auto listed = ch().ListChannelMembers(kCtx, channelID);
    if (listed) {
      for (const auto& row : listed->second) {
        if (row.Fingerprint == m.fingerprint()) return exchange::memberAuditLabel(row);
      }
    }
    return "";
  }
  // The owner's refresh notes after row id from.
  std::vector<std::string> notesAfter(int64_t from) {
    std::vector<std::string> out;
    auto history = ch().ChannelHistory(kCtx, channelID);
    EXPECT_TRUE(history);
    if (!history) return out;
    // A copy is sorted by row ID so that the notes come out in the order in which they were
    // written, whatever order the history is returned in. The tests compare whole lists, so this
    // order is part of what they check.
    std::vector<channels::Message> rows = history->second;
    std::ranges::sort(rows, {}, &channels::Message::ID);
    for (const auto& m : rows) {
      // The bound is exclusive: with lastNote() at 7, rows from 8 on are taken. The text filter
      // drops ordinary posts and other audit lines; a note that says "applied refresh
      // key_generation" is not matched either, so a test that looks for it has to read the history
      // itself.
      if (m.ID > from && m.BodyPlaintext.find("refresh invite") != std::string::npos) {
        out.push_back(m.BodyPlaintext);
      }
    }
    return out;
  }
  // Takes the highest row ID over the whole history, not just over the refresh notes, so that it
  // marks a point in time. An empty or unreadable history gives 0, and notesAfter(0) then returns
  // every refresh note.
  int64_t lastNote() {
    auto history = ch().ChannelHistory(kCtx, channelID);
    int64_t id = 0;
    if (history) {
      for (const auto& m : history->second) id = std::max(id, m.ID);
    }
    return id;
  }
  // The member's refresh state in the owner's presence report.
  std::string refreshStateOf(const TestApp& m) {
    auto report = ch().ChannelRefreshStatusReport(kCtx, channelID);
    EXPECT_TRUE(report) << errorText(report);
    if (!report) return "";
    // Only entries of kind "member" are considered. A member missing from the report yields an
    // empty string, which fails a comparison with "current" instead of passing unnoticed.
    for (const auto& e : report->Presence.Entries) {
      if (e.Kind == "member" && e.Fingerprint == m.fingerprint()) return e.RefreshState;
    }
    return "";
  }
  // The newest invite the owner sent the member, as the member would read it.
  std::string receivedAt(const TestApp& m) {
    auto conversation = owner.messages().ListConversation(kCtx, m.fingerprint());
    if (!conversation || conversation->empty()) return "";
    // Relies on the conversation being listed with the newest message last. The text is read from
    // the owner's own copy, since nothing is carried to the member without a network.
    return conversation->back().BodyPlaintext;
  }
  // Counts the whole conversation without looking at direction. That equals the number of messages
  // sent, because no test of this fixture hands the owner a direct message from a member. A failed
  // listing counts as 0.
  size_t outboundTo(const TestApp& m) {
    auto conversation = owner.messages().ListConversation(kCtx, m.fingerprint());
    return conversation ? conversation->size() : 0;
  }

  // The order of these fields matters: the clock is constructed before the owner that points to it
  // and destroyed after it, and the three members exist before their addresses go into the list
  // below.
  ManualClock clock{Time::Now()};
  TestApp owner{clockOptions(clock), resendConfig};
  TestApp m1;
  TestApp m2;
  TestApp m3;
  std::vector<TestApp*> members{&m1, &m2, &m3};
  std::string channelID;
};

// Each bad recipient goes through both calls, the one that only makes an invite and the one that
// also sends it, and both must refuse with the same words. The unchanged notes show that the check
// comes before anything is issued, so a refused call leaves no trace in the channel's history.
TEST_F(ChannelInviteTest, MemberInvitesRefuseBadRecipientsBeforeAnyInvite) {
  const std::string stranger(64, 'e');
  struct Case {
    std::string name, recipient, want;
  };
  const std::vector<Case> cases = {
      {"blank", "  ", "channel invite recipient fingerprint is required"},
      {"ourselves", owner.fingerprint(),
       "channel invite recipient cannot be the local fingerprint"},
      {"not a member", stranger, "channel #ops has no member " + stranger},
  };
  const int64_t before = lastNote();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = ch().CreateChannelMemberInvite(kCtx, channelID, c.recipient, "");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Text(), c.want);
    auto sent = ch().SendChannelInviteDirect(kCtx, channelID, c.recipient, "");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Text(), c.want);
  }
  EXPECT_TRUE(notesAfter(before).empty());
  // M1 has accepted no invite in this test and does not own the channel, so it cannot issue
  // invites for it, even though the recipient named here is the real owner.
  auto byMember =
      m1.app->ChannelsModule().CreateChannelMemberInvite(kCtx, channelID, owner.fingerprint(), "");
  EXPECT_FALSE(byMember);

  // An upper-case fingerprint reaches the member stored in lower case, as text only.
  std::string upper = m1.fingerprint();
  std::ranges::transform(upper, upper.begin(), ::toupper);
  auto sent = ch().SendChannelInviteDirect(kCtx, channelID, " " + upper + " ", "");
  ASSERT_TRUE(sent) << errorText(sent);
  EXPECT_EQ(sent->Contact.Fingerprint, m1.fingerprint());
  EXPECT_FALSE(sent->Contact.Verified);
  // The message body is exactly the invite string, with no text around it, so the recipient can
  // accept what it received as it stands. The payload is bound to the lower-case fingerprint from
  // the roster, not to the spelling that was typed.
  EXPECT_EQ(sent->Message.BodyPlaintext, sent->Bundle.InviteString);
  EXPECT_TRUE(sent->Bundle.QRCodePath.empty());
  EXPECT_EQ(sent->Bundle.Payload.Payload.ChannelRecipientFingerprint, m1.fingerprint());
  const channels::Channel c = current();
  // There is exactly one note, and it says "issued": a direct send of a member invite writes no
  // "queued" note. The resend job accordingly counts such a member as issued and not as
  // dispatched, which the threshold test below relies on.
  EXPECT_EQ(
      notesAfter(before),
      (std::vector<std::string>{Sprintf(
          "issued recipient-bound refresh invite key_generation %d member_generation %d for "
          "%s on #ops%s",
          c.KeyVersion, c.MemberVersion, labelOf(m1), exchange::channelTransitionAuditSuffix(c))}));

  // The open invite is the one with an image.
  auto open = ch().CreateChannelInvite(kCtx, channelID, "");
  ASSERT_TRUE(open) << errorText(open);
  ASSERT_FALSE(open->QRCodePath.empty());
  EXPECT_TRUE(std::filesystem::exists(open->QRCodePath));
  EXPECT_TRUE(open->Payload.Payload.ChannelRecipientFingerprint.empty());
}

// Covers refusals at both stages: a plan that finds nobody to refresh or gets a mode it does not
// know, and a dispatch that is handed a plan it cannot carry out.
TEST_F(ChannelInviteTest, PlansRefuseBeforeAnyInvite) {
  auto alone = ch().CreateChannel(kCtx, "alone", "");
  ASSERT_TRUE(alone);
  struct Case {
    std::string name, ref;
    bool stale;
    channelRefreshPlanOptions options;
    std::string want;
  };
  // The new channel holds only its owner, who is not a refresh target, so both selections come up
  // empty, each with its own wording. A filter that matches nobody on "ops" ends in the same
  // message as a channel without members. The unknown mode is quoted trimmed: " bogus " is
  // reported as "bogus".
  const std::vector<Case> cases = {
      {"owner only", "alone", false, {}, "channel #alone has no non-owner members to refresh"},
      {"owner only, stale", "alone", true, {}, "channel #alone has no stale members to refresh"},
      {"a filter naming nobody",
       "ops",
       false,
       {.Mode = "", .Recipients = {"nobody"}},
       "channel #ops has no non-owner members to refresh"},
      {"unknown mode",
       "ops",
       false,
       {.Mode = " bogus ", .Recipients = {}},
       "channel #ops does not support requested refresh delivery mode \"bogus\""},
  };
  const int64_t before = lastNote();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = impl().createChannelRefreshPlan(kCtx, c.ref, "", c.stale, c.options);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().Text(), c.want);
  }
  // Neither an invite was recorded nor a message stored, so a refused plan can be corrected and
  // tried again without leaving extra invites behind.
  EXPECT_TRUE(notesAfter(before).empty());
  EXPECT_EQ(outboundTo(m1), 0u);

  // The dispatch's own refusals.
  channelRefreshPlan unknown{.ChannelID = channelID, .ChannelName = "ops", .Mode = "sideways"};
  auto odd = impl().queueChannelRefreshPlan(kCtx, false, unknown);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Text(), "channel #ops has unsupported refresh delivery mode \"sideways\"");
  // The mode is supported, but the plan has no entries. Queueing nothing is reported as an error
  // and not as an empty success, so a caller cannot take it for a completed refresh.
  channelRefreshPlan empty{.ChannelID = channelID, .ChannelName = "ops", .Mode = "recipient_bound"};
  auto none = impl().queueChannelRefreshPlan(kCtx, false, empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no channel refresh invites were queued");
  channelRefreshPlan unbound = empty;
  // The entry names M1, but the rest of it keeps its defaults, so the invite inside is bound to
  // nobody. The refusal is about the invite: sent out like this, it would not be tied to the
  // member it was meant for.
  unbound.RecipientBound.push_back({.Recipient = {.Fingerprint = m1.fingerprint(), .Label = ""}});
  auto missing = impl().queueChannelRefreshPlan(kCtx, false, unbound);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "channel refresh invite is missing recipient fingerprint");
}

// M1 holds an issued invite of its own, M2's own went out in a refresh, M3 has none: the stale
// refresh gives M1 a new one of its own and the others the generic one, and the records come in
// their order.
TEST_F(ChannelInviteTest, AMixedStaleRefreshWritesItsRecordsInOrder) {
  // This call leaves M1 as issued. The plan and dispatch for M2 below take that member one step
  // further, to queued, and M3 is not touched and still needs an issue. These are three different
  // inputs to the mode rule tested above.
  ASSERT_TRUE(ch().CreateChannelMemberInvite(kCtx, channelID, m1.fingerprint(), ""));
  auto toM2 = impl().createChannelRefreshPlan(
      kCtx, channelID, "", false, {.Mode = "recipient_bound", .Recipients = {m2.fingerprint()}});
  ASSERT_TRUE(toM2) << errorText(toM2);
  ASSERT_TRUE(impl().queueChannelRefreshPlan(kCtx, false, *toM2));
  const int64_t before = lastNote();
  // With no mode in the options, each member's kind is chosen by itself: M1 is issued and gets its
  // own invite, M2 is queued and M3 has none, so both fall to the generic one. Since the two kinds
  // occur together, the plan as a whole is "mixed".
  auto plan = impl().createChannelRefreshPlan(kCtx, channelID, "", true, {});
  ASSERT_TRUE(plan) << errorText(plan);
  EXPECT_EQ(plan->Mode, "mixed");
  ASSERT_EQ(plan->RecipientBound.size(), 1u);
  EXPECT_EQ(plan->RecipientBound[0].Recipient.Fingerprint, m1.fingerprint());
  EXPECT_EQ(plan->Generic.size(), 2u);
  EXPECT_EQ(plan->Recipients.size(), 3u);
  // The plan's own bundle is the one invite shared by the generic recipients, so it must not be
  // bound to any of them. It has no image because it travels as message text.
  EXPECT_TRUE(plan->Bundle.Payload.Payload.ChannelRecipientFingerprint.empty());
  EXPECT_TRUE(plan->Bundle.QRCodePath.empty());
  auto sent = impl().queueChannelRefreshPlan(kCtx, false, *plan);
  ASSERT_TRUE(sent) << errorText(sent);
  ASSERT_EQ(sent->size(), 3u);
  // The records are ordered by label across both kinds, not grouped by mode. The condition is
  // written as i + 1 < size so that an empty list would not wrap the unsigned size around.
  for (size_t i = 0; i + 1 < sent->size(); ++i) {
    EXPECT_LE((*sent)[i].RecipientLabel, (*sent)[i + 1].RecipientLabel);
  }
  for (const auto& d : *sent) {
    EXPECT_EQ(d.Mode, d.RecipientFingerprint == m1.fingerprint() ? "recipient_bound" : "generic");
    EXPECT_FALSE(d.DirectMessageID.empty());
  }

  const channels::Channel c = current();
  const std::string s = exchange::channelTransitionAuditSuffix(c);
  const int64_t k = c.KeyVersion, g = c.MemberVersion;
  // The plan writes its six notes before the dispatch writes its four: one issue note for M1, one
  // for each of the two generic members, then the generic, mixed and recipient-bound totals. The
  // dispatch then notes M1's message by name, followed by its bound, generic and mixed totals.
  std::vector<std::string> want = {Sprintf(
      "issued recipient-bound refresh invite key_generation %d member_generation %d for %s on "
      "#ops%s",
      k, g, labelOf(m1), s)};
  // Each generic member has an issue note of its own, in the plan's order, although all of them
  // share one invite. On the queue side they appear only in the total.
  for (const auto& r : plan->Generic) {
    want.push_back(
        Sprintf("issued generic refresh invite key_generation %d member_generation %d for %s on "
                "#ops%s",
                k, g, r.Label, s));
  }
  want.push_back(
      Sprintf("issued 2 stale generic refresh invites key_generation %d "
              "member_generation %d on #ops%s",
              k, g, s));
  want.push_back(
      Sprintf("issued mixed refresh invites key_generation %d member_generation %d on "
              "#ops generic=2 recipient_bound=1%s",
              k, g, s));
  want.push_back(
      Sprintf("issued 1 stale recipient-bound refresh invites key_generation %d "
              "member_generation %d on #ops%s",
              k, g, s));
  want.push_back(
      Sprintf("queued recipient-bound refresh invite key_generation %d "
              "member_generation %d DM for %s on #ops%s",
              k, g, labelOf(m1), s));
  want.push_back(
      Sprintf("queued 1 stale recipient-bound refresh invite DMs key_generation %d "
              "member_generation %d on #ops%s",
              k, g, s));
  want.push_back(
      Sprintf("queued 2 stale generic refresh invite DMs key_generation %d "
              "member_generation %d on #ops%s",
              k, g, s));
  want.push_back(
      Sprintf("queued mixed refresh invite DMs key_generation %d member_generation %d "
              "on #ops generic=2 recipient_bound=1%s",
              k, g, s));
  EXPECT_EQ(notesAfter(before), want);

  // A member whose row went after planning ends the dispatch there; the messages that went
  // out before stay queued.
  auto again = impl().createChannelRefreshPlan(kCtx, channelID, "", false,
                                               {.Mode = "recipient_bound", .Recipients = {}});
  ASSERT_TRUE(again) << errorText(again);
  ASSERT_EQ(again->RecipientBound.size(), 3u);
  const std::string firstFP = again->RecipientBound.front().Recipient.Fingerprint;
  // The later of the two not named by the channel's last transition (M3 was added last), so
  // that the transition's own check still passes.
  std::string lastFP;
  // There is no break, so the last matching entry wins. Of the three entries two are not M3, and
  // the later of those cannot stand at the front, so at least one message goes out before the
  // dispatch reaches the deleted member.
  for (const auto& entry : again->RecipientBound) {
    if (entry.Recipient.Fingerprint != m3.fingerprint()) lastFP = entry.Recipient.Fingerprint;
  }
  ASSERT_NE(lastFP, firstFP);
  const TestApp* first =
      *std::ranges::find_if(members, [&](const TestApp* m) { return m->fingerprint() == firstFP; });
  const size_t firstOut = outboundTo(*first);
  // The row is deleted straight from the store and not removed through the module, so that the
  // dispatch meets a plan that names a member the roster no longer has.
  ASSERT_TRUE(channels::deleteMember(channels::Service(owner.app->Store(), owner.storageKey()),
                                     kCtx, channelID, lastFP));
  auto gone = impl().queueChannelRefreshPlan(kCtx, false, *again);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "channel #ops has no member " + lastFP);
  // The failed call returns no records, yet the first member's message is stored: a dispatch is
  // not rolled back. Whoever handles this error must not conclude that nothing was sent.
  EXPECT_EQ(outboundTo(*first), firstOut + 1);
}

// A member accepts its own invite and the open one without a network: the acknowledgement waits
// in the receipt queue, a repeat is "current" and owes nothing, the owner's trust mark is left
// as it was, and a text that is no invite stores nothing.
TEST_F(ChannelInviteTest, AcceptanceQueuesItsAcknowledgementWithoutConnectivity) {
  Channels& atM1 = m1.app->ChannelsModule();
  auto bad = atM1.AcceptChannelInvite(kCtx, "not an invite");
  ASSERT_FALSE(bad);
  auto listed = atM1.ListChannels(kCtx);
  ASSERT_TRUE(listed);
  // The failed text must leave no half-made channel behind, so the list is still empty after the
  // refusal.
  EXPECT_TRUE(listed->empty());

  // The mark is set before the acceptance, because accepting an invite also deals with the
  // inviter's contact. The lookups further down check both directions: a mark that was set
  // survives, and M2, which set none, does not gain one.
  ASSERT_TRUE(m1.app->MessagingModule().SetContactVerified(kCtx, owner.fingerprint(), true));
  auto invite = ch().CreateChannelMemberInvite(kCtx, channelID, m1.fingerprint(), "");
  ASSERT_TRUE(invite) << errorText(invite);
  auto accepted = atM1.AcceptChannelInvite(kCtx, invite->InviteString);
  ASSERT_TRUE(accepted) << errorText(accepted);
  EXPECT_EQ(accepted->Action, "accepted");
  EXPECT_EQ(accepted->Channel.ID, channelID);
  EXPECT_EQ(accepted->Verified.ShortCode, invite->ShortCode);
  const receipts::Service m1Receipts(m1.app->Store(), m1.storageKey());
  auto queued = m1Receipts.ListQueued(kCtx, 10);
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->size(), 1u);
  // The invite was bound to M1, so the receipt is the "applied" one, aimed at the channel's
  // refresh; the target ID is the channel's and not that of a message. The error text is the one
  // for an app that has no connectivity service, so no delivery was tried.
  EXPECT_EQ((*queued)[0].Kind, "channel_refresh_applied");
  EXPECT_EQ((*queued)[0].TargetType, "channel_refresh");
  EXPECT_EQ((*queued)[0].TargetMessageID, channelID);
  EXPECT_EQ((*queued)[0].ChannelID, channelID);
  EXPECT_EQ((*queued)[0].RecipientFingerprint, owner.fingerprint());
  EXPECT_EQ((*queued)[0].LastError, "connectivity service unavailable");

  auto repeat = atM1.AcceptChannelInvite(kCtx, invite->InviteString);
  ASSERT_TRUE(repeat) << errorText(repeat);
  EXPECT_EQ(repeat->Action, "current");
  // The repeat moved nothing, so its acknowledgement kind is empty and the queue still holds just
  // the first receipt. Without that rule, each repeated import would add another one.
  EXPECT_EQ(m1Receipts.ListQueued(kCtx, 10)->size(), 1u);
  auto ownerAtM1 = m1.contacts().Lookup(kCtx, owner.fingerprint());
  ASSERT_TRUE(ownerAtM1);
  EXPECT_TRUE(ownerAtM1->Verified) << "the mark the user set stays";

  // The open invite: joined, acknowledged as current with the transition; the mark stays clear.
  auto open = ch().CreateChannelInvite(kCtx, channelID, "");
  ASSERT_TRUE(open) << errorText(open);
  auto joined = m2.app->ChannelsModule().AcceptChannelInvite(kCtx, open->InviteString);
  ASSERT_TRUE(joined) << errorText(joined);
  EXPECT_EQ(joined->Action, "accepted");
  auto m2Queued = receipts::Service(m2.app->Store(), m2.storageKey()).ListQueued(kCtx, 10);
  ASSERT_TRUE(m2Queued);
  ASSERT_EQ(m2Queued->size(), 1u);
  // M2 is a member too, but this invite names no recipient, so the receipt is the weaker one: it
  // says that M2 stands at the channel's current transition, not that an invite of its own was
  // applied.
  EXPECT_EQ((*m2Queued)[0].Kind, "channel_transition_current");
  EXPECT_EQ((*m2Queued)[0].TargetType, "channel_transition");
  auto ownerAtM2 = m2.contacts().Lookup(kCtx, owner.fingerprint());
  ASSERT_TRUE(ownerAtM2);
  EXPECT_FALSE(ownerAtM2->Verified);

  // The owner importing an invite of its own channel owes nobody a receipt.
  (void)ch().AcceptChannelInvite(kCtx, open->InviteString);
  // The result of the import is ignored on purpose. Whatever it returns, the owner's receipt queue
  // must stay empty, because the signer and the accepting side are the same.
  auto ownerQueued = receipts::Service(owner.app->Store(), owner.storageKey()).ListQueued(kCtx, 10);
  ASSERT_TRUE(ownerQueued);
  EXPECT_TRUE(ownerQueued->empty());
}

// A member on the network whose owner is away: the acknowledgement's direct delivery fails, is
// logged with the channel and the owner, and the receipt waits in the queue with the delivery's
// error for the retry. The acceptance itself succeeds.
TEST(ChannelAcknowledgement, AFailedDirectDeliveryIsLoggedAndQueuedWithItsError) {
  testing::Profile owner("owner", testing::OfflineNetwork);
  testing::Profile bound("bound", testing::OfflineNetwork);
  testing::Profile joiner("joiner", testing::OfflineNetwork);
  ASSERT_TRUE(owner.open()) << owner.openError;
  // The members run with the loopback options and so have a connectivity service, unlike the apps
  // of the fixture above, while the owner is opened with the defaults. Each member can therefore
  // try a delivery, and the attempt has to fail.
  for (testing::Profile* m : {&bound, &joiner}) {
    ASSERT_TRUE(m->open(testing::loopbackOptions(), true)) << m->openError;
    BootstrapTesting::stop(*m->app);
    ASSERT_TRUE(testing::Introduce(owner, *m));
  }
  Channels& ch = owner.app->ChannelsModule();
  auto made = ch.CreateChannel(kCtx, "ops", "");
  ASSERT_TRUE(made) << errorText(made);
  const std::string channelID = made->ID;
  for (testing::Profile* m : {&bound, &joiner}) {
    ASSERT_TRUE(ch.AddChannelMember(kCtx, channelID, m->fingerprint()));
  }
  // The invite is held as a Result, so a failure to make it shows up inside the loop, under the
  // case's trace. Both invites are made while the table is filled, before either member accepts.
  struct Case {
    testing::Profile* member;
    Result<invites::Bundle> invite;
    std::string warning, kind, targetType;
  };
  const Case cases[] = {
      {&bound, ch.CreateChannelMemberInvite(kCtx, channelID, bound.fingerprint(), ""),
       "deliver channel refresh applied receipt", "channel_refresh_applied", "channel_refresh"},
      {&joiner, ch.CreateChannelInvite(kCtx, channelID, ""),
       "deliver channel transition current receipt", "channel_transition_current",
       "channel_transition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(c.invite) << errorText(c.invite);
    auto accepted =
        c.member->app->ChannelsModule().AcceptChannelInvite(kCtx, c.invite->InviteString);
    ASSERT_TRUE(accepted) << errorText(accepted);
    EXPECT_EQ(accepted->Action, "accepted");
    auto queued =
        receipts::Service(c.member->app->Store(), c.member->storageKey()).ListQueued(kCtx, 10);
    ASSERT_TRUE(queued) << errorText(queued);
    ASSERT_EQ(queued->size(), 1u);
    EXPECT_EQ((*queued)[0].Kind, c.kind);
    EXPECT_EQ((*queued)[0].TargetType, c.targetType);
    EXPECT_EQ((*queued)[0].ChannelID, channelID);
    EXPECT_EQ((*queued)[0].RecipientFingerprint, owner.fingerprint());
    const std::string lastError = (*queued)[0].LastError;
    // The error has to be there and must differ from the text used when there is no connectivity
    // service. Together the two checks show that a delivery was attempted and failed, not skipped.
    EXPECT_FALSE(lastError.empty());
    EXPECT_NE(lastError, "connectivity service unavailable");
    const std::string log = c.member->log();
    const size_t at = log.find("\"msg\":\"" + c.warning + "\"");
    ASSERT_NE(at, std::string::npos) << log;
    // Cuts the log from the message name to the end of its line, so that the channel, the owner
    // and the error must all belong to this one record. In a search of the whole log, fields of
    // other lines could satisfy the checks. The fields also have to follow "msg" in the line.
    const std::string record = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(record.find("\"channel_id\":\"" + channelID + "\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"owner\":\"" + owner.fingerprint() + "\""), std::string::npos)
        << record;
    EXPECT_NE(record.find("\"error\":"), std::string::npos) << record;
  }
}

// Naming a channel that is unknown is an error, while asking for all pending refreshes with none
// pending is a success with an empty list, so the call can be repeated at any time.
TEST_F(ChannelInviteTest, RefreshApplicationRefusesUnknownAndUnpendingChannels) {
  auto unknown = m1.app->ChannelsModule().AcceptLatestChannelRefresh(kCtx, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown channel nope");
  auto pending = m1.app->ChannelsModule().AcceptPendingChannelRefreshes(kCtx);
  ASSERT_TRUE(pending) << errorText(pending);
  EXPECT_TRUE(pending->empty());
}

// M1 hears of a new key from the owner before it holds it: without the owner's invite among its
// direct messages the refresh fails with why; once the invite arrived (and an invite text M1
// sent itself does not count) it is applied and acknowledged.
TEST_F(ChannelInviteTest, PendingRefreshesApplyTheOwnersStoredInvite) {
  Channels& atM1 = m1.app->ChannelsModule();
  auto joinedWith = ch().CreateChannelMemberInvite(kCtx, channelID, m1.fingerprint(), "");
  ASSERT_TRUE(joinedWith) << errorText(joinedWith);
  ASSERT_TRUE(atM1.AcceptChannelInvite(kCtx, joinedWith->InviteString));
  auto rekeyed = ch().RekeyChannel(kCtx, channelID);
  ASSERT_TRUE(rekeyed) << errorText(rekeyed);
  auto said = ch().SendChannelMessage(kCtx, channelID, "a new key");
  ASSERT_TRUE(said) << errorText(said);
  const channels::Service ownerStore(owner.app->Store(), owner.storageKey());
  // The post is prepared and sealed by hand, because there is no network to carry it from the
  // owner to M1. It is encrypted under the key from the rekey, which M1 does not hold yet.
  auto prepared = exchange::PrepareTransportMessage(ownerStore, kCtx, channelID,
                                                    owner.app->Identity(), said->first);
  ASSERT_TRUE(prepared) << errorText(prepared);
  auto m1Contact = owner.contacts().Lookup(kCtx, m1.fingerprint());
  ASSERT_TRUE(m1Contact);
  auto sealed =
      exchange::SealTransportEnvelope(owner.app->Identity(), *m1Contact, prepared->Message);
  ASSERT_TRUE(sealed) << errorText(sealed);
  const channels::Service m1Store(m1.app->Store(), m1.storageKey());
  // The failure is the point of this step: M1 cannot read the post, but learns from it that a
  // newer key exists and marks the channel as pending. Without this call the next one would find
  // nothing to refresh.
  EXPECT_FALSE(exchange::ReceiveEnvelope(m1Store, m1.contacts(), kCtx, m1.app->Identity(), *sealed))
      << "held until the new key arrives";

  auto none = atM1.AcceptPendingChannelRefreshes(kCtx);
  ASSERT_TRUE(none) << errorText(none);
  // A channel that cannot be refreshed does not fail the whole call; it comes back as a row that
  // carries its own error. KeyVersion in that row already shows the awaited version although
  // nothing was applied, so Error and Action are what tell the outcome.
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ((*none)[0].Error, "no stored inbound refresh invite found for channel #ops");
  EXPECT_EQ((*none)[0].PendingKeyVersion, rekeyed->KeyVersion);
  EXPECT_EQ((*none)[0].KeyVersion, rekeyed->KeyVersion);
  EXPECT_FALSE((*none)[0].PendingKeyAt.IsZero());
  EXPECT_TRUE((*none)[0].Action.empty());
  // The automatic pass meets the same missing invite and must not log a success for it.
  BootstrapTesting::channels(*m1.app).autoApplyPendingChannelRefreshes(kCtx);
  EXPECT_EQ(m1.log().find("auto-applied pending channel refreshes"), std::string::npos);

  auto refresh = ch().SendChannelInviteDirect(kCtx, channelID, m1.fingerprint(), "");
  ASSERT_TRUE(refresh) << errorText(refresh);
  ASSERT_TRUE(m1.messages().ReceiveDirect(kCtx, m1.app->Identity(), refresh->Message.Envelope));
  // An invite text of M1's own, newer, is no candidate.
  auto other = ch().CreateChannelInvite(kCtx, channelID, "");
  // This is a genuine invite of the owner for the right channel, so only the direction of the
  // message that carries it rules it out. It is also newer than the refresh M1 received, so a
  // search for the latest text that ignored direction would pick this one.
  ASSERT_TRUE(other);
  ASSERT_TRUE(
      m1.app->MessagingModule().SendDirectMessage(kCtx, owner.fingerprint(), other->InviteString));

  auto applied = atM1.AcceptPendingChannelRefreshes(kCtx);
  ASSERT_TRUE(applied) << errorText(applied);
  ASSERT_EQ(applied->size(), 1u);
  const RefreshApply& r = (*applied)[0];
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Action, "updated");
  EXPECT_EQ(r.ChannelID, channelID);
  EXPECT_EQ(r.KeyVersion, rekeyed->KeyVersion);
  // The short code shows which text was applied: the one M1 received and not the newer one it
  // sent. The bound invite also explains the acknowledgement kind on the next line; the open one
  // would have given channel_transition_current.
  EXPECT_EQ(r.InviteShortCode, refresh->Bundle.ShortCode);
  EXPECT_EQ(r.AcknowledgementKind, "channel_refresh_applied");
  EXPECT_EQ(r.Acknowledgement, "explicit_current");
  EXPECT_EQ(r.InviterLabel, owner.app->Config()->Identity.DisplayName);
  EXPECT_EQ(r.TransitionKind, rekeyed->LastTransitionKind);
  EXPECT_FALSE(r.TransitionKind.empty());
  auto after = atM1.AcceptPendingChannelRefreshes(kCtx);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty()) << "nothing pending any more";
}

// The pass over arrived refreshes reads the owner's texts again only when a message was stored
// in the conversation since its last read, and judges what it read against the channel in every
// pass: a refresh it holds back (with the defaults, while M1 knows of nothing newer) is applied
// as soon as a post shows M1 behind, with no new text; a removal that arrives after passes that
// found nothing is applied in the next one.
TEST_F(ChannelInviteTest, ArrivedRefreshesAreJudgedInEveryPassAndReadWhenOneArrives) {
  Channels& atM1 = m1.app->ChannelsModule();
  ChannelsImpl& pass = BootstrapTesting::channels(*m1.app);
  auto joinedWith = ch().CreateChannelMemberInvite(kCtx, channelID, m1.fingerprint(), "");
  ASSERT_TRUE(joinedWith) << errorText(joinedWith);
  ASSERT_TRUE(atM1.AcceptChannelInvite(kCtx, joinedWith->InviteString));
  // M1 joined by calling the acceptance directly, so no invite text is in its messages yet and the
  // pass has nothing to apply.
  EXPECT_EQ(pass.applyArrivedChannelRefreshes(kCtx), 0);
  auto m1Channel = [&] {
    auto listed = atM1.ListChannelMembers(kCtx, channelID);
    EXPECT_TRUE(listed) << errorText(listed);
    return listed ? listed->first : channels::Channel{};
  };
  const int64_t keyBefore = m1Channel().KeyVersion;

  auto rekeyed = ch().RekeyChannel(kCtx, channelID);
  ASSERT_TRUE(rekeyed) << errorText(rekeyed);
  auto refresh = ch().SendChannelInviteDirect(kCtx, channelID, m1.fingerprint(), "");
  ASSERT_TRUE(refresh) << errorText(refresh);
  ASSERT_TRUE(m1.messages().ReceiveDirect(kCtx, m1.app->Identity(), refresh->Message.Envelope));
  // Two passes are run because they take different ways: the first reads the newly stored text,
  // and the second, with no message added, judges what the first one read. Both must hold it back,
  // and the unchanged key version shows that nothing was applied quietly.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(pass.applyArrivedChannelRefreshes(kCtx), 0) << "held back, pass " << i;
    EXPECT_EQ(m1Channel().KeyVersion, keyBefore);
  }

  auto said = ch().SendChannelMessage(kCtx, channelID, "a new key");
  ASSERT_TRUE(said) << errorText(said);
  const channels::Service ownerStore(owner.app->Store(), owner.storageKey());
  auto prepared = exchange::PrepareTransportMessage(ownerStore, kCtx, channelID,
                                                    owner.app->Identity(), said->first);
  ASSERT_TRUE(prepared) << errorText(prepared);
  auto m1Contact = owner.contacts().Lookup(kCtx, m1.fingerprint());
  ASSERT_TRUE(m1Contact);
  auto sealed =
      exchange::SealTransportEnvelope(owner.app->Identity(), *m1Contact, prepared->Message);
  ASSERT_TRUE(sealed) << errorText(sealed);
  const channels::Service m1Store(m1.app->Store(), m1.storageKey());
  // As in the test before, the unreadable post tells M1 that it is behind. It is a channel post
  // and not a direct message, so the conversation with the owner gains no new text before the next
  // pass.
  EXPECT_FALSE(exchange::ReceiveEnvelope(m1Store, m1.contacts(), kCtx, m1.app->Identity(), *sealed))
      << "held until the new key arrives";
  // No invite arrived since the last pass, so this one can only come from the text read earlier.
  // If a pass dropped what it had held back, the refresh would be lost here until the owner sent
  // another.
  EXPECT_EQ(pass.applyArrivedChannelRefreshes(kCtx), 1) << "behind now, by the invite it holds";
  EXPECT_EQ(m1Channel().KeyVersion, rekeyed->KeyVersion);
  EXPECT_EQ(pass.applyArrivedChannelRefreshes(kCtx), 0) << "current";

  auto removed = ch().RemoveChannelMemberAndSendRefresh(kCtx, channelID, m1.fingerprint(), "");
  ASSERT_TRUE(removed) << errorText(removed);
  auto toM1 = owner.messages().ListConversation(kCtx, m1.fingerprint());
  ASSERT_TRUE(toM1 && !toM1->empty());
  // Makes sure the newest message to M1 really is an invite text before it is handed over.
  // Otherwise a changed message order would show up only as a pass that applies nothing.
  ASSERT_TRUE(toM1->back().BodyPlaintext.starts_with(invites::kInvitePrefix));
  ASSERT_TRUE(m1.messages().ReceiveDirect(kCtx, m1.app->Identity(), toM1->back().Envelope));
  EXPECT_EQ(pass.applyArrivedChannelRefreshes(kCtx), 1) << "the removal, read as it arrived";
  // The channel can still be listed after the removal; it is only no longer joined. The pass looks
  // at joined channels, so the last call has none left to judge.
  EXPECT_FALSE(m1Channel().Joined);
  EXPECT_EQ(pass.applyArrivedChannelRefreshes(kCtx), 0) << "no channel joined";
}

// The log records of one message, as parsed JSON.
std::vector<nlohmann::ordered_json> logRecords(const TestApp& app, std::string_view msg) {
  // The ordered JSON type keeps the fields in the order in which they were written, and the
  // threshold test compares that order.
  std::vector<nlohmann::ordered_json> out;
  std::ifstream in(app.app->Config()->Paths.LogPath);
  for (std::string line; std::getline(in, line);) {
    auto record = ParseJSON(line);
    // Lines that do not parse are skipped, and a record without "msg" compares as null and is left
    // out. The text must match in full, which keeps the info record "auto-resent ..." apart from
    // the warning "auto-resend ...".
    if (record && (*record)["msg"] == msg) out.push_back(*record);
  }
  return out;
}

// Against a threshold of 24 hours: M1's invite went out 25 hours ago (a member invite counts as
// issued, not as a queued refresh) and it gets a new one of
// its own; M2's and M3's went out 23 hours ago and they get nothing. Switched off, the job does
// nothing at all.
TEST_F(ChannelInviteTest, TheResendTakesOnlyMembersPastTheThreshold) {
  ASSERT_TRUE(ch().SendChannelInviteDirect(kCtx, channelID, m1.fingerprint(), ""));
  // The steps add up to the ages in question: M1's invite is sent at 0 hours and the other two at
  // 2 hours, and after 23 more hours the job runs at hour 25. M1's invite is then 25 hours old and
  // the others are 23.
  clock.Advance(std::chrono::hours(2));
  ASSERT_TRUE(ch().SendChannelInviteDirect(kCtx, channelID, m2.fingerprint(), ""));
  ASSERT_TRUE(ch().SendChannelInviteDirect(kCtx, channelID, m3.fingerprint(), ""));
  clock.Advance(std::chrono::hours(23));

  BootstrapTesting::editConfig(
      *owner.app, [](config::Config& cfg) { cfg.Channels.AutoResendRefreshDm = false; });
  impl().autoResendStaleChannelRefreshes(kCtx);
  EXPECT_EQ(outboundTo(m1), 1u);
  EXPECT_TRUE(logRecords(owner, "auto-resent stale channel refreshes").empty());

  BootstrapTesting::editConfig(
      *owner.app, [](config::Config& cfg) { cfg.Channels.AutoResendRefreshDm = true; });
  const int64_t before = lastNote();
  impl().autoResendStaleChannelRefreshes(kCtx);
  EXPECT_EQ(outboundTo(m1), 2u);
  EXPECT_EQ(outboundTo(m2), 1u);
  EXPECT_EQ(outboundTo(m3), 1u);
  const channels::Channel c = current();
  const std::string s = exchange::channelTransitionAuditSuffix(c);
  // Four notes, two from the plan and two from the dispatch. M1 was issued but not queued, so the
  // stale rule gives it an invite of its own again. "auto-queued" in place of "queued" tells the
  // job's messages apart from those of a refresh made by hand.
  EXPECT_EQ(notesAfter(before),
            (std::vector<std::string>{
                Sprintf("issued recipient-bound refresh invite key_generation %d "
                        "member_generation %d for %s on #ops%s",
                        c.KeyVersion, c.MemberVersion, labelOf(m1), s),
                Sprintf("issued 1 stale recipient-bound refresh invites key_generation %d "
                        "member_generation %d on #ops%s",
                        c.KeyVersion, c.MemberVersion, s),
                Sprintf("auto-queued recipient-bound refresh invite key_generation %d "
                        "member_generation %d DM for %s on #ops%s",
                        c.KeyVersion, c.MemberVersion, labelOf(m1), s),
                Sprintf("auto-queued 1 stale recipient-bound refresh invite DMs key_generation %d "
                        "member_generation %d on #ops%s",
                        c.KeyVersion, c.MemberVersion, s)}));
  const auto info = logRecords(owner, "auto-resent stale channel refreshes");
  ASSERT_EQ(info.size(), 1u);
  std::vector<std::string> keys;
  // Only numeric fields are kept, in the order they were written, so the time and other text
  // fields do not enter the comparison. A counter that is added, dropped or moved changes the
  // list.
  for (const auto& [key, value] : info[0].items()) {
    if (value.is_number()) keys.push_back(key + "=" + value.dump());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"channels=1", "deliveries=1", "eligible_needs_issue=0",
                                            "eligible_issued=1", "eligible_dispatched=0",
                                            "recipient_redispatch=1", "generic_recovery=0"}));

  // Resent just now, M1 waits for the threshold anew.
  impl().autoResendStaleChannelRefreshes(kCtx);
  // The clock has not moved since the resend, so the age of M1's newest invite is zero. If the job
  // still measured from the first one, 25 hours old, every run would send another message.
  EXPECT_EQ(outboundTo(m1), 2u);
}

// M1 applies its member invite while the owner cannot hear it, so its acknowledgement waits in
// M1's queue; meanwhile the owner's resend issues M1 a newer invite of the same generations. The
// acknowledgement that then arrives names the earlier invite, yet proves M1 holds the current
// key: M1 is current, and the resend leaves it alone from then on. (M1, already at these
// generations, would never apply the newer invite nor answer it.)
TEST_F(ChannelInviteTest, ALateAcknowledgementOfAnEarlierInviteEndsTheResend) {
  auto first = ch().SendChannelInviteDirect(kCtx, channelID, m1.fingerprint(), "");
  ASSERT_TRUE(first) << errorText(first);
  auto accepted = m1.app->ChannelsModule().AcceptChannelInvite(kCtx, first->Bundle.InviteString);
  ASSERT_TRUE(accepted) << errorText(accepted);
  // The queued receipt is copied out here with its sealed envelope. It is handed to the owner
  // further down, after the resend, which is how the late arrival is played without a network.
  auto waiting = receipts::Service(m1.app->Store(), m1.storageKey()).ListQueued(kCtx, 10);
  ASSERT_TRUE(waiting) << errorText(waiting);
  ASSERT_EQ(waiting->size(), 1u);
  ASSERT_EQ((*waiting)[0].Kind, "channel_refresh_applied");

  clock.Advance(std::chrono::hours(25));
  impl().autoResendStaleChannelRefreshes(kCtx);
  ASSERT_EQ(outboundTo(m1), 2u) << "resent while the acknowledgement waited";
  // The owner's newest message to M1 is the invite from the resend. Its versions are the ones M1
  // already holds, so the action is "current" and no second acknowledgement follows that could
  // settle the matter with the owner.
  auto again = m1.app->ChannelsModule().AcceptChannelInvite(kCtx, receivedAt(m1));
  ASSERT_TRUE(again) << errorText(again);
  EXPECT_EQ(again->Action, "current") << "the newer invite moves M1 nowhere";

  InboundReceipts inbound(owner.app->Store(), owner.storageKey(), clock);
  auto applied = inbound.ApplyEnvelope(kCtx, owner.app->Identity(), (*waiting)[0].Envelope);
  ASSERT_TRUE(applied) << errorText(applied);
  EXPECT_EQ(refreshStateOf(m1), "current");
  const channels::Channel c = current();
  auto history = ch().ChannelHistory(kCtx, channelID);
  ASSERT_TRUE(history);
  // The history is searched directly, because notesAfter keeps only notes containing "refresh
  // invite" and this one does not. The note names the channel's current versions, although the
  // receipt answers the earlier invite.
  EXPECT_TRUE(std::ranges::any_of(history->second, [&](const channels::Message& m) {
    return m.BodyPlaintext ==
           Sprintf("%s applied refresh key_generation %d member_generation %d on #ops%s",
                   labelOf(m1), c.KeyVersion, c.MemberVersion,
                   exchange::channelTransitionAuditSuffix(c));
  }));

  // Another 25 hours take the resent invite past the threshold as well, so age alone would make M1
  // due again. Only its state as current keeps the count at 2.
  clock.Advance(std::chrono::hours(25));
  impl().autoResendStaleChannelRefreshes(kCtx);
  EXPECT_EQ(outboundTo(m1), 2u) << "a current member is not resent to";
}

// Members never sent anything are eligible at once; on a channel with a transition they are
// recovered with the one generic invite, recorded like a manual stale refresh.
TEST_F(ChannelInviteTest, TheResendRecoversMembersNeverSentAnythingWithTheGenericInvite) {
  // The clock is not advanced at all: the threshold measures the time since an invite went out,
  // and these members have none to measure from.
  impl().autoResendStaleChannelRefreshes(kCtx);
  for (const TestApp* m : members) EXPECT_EQ(outboundTo(*m), 1u) << m->name;
  const auto info = logRecords(owner, "auto-resent stale channel refreshes");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["deliveries"], 3);
  // All three members count as needing an issue and are served by generic recovery. None had an
  // invite of its own, so the recipient count stays at zero.
  EXPECT_EQ(info[0]["eligible_needs_issue"], 3);
  EXPECT_EQ(info[0]["recipient_redispatch"], 0);
  EXPECT_EQ(info[0]["generic_recovery"], 3);
  const channels::Channel c = current();
  const auto notes = notesAfter(0);
  ASSERT_FALSE(notes.empty());
  // The last note reads "queued" and not "auto-queued": the generic path uses the wording of a
  // manual refresh, while the job's recipient-bound path has its own.
  EXPECT_EQ(notes.back(),
            Sprintf("queued 3 stale generic refresh invite DMs key_generation %d "
                    "member_generation %d on #ops%s",
                    c.KeyVersion, c.MemberVersion, exchange::channelTransitionAuditSuffix(c)));
}

// A channel whose refresh cannot be made (a roster row without keys) is warned about and left
// uncounted; the next channel is still handled, and only it is in the info record.
TEST_F(ChannelInviteTest, AResendThatFailsInOneChannelGoesOnWithTheNext) {
  channels::Member keyless;
  keyless.ChannelID = channelID;
  keyless.Fingerprint = std::string(64, 'f');
  keyless.Nickname = "ghost";
  keyless.Role = "member";
  // The row goes straight into the store, since adding a member through the module would start
  // from a contact that has keys. The other three members of "ops" are sound, so this one row is
  // what makes the channel's refresh fail.
  ASSERT_TRUE(channels::upsertMember(channels::Service(owner.app->Store(), owner.storageKey()),
                                     kCtx, channelID, keyless));
  impl().autoResendStaleChannelRefreshes(kCtx);
  EXPECT_TRUE(logRecords(owner, "auto-resent stale channel refreshes").empty());
  auto warnings = logRecords(owner, "auto-resend stale channel refreshes");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["channel"], "ops");
  EXPECT_EQ(warnings[0]["mode"], "generic");
  EXPECT_FALSE(warnings[0]["error"].get<std::string>().empty());

  auto dev = ch().CreateChannel(kCtx, "dev", "");
  ASSERT_TRUE(dev) << errorText(dev);
  ASSERT_TRUE(ch().AddChannelMember(kCtx, dev->ID, m1.fingerprint()));
  impl().autoResendStaleChannelRefreshes(kCtx);
  // The log is read from its start each time, so the count is cumulative: one warning from the
  // first run and one from the second, as "ops" fails again.
  EXPECT_EQ(logRecords(owner, "auto-resend stale channel refreshes").size(), 2u);
  const auto info = logRecords(owner, "auto-resent stale channel refreshes");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["channels"], 1);
  EXPECT_EQ(info[0]["deliveries"], 1);
  // The counters cover different things: channels and deliveries count only what succeeded, which
  // is "dev" with one message, while generic_recovery counts the members selected, including the
  // four of "ops" whose refresh then failed.
  EXPECT_EQ(info[0]["generic_recovery"], 5) << "four in ops, one in dev";
  EXPECT_EQ(outboundTo(m1), 1u) << "the invite of dev only";
}

// A rekey that sends its refresh: every member is behind the new key, so all share the generic
// invite.
TEST_F(ChannelInviteTest, ARekeyWithItsRefreshSendsTheGenericInviteToEveryMember) {
  const int64_t before = current().KeyVersion;
  auto sent = ch().RekeyChannelAndSendRefresh(kCtx, channelID, "");
  ASSERT_TRUE(sent) << errorText(sent);
  // The first part of the result is the channel after the rekey and the second holds the dispatch
  // records. The records must carry the new key version, since an invite made from the channel as
  // it was before would hand out the old key.
  EXPECT_GT(sent->first.KeyVersion, before);
  ASSERT_EQ(sent->second.size(), 3u);
  for (const auto& d : sent->second) {
    EXPECT_EQ(d.Mode, "generic");
    EXPECT_EQ(d.KeyVersion, sent->first.KeyVersion);
  }
  for (const TestApp* m : members) EXPECT_EQ(outboundTo(*m), 1u);
}

}  // namespace
}  // namespace norvex::app
