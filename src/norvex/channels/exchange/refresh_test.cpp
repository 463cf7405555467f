/*
 * Drives a channel owner and two members through issuing, sending and acknowledging refresh
 * invites, and checks the notes, member rows and refresh states that come out. One fixture opens
 * the three profiles, builds the channel and wraps the records so that they run with the owner's
 * present generations. The tests then read the effect back through the presence report, the
 * channel history or a text dump of the member and message tables. Order counts: an invite is
 * issued before it is queued, and a refresh is acknowledged as applied only once a recipient-bound
 * invite was issued. Refusals are checked by exact wording and by unchanged rows.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/test_util.h"
#include "norvex/base/text.h"
#include "norvex/channels/exchange/inbound.h"
#include "norvex/channels/exchange/invite.h"
#include "norvex/channels/exchange/invite_test_util.h"
#include "norvex/channels/exchange/outbound.h"
#include "norvex/channels/exchange/refresh_ack.h"
#include "norvex/channels/exchange/refresh_plan.h"
#include "norvex/channels/exchange/refresh_records.h"
#include "norvex/channels/members.h"
#include "norvex/channels/presence.h"
#include "norvex/channels/roster_hash.h"
#include "norvex/contacts/contacts.h"
#include "norvex/messages/messages.h"
#include "norvex/storage/sqlite/store.h"

namespace norvex::exchange {
namespace {

using channels::Channel;
using testing::InvitePeer;

// Owner O's channel "dev" with members A ("Ann") and B ("Bob"), real profiles that know each
// other as contacts; A and B hold the channel from O's invite. Every service runs on one manual
// clock, so that what two runs write can be compared exactly.
class RefreshTest : public ::testing::Test {
 protected:
  // Builds the state a test starts from, in an order that matters: contacts come before members,
  // since AddMember takes the owner's contact record, and both members are added before either
  // accepts, so that both hold member generation 3. The two environment lines leave no session bus
  // to be found, neither by its address nor under the runtime directory. Tests that need a second,
  // untouched channel call this again.
  void SetUp() override {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent/norvex-refresh-test", 1);
    // Each slot points at a fixture member, so the opened peer moves straight into o_, a_ or b_.
    // The names given here are the display names that the expected notes show, as in "for Ann on
    // #dev".
    for (auto [slot, name] : {std::pair{&o_, "Owner"}, {&a_, "Ann"}, {&b_, "Bob"}}) {
      auto p = testing::OpenInvitePeer(name);
      ASSERT_TRUE(p) << errorText(p);
      *slot = std::move(*p);
    }
    // The owner and each member learn of one another; A and B get no contact record for each other
    // here. The owner's records serve to add the members and to seal envelopes for them, and A's
    // record of O serves when A seals its own messages.
    for (InvitePeer* p : {a_.get(), b_.get()}) {
      ASSERT_TRUE(testing::AddInviteContact(*o_, *p));
      ASSERT_TRUE(testing::AddInviteContact(*p, *o_));
    }
    auto created = svc(*o_).Create(kCtx, "dev", "", o_->Identity);
    ASSERT_TRUE(created) << errorText(created);
    // Only the ID is kept. The helpers look the channel up by it at each call, so they pick up
    // generations that a later step, such as a rekey, has moved.
    dev_ = created->ID;
    // A is added first and B second, so B's addition is the channel's last transition. The
    // expected notes rest on this order: they name B as the target and 2 as the member generation
    // before it.
    for (InvitePeer* p : {a_.get(), b_.get()}) {
      ASSERT_TRUE(svc(*o_).AddMember(kCtx, dev_, o_->Identity, contact(*o_, *p)));
    }
    // An empty recipient makes a generic invite, which either member can accept. Accepting after
    // both additions gives A and B the same roster and the same last transition as the owner.
    for (InvitePeer* p : {a_.get(), b_.get()}) {
      auto accepted = AcceptInviteDetailed(svc(*p), kCtx, invite(""));
      ASSERT_TRUE(accepted) << errorText(accepted);
    }
  }

  // Makes a new service over the peer's store at each call. What one service writes the next one
  // sees, because the store carries the state between them.
  channels::Service svc(const InvitePeer& p) {
    return channels::Service(*p.Store, p.StorageKey, clock_);
  }
  messages::Service dms(const InvitePeer& p) {
    return messages::Service(*p.Store, p.StorageKey, clock_);
  }
  // Looks the peer up in the holder's own contact book, so the direction of the arguments matters.
  // A failed lookup is noted as a test failure and yields a blank contact, which lets the caller
  // go on without a crash.
  records::Contact contact(const InvitePeer& holder, const InvitePeer& peer) {
    auto c = contacts::New(*holder.Store, holder.StorageKey).Lookup(kCtx, fp(peer));
    EXPECT_TRUE(c) << errorText(c);
    return c ? *c : records::Contact{};
  }
  static std::string fp(const InvitePeer& p) { return p.Identity.Fingerprint; }

  // Makes an invite from the owner's channel as it stands at this moment; a fingerprint binds it
  // to that member, and an empty string leaves it generic. Making an invite records nothing: the
  // member's refresh state moves only when one of the records is called.
  invites::Verified invite(const std::string& recipient) {
    auto v = testing::ChannelInvite(*o_, dev_, "", recipient);
    EXPECT_TRUE(v) << errorText(v);
    return v ? *v : invites::Verified{};
  }
  Channel channel(const InvitePeer& p) {
    auto c = svc(p).lookupWithMetadata(kCtx, dev_);
    EXPECT_TRUE(c) << errorText(c);
    return c ? c->first : Channel{};
  }
  // The refresh state the owner's presence report shows for the member.
  std::string state(const InvitePeer& member) {
    auto report = svc(*o_).PresenceReport(kCtx, dev_);
    EXPECT_TRUE(report) << errorText(report);
    if (!report) return "";
    auto e = report->EntryForFingerprint(fp(member));
    return e ? e->RefreshState : "<none>";
  }
  std::vector<std::string> notes() {
    std::vector<std::string> out;
    // Keeps the bodies of system messages only, so that ordinary channel messages do not upset the
    // counts. Callers take the last element as the newest note and so rely on the history running
    // from oldest to newest.
    auto h = svc(*o_).History(kCtx, dev_);
    EXPECT_TRUE(h) << errorText(h);
    if (h) {
      for (const auto& m : h->second) {
        if (m.Kind == channels::kMessageKindSystem) out.push_back(m.BodyPlaintext);
      }
    }
    return out;
  }
  // Renders both tables as one string, so that equality before and after a call shows that neither
  // a member row nor a message changed. Changes to other tables, the channel's own among them, do
  // not show here.
  std::string rows(const InvitePeer& p) {
    auto d = testing::DumpTables(*p.Store, {"channel_members", "channel_messages"});
    EXPECT_TRUE(d) << errorText(d);
    return d ? *d : "";
  }
  // Takes the store apart from the peer, so that the race test can read a member from a copy of
  // the owner's database. The owner's storage key is used in every case, so the store must be the
  // owner's or a copy of it.
  channels::Member member(sqlite::Store& store, const InvitePeer& m) {
    auto found =
        channels::lookupMember(channels::Service(store, o_->StorageKey, clock_), kCtx, dev_, fp(m));
    EXPECT_TRUE(found && found->has_value()) << errorText(found);
    return found && found->has_value() ? **found : channels::Member{};
  }

  // Clears the channel's last transition on the owner, as a channel stored without one.
  void clearTransition() {
    auto found = svc(*o_).lookupWithMetadata(kCtx, dev_);
    ASSERT_TRUE(found) << errorText(found);
    // Both parts are copies, and only the metadata is edited; the channel given to save still
    // carries the old transition. A later lookup nonetheless shows none, as the audit suffix check
    // in the first test confirms.
    auto [c, md] = *found;
    md.LastTransitionKind.clear();
    md.LastTransitionFingerprint.clear();
    md.LastTransitionKeyFromVersion = md.LastTransitionMemberFromVersion = 0;
    ASSERT_TRUE(svc(*o_).save(kCtx, c, md));
  }

  // The owner's records, with the owner's identity and the channel's present generations
  // unless told otherwise.
  Result<Channel> issue(const InvitePeer& m, const invites::Verified& v, bool generic = false) {
    // Reading the channel first keeps the record in step with the present generations and roster
    // hash, so the same helper works before and after a rekey. The two records share one
    // signature, which lets a single pointer stand for either.
    const Channel c = channel(*o_);
    auto record = generic ? RecordGenericRefreshInviteIssued : RecordRefreshInviteIssued;
    return record(svc(*o_), kCtx, o_->Identity, dev_, {fp(m), m.Identity.DisplayName}, c.KeyVersion,
                  c.MemberVersion, c.MemberHash, v.ShortCode, v.Hash);
  }
  Result<Channel> queue(const InvitePeer& m, const invites::Verified& v) {
    // The label given here never reaches the note: the expected text still says "DM for Ann", so
    // the name comes from the stored member and not from the caller.
    return RecordRefreshInviteDMQueued(svc(*o_), kCtx, o_->Identity, dev_, {fp(m), "ignored"},
                                       v.ShortCode, v.Hash, channel(*o_).KeyVersion);
  }
  Result<Channel> applied(const InvitePeer& m, std::string_view kind = "",
                          std::string_view target = "", int64_t keyFrom = 0,
                          int64_t memberFrom = 0) {
    // The defaults describe an acknowledgement that names no transition, which is accepted even on
    // a channel that has one. The key and member generations are the owner's own, so a refusal
    // cannot come from those.
    const Channel c = channel(*o_);
    return RecordRefreshAppliedDetailed(svc(*o_), kCtx, o_->Identity, dev_, fp(m), "ignored",
                                        c.KeyVersion, c.MemberVersion, kind, target, keyFrom,
                                        memberFrom);
  }
  Result<Channel> provedCurrent(const InvitePeer& m) {
    // Hands the channel's own transition back to it, so the transition matches by construction. On
    // a channel whose transition was cleared these fields are empty or zero, and that counts as a
    // match too.
    const Channel c = channel(*o_);
    return RecordTransitionCurrentDetailed(
        svc(*o_), kCtx, o_->Identity, dev_, fp(m), "label", c.KeyVersion, c.MemberVersion,
        c.LastTransitionKind, c.LastTransitionFingerprint, c.LastTransitionKeyFromVersion,
        c.LastTransitionMemberFromVersion);
  }

  // Starts at the present time cut down to whole seconds. Tests move it with Advance, so records
  // made between two moves share one time.
  ManualClock clock_{Time::FromUnix(Time::Now().Unix())};
  // A second SetUp assigns new peers here and destroys the earlier ones. References to an identity
  // and services made from an old peer must not be used after that, which is why the tests that
  // repeat SetUp take theirs inside the loop.
  std::unique_ptr<InvitePeer> o_, a_, b_;
  std::string dev_;
};

// Every record in the order a refresh runs, on a channel with a transition and on one without:
// the note each writes, and the refresh states the presence report shows after it.
TEST_F(RefreshTest, RecordsWriteTheirNotesAndMoveTheMembers) {
  for (bool withTransition : {true, false}) {
    SCOPED_TRACE(withTransition ? "with transition" : "without transition");
    if (!withTransition) {
      SetUp();  // a fresh channel for the second run
      clearTransition();
    }
    // Read after the transition may have been cleared, so that the suffix below is worked out from
    // what the store now holds.
    const Channel c = channel(*o_);
    const std::string suffix =
        withTransition ? " transition=add_member target=" + fp(*b_) + " from_member=2" : "";
    ASSERT_EQ(channelTransitionAuditSuffix(c), suffix);
    // Adding B moved the member generation from 2 to 3, while the key generation is still 1. The
    // expected texts below spell these numbers out, so a change to SetUp that moves either one
    // must stop here first.
    const int64_t K = c.KeyVersion, M = c.MemberVersion;
    ASSERT_EQ(K, 1);
    ASSERT_EQ(M, 3);
    // Both invites are made once and used again in later steps, because a queued invite must carry
    // the short code and hash that were recorded when it was issued. Bob still shows "needs_issue"
    // after the first step although the generic invite already exists.
    const invites::Verified toA = invite(fp(*a_)), generic = invite("");
    const channels::Service o = svc(*o_);
    const identity::LocalIdentity& L = o_->Identity;

    // One record call with what must hold after it. The note is written without the transition
    // suffix, which is added at the comparison, so that one table serves both runs.
    struct Step {
      std::function<Result<Channel>()> call;
      std::string note;  // empty: no note
      std::string a, b;  // refresh states after the step
    };
    // The order is part of the test, as each step builds on the states left by those before it.
    // The batch steps move nobody: they pass with a count of 1 because just one member, Ann for
    // the bound invites and Bob for the generic ones, is in the matching state. Bob then goes from
    // "generic_queued" to "current" by proving the transition, a road that needs no
    // recipient-bound invite.
    const std::vector<Step> steps{
        {[&] { return issue(*a_, toA); },
         "issued recipient-bound refresh invite key_generation 1 member_generation 3 for Ann on "
         "#dev",
         "issued", "needs_issue"},
        {[&] { return issue(*b_, generic, true); },
         "issued generic refresh invite key_generation 1 member_generation 3 for Bob on #dev",
         "issued", "generic_issued"},
        {[&] { return RecordRefreshBatchIssued(o, kCtx, L, dev_, 1, K, M, false); },
         "issued 1 recipient-bound refresh invites key_generation 1 member_generation 3 on #dev",
         "issued", "generic_issued"},
        {[&] { return RecordRefreshBatchIssued(o, kCtx, L, dev_, 1, K, M, true); },
         "issued 1 stale recipient-bound refresh invites key_generation 1 member_generation 3 on "
         "#dev",
         "issued", "generic_issued"},
        {[&] { return RecordGenericRefreshBatchIssued(o, kCtx, L, dev_, 1, K, M, false); },
         "issued 1 generic refresh invites key_generation 1 member_generation 3 on #dev", "issued",
         "generic_issued"},
        {[&] { return RecordGenericRefreshBatchIssued(o, kCtx, L, dev_, 1, K, M, true); },
         "issued 1 stale generic refresh invites key_generation 1 member_generation 3 on #dev",
         "issued", "generic_issued"},
        {[&] { return RecordMixedRefreshBatchIssued(o, kCtx, L, dev_, 1, 1, K, M); },
         "issued mixed refresh invites key_generation 1 member_generation 3 on #dev generic=1 "
         "recipient_bound=1",
         "issued", "generic_issued"},
        {[&] { return queue(*a_, toA); },
         "queued recipient-bound refresh invite key_generation 1 member_generation 3 DM for Ann on "
         "#dev",
         "queued", "generic_issued"},
        {[&] {
           // The label is empty and the note still names Ann. This step has to come before her
           // acknowledgement, since the automatic resend refuses a member that is already current.
           return RecordAutoRefreshInviteDMQueued(o, kCtx, L, dev_, {fp(*a_), ""}, toA.ShortCode,
                                                  toA.Hash, K);
         },
         "auto-queued recipient-bound refresh invite key_generation 1 member_generation 3 DM for "
         "Ann on #dev",
         "queued", "generic_issued"},
        {[&] {
           // The blanks around the fingerprint are deliberate: the record must still find Bob. It
           // moves him to "generic_queued" and leaves no trace in the history.
           return RecordGenericRefreshInviteDMQueued(o, kCtx, L, dev_, " " + fp(*b_) + " ",
                                                     generic.ShortCode, generic.Hash, K, M);
         },
         "", "queued", "generic_queued"},
        {[&] { return RecordRefreshBatchDMQueued(o, kCtx, L, dev_, 1, K, M, false); },
         "queued 1 recipient-bound refresh invite DMs key_generation 1 member_generation 3 on #dev",
         "queued", "generic_queued"},
        {[&] { return RecordRefreshBatchDMQueued(o, kCtx, L, dev_, 1, K, M, true); },
         "queued 1 stale recipient-bound refresh invite DMs key_generation 1 member_generation 3 "
         "on "
         "#dev",
         "queued", "generic_queued"},
        {[&] { return RecordGenericRefreshBatchDMQueued(o, kCtx, L, dev_, 1, K, M, false); },
         "queued 1 generic refresh invite DMs key_generation 1 member_generation 3 on #dev",
         "queued", "generic_queued"},
        {[&] { return RecordGenericRefreshBatchDMQueued(o, kCtx, L, dev_, 1, K, M, true); },
         "queued 1 stale generic refresh invite DMs key_generation 1 member_generation 3 on #dev",
         "queued", "generic_queued"},
        {[&] { return RecordMixedRefreshBatchDMQueued(o, kCtx, L, dev_, 1, 1, K, M); },
         "queued mixed refresh invite DMs key_generation 1 member_generation 3 on #dev generic=1 "
         "recipient_bound=1",
         "queued", "generic_queued"},
        {[&] { return RecordAutoRefreshBatchDMQueued(o, kCtx, L, dev_, 1, K, M); },
         "auto-queued 1 stale recipient-bound refresh invite DMs key_generation 1 "
         "member_generation 3 on #dev",
         "queued", "generic_queued"},
        {[&] { return applied(*a_); },
         "Ann applied refresh key_generation 1 member_generation 3 on #dev", "current",
         "generic_queued"},
        {[&] { return applied(*a_); }, "", "current", "generic_queued"},  // a repeat
        {[&] { return provedCurrent(*b_); },
         "Bob proved current transition key_generation 1 member_generation 3 on #dev", "current",
         "current"},
        {[&] { return provedCurrent(*b_); }, "", "current", "current"},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      const size_t before = notes().size();
      // Gives the notes of each step a time of their own, a second after the step before.
      clock_.Advance(std::chrono::seconds(1));
      auto r = steps[i].call();
      ASSERT_TRUE(r) << errorText(r);
      EXPECT_EQ(r->ID, dev_);
      const std::vector<std::string> after = notes();
      // A step without a note is checked by count alone, so a repeated acknowledgement that wrote
      // a second note would fail here.
      if (steps[i].note.empty()) {
        EXPECT_EQ(after.size(), before);
      } else {
        ASSERT_EQ(after.size(), before + 1);
        EXPECT_EQ(after.back(), steps[i].note + suffix);
      }
      // Both members are checked after every step, so a record that moved the wrong one, or a
      // batch that moved anyone, is caught where it happens.
      EXPECT_EQ(state(*a_), steps[i].a);
      EXPECT_EQ(state(*b_), steps[i].b);
    }

    // The presence report reads every note back into its group.
    auto report = o.PresenceReport(kCtx, dev_);
    ASSERT_TRUE(report) << errorText(report);
    const channels::RefreshAuditMetrics& a = report->RefreshAudit;
    const std::vector<int64_t> counted{a.ManualIssued24h,     a.ManualStaleIssued24h,
                                       a.GenericIssued24h,    a.GenericStaleIssued24h,
                                       a.MixedIssued24h,      a.Manual24h,
                                       a.ManualStale24h,      a.Auto24h,
                                       a.Generic24h,          a.GenericStale24h,
                                       a.MixedQueued24h,      a.Applied24h,
                                       a.TransitionCurrent24h};
    // The numbers follow the order of the list above. Manual24h and Auto24h are 2, one from the
    // note for the single member and one from the batch, while Generic24h is 1 because sending the
    // generic invite to one member writes no note. The repeated acknowledgements add nothing, so
    // the last two groups stay at 1.
    EXPECT_EQ(counted, (std::vector<int64_t>{1, 1, 1, 1, 1, 2, 1, 2, 1, 1, 1, 1, 1}));
    EXPECT_EQ(a.LastApplied.Label, "Ann");
    EXPECT_EQ(a.LastTransitionCurrent.Label, "Bob");
  }
}

TEST_F(RefreshTest, SingleRecordRefusalsWriteNothing) {
  const Channel c = channel(*o_);
  // The second invite is bound to Bob. Its short code is well formed but belongs to another hash,
  // which is what the mismatch case needs.
  const invites::Verified v = invite(fp(*a_)), other = invite(fp(*b_));
  // The inputs that the five records draw on. Each case starts from a valid set and spoils one
  // thing, so the refusal can be traced to that edit.
  struct In {
    const identity::LocalIdentity* local;
    std::string recipient;
    int64_t key, member;
    std::string hash, code, inviteHash;
  };
  const channels::Service o = svc(*o_);
  using Op = std::function<Result<Channel>(const In&)>;
  // The cases pick records by their place in this list: 0 issues a bound invite, 1 issues the
  // generic one, 2 queues for the user, 3 queues for the automatic resend and 4 queues the generic
  // one. Adding or moving an entry shifts the numbers in the cases.
  const std::vector<Op> ops{
      [&](const In& i) {
        return RecordRefreshInviteIssued(o, kCtx, *i.local, dev_, {i.recipient, "x"}, i.key,
                                         i.member, i.hash, i.code, i.inviteHash);
      },
      [&](const In& i) {
        return RecordGenericRefreshInviteIssued(o, kCtx, *i.local, dev_, {i.recipient, "x"}, i.key,
                                                i.member, i.hash, i.code, i.inviteHash);
      },
      [&](const In& i) {
        // Neither this record nor the automatic one takes a member generation or a roster hash, so
        // the cases that spoil those leave out 2 and 3.
        return RecordRefreshInviteDMQueued(o, kCtx, *i.local, dev_, {i.recipient, "x"}, i.code,
                                           i.inviteHash, i.key);
      },
      [&](const In& i) {
        return RecordAutoRefreshInviteDMQueued(o, kCtx, *i.local, dev_, {i.recipient, "x"}, i.code,
                                               i.inviteHash, i.key);
      },
      [&](const In& i) {
        return RecordGenericRefreshInviteDMQueued(o, kCtx, *i.local, dev_, i.recipient, i.code,
                                                  i.inviteHash, i.key, i.member);
      },
  };
  const std::string A = fp(*a_);
  struct Case {
    std::string name;
    std::function<void(In&)> edit;
    std::vector<size_t> ops;
    std::string error;
  };
  const std::vector<size_t> all{0, 1, 2, 3, 4};
  // The wording is compared in full. The two cases that edit nothing rely on no invite having been
  // recorded yet in this test, so nothing may be issued before the loop has run.
  const std::vector<Case> cases{
      {"another creator", [&](In& i) { i.local = &a_->Identity; }, all,
       "channel #dev only allows refresh invite issuance by the owner"},
      {"blank recipient", [](In& i) { i.recipient = " \t "; }, all,
       "refresh invite recipient fingerprint is required"},
      {"key generation", [](In& i) { i.key = 7; }, all,
       "refresh invite key generation 7 does not match current channel generation 1"},
      {"member generation",
       [](In& i) { i.member = 9; },
       {0, 1, 4},
       "refresh invite member generation 9 does not match current channel generation 3"},
      {"upper-case roster hash",
       [](In& i) { i.hash = ToUpper(i.hash); },
       {0, 1},
       "refresh invite member hash does not match current channel roster generation 3"},
      {"upper-case short code",
       [](In& i) { i.code = ToUpper(i.code); },
       {0, 1},
       "refresh invite short code must be canonical"},
      {"padded invite hash",
       [](In& i) { i.inviteHash += "="; },
       {0, 1},
       "refresh invite hash must be canonical base64url sha256"},
      {"another invite's short code",
       [&](In& i) { i.code = other.ShortCode; },
       {0, 1},
       "refresh invite short code does not match invite hash"},
      {"nothing issued",
       [](In&) {},
       {2, 3},
       "refresh invite DM is not backed by current issued refresh state for " + A},
      {"no generic invite issued",
       [](In&) {},
       {4},
       "generic refresh invite DM is not backed by current issued generic refresh state for " + A},
      {"issue to the owner",
       [&](In& i) { i.recipient = fp(*o_); },
       {0, 1},
       "channel #dev does not issue refresh invites to the owner"},
      {"queue to the owner",
       [&](In& i) { i.recipient = fp(*o_); },
       {2, 3, 4},
       "channel #dev does not queue refresh invites to the owner"},
  };
  const std::string before = rows(*o_);
  for (const Case& k : cases) {
    for (size_t op : k.ops) {
      SCOPED_TRACE(k.name + " " + std::to_string(op));
      // Built anew for each call, so that an edit made for one case does not carry over into the
      // next.
      In in{&o_->Identity, A, c.KeyVersion, c.MemberVersion, c.MemberHash, v.ShortCode, v.Hash};
      k.edit(in);
      EXPECT_EQ(errorText(ops[op](in)), k.error);
    }
  }
  // A channel held as a member refuses every record.
  auto [held, md] = *svc(*o_).lookupWithMetadata(kCtx, dev_);
  // The role is set in the channel and in its metadata, as save takes both. The caller is still
  // the owner's identity, so the refusals below come from the role alone.
  held.Role = md.Role = "member";
  ASSERT_TRUE(o.save(kCtx, held, md));
  for (size_t op : all) {
    SCOPED_TRACE(op);
    // No invite has been issued, and yet the owner message is expected from the queue records too,
    // so the role is checked before the issued state.
    In in{&o_->Identity, A, c.KeyVersion, c.MemberVersion, c.MemberHash, v.ShortCode, v.Hash};
    EXPECT_EQ(errorText(ops[op](in)),
              "channel #dev only allows refresh invite issuance by the owner");
  }
  // The batch record is bound by the same role check, and it comes before the count: no member
  // holds an invite, so a count of 1 would otherwise be refused for exceeding the membership.
  EXPECT_EQ(errorText(RecordRefreshBatchIssued(o, kCtx, o_->Identity, dev_, 1, 1, 3, false)),
            "channel #dev only allows refresh invite issuance by the owner");
  // One comparison covers all the refusals above. Saving the role does not disturb it, because the
  // channel itself is kept outside the two dumped tables.
  EXPECT_EQ(rows(*o_), before);
  held.Role = md.Role = "owner";
  ASSERT_TRUE(o.save(kCtx, held, md));

  // A roster hash with blanks around it passes; the automatic resend passes over a current
  // member while the user's queue still records it.
  In in{&o_->Identity, A,     c.KeyVersion, c.MemberVersion, " " + c.MemberHash + " ",
        v.ShortCode,   v.Hash};
  ASSERT_TRUE(ops[0](in));
  // The invite was issued but never queued, which is enough to back the acknowledgement.
  ASSERT_TRUE(applied(*a_));
  ASSERT_EQ(state(*a_), "current");
  const std::string current = rows(*o_);
  // The same inputs go to the automatic resend and then to the user's queue; the first is refused
  // without a write, and the second succeeds although the member is current.
  EXPECT_EQ(errorText(ops[3](in)), "channel #dev member " + A + " is already current");
  EXPECT_EQ(rows(*o_), current);
  EXPECT_TRUE(ops[2](in));
}

TEST_F(RefreshTest, BatchCountsAreBoundByThePresenceReport) {
  const channels::Service o = svc(*o_);
  const identity::LocalIdentity& L = o_->Identity;
  using Batch = std::function<Result<Channel>(int64_t)>;
  // A batch call with the count left open, and the two phrases from which its refusal is put
  // together.
  struct Row {
    Batch call;
    std::string batch, membership;
  };
  // The flag is captured by value because it is a parameter that ends when the outer lambda
  // returns. The service and the identity may be captured by reference, as they live until the end
  // of the test.
  auto rb = [&](bool stale) {
    return [&, stale](int64_t n) {
      return RecordRefreshBatchIssued(o, kCtx, L, dev_, n, 1, 3, stale);
    };
  };
  auto gen = [&](bool stale) {
    return [&, stale](int64_t n) {
      return RecordGenericRefreshBatchIssued(o, kCtx, L, dev_, n, 1, 3, stale);
    };
  };
  auto rbDM = [&](bool stale) {
    return [&, stale](int64_t n) {
      return RecordRefreshBatchDMQueued(o, kCtx, L, dev_, n, 1, 3, stale);
    };
  };
  auto genDM = [&](bool stale) {
    return [&, stale](int64_t n) {
      return RecordGenericRefreshBatchDMQueued(o, kCtx, L, dev_, n, 1, 3, stale);
    };
  };
  // Varies the recipient-bound count while the generic count stays at 1. It is kept out of the
  // table because the generic count is checked first: until a member holds the generic invite, the
  // call is refused for that count and never reaches this one.
  const Row mixedRB{
      [&](int64_t n) { return RecordMixedRefreshBatchIssued(o, kCtx, L, dev_, 1, n, 1, 3); },
      "mixed refresh recipient-bound issue batch",
      "current issued recipient-bound refresh membership"};
  const Row mixedDMRB{
      [&](int64_t n) { return RecordMixedRefreshBatchDMQueued(o, kCtx, L, dev_, 1, n, 1, 3); },
      "mixed refresh recipient-bound DM batch",
      "current queued recipient-bound refresh membership"};
  // Later lines pick rows by index: 0 to 3 are the issue batches, 5 and 7 the bound and generic
  // message batches, and 10 the automatic one. In the mixed rows it is the generic count that
  // varies.
  const std::vector<Row> table{
      {rb(false), "refresh invite batch", "current issued recipient-bound refresh membership"},
      {rb(true), "stale refresh invite batch",
       "current issued non-current recipient-bound refresh membership"},
      {gen(false), "generic refresh invite batch", "current generic issued refresh membership"},
      {gen(true), "generic refresh invite batch",
       "current non-current generic issued refresh membership"},
      {[&](int64_t n) { return RecordMixedRefreshBatchIssued(o, kCtx, L, dev_, n, 1, 1, 3); },
       "mixed refresh generic issue batch", "current issued generic refresh membership"},
      {rbDM(false), "refresh invite DM batch", "current queued refresh membership"},
      {rbDM(true), "stale refresh invite DM batch",
       "current queued non-current recipient-bound refresh membership"},
      {genDM(false), "generic refresh invite DM batch",
       "current queued generic refresh membership"},
      {genDM(true), "stale generic refresh invite DM batch",
       "current non-current queued generic refresh membership"},
      {[&](int64_t n) { return RecordMixedRefreshBatchDMQueued(o, kCtx, L, dev_, n, 1, 1, 3); },
       "mixed refresh generic DM batch", "current queued generic refresh membership"},
      {[&](int64_t n) { return RecordAutoRefreshBatchDMQueued(o, kCtx, L, dev_, n, 1, 3); },
       "refresh invite DM batch", "current queued non-current membership"},
  };
  // Count and no qualifying member, then count over the qualifying members; nothing written.
  auto refuses = [&](const Row& r, int64_t available) {
    SCOPED_TRACE(r.batch + " / " + r.membership);
    const std::string untouched = rows(*o_);
    // With no qualifying member the refusal gives no numbers. With one it gives both, for instance
    // "refresh invite batch count 2 exceeds current issued recipient-bound refresh membership 1".
    // Zero and negative counts are refused earlier, with a message of their own.
    if (available == 0) {
      EXPECT_EQ(errorText(r.call(0)), r.batch + " count must be positive");
      EXPECT_EQ(errorText(r.call(-1)), r.batch + " count must be positive");
      EXPECT_EQ(errorText(r.call(1)), r.batch + " count exceeds " + r.membership);
    } else {
      EXPECT_EQ(errorText(r.call(available + 1)), Sprintf("%s count %d exceeds %s %d", r.batch,
                                                          available + 1, r.membership, available));
    }
    EXPECT_EQ(rows(*o_), untouched);
  };
  // Neither member has been issued an invite, so each bound is zero. That holds for the stale
  // batches as well: not being current is not enough to be counted.
  for (const Row& r : table) refuses(r, 0);
  // The count of 1 would be refused too, since no member qualifies, so these two lines also show
  // that the generations are checked before the count.
  EXPECT_EQ(errorText(RecordRefreshBatchIssued(o, kCtx, L, dev_, 1, 2, 3, false)),
            "refresh invite key generation 2 does not match current channel generation 1");
  EXPECT_EQ(errorText(RecordAutoRefreshBatchDMQueued(o, kCtx, L, dev_, 1, 1, 4)),
            "refresh invite member generation 4 does not match current channel generation 3");

  // B holds the generic invite: the generic bounds are 1 and the mixed issue reaches its
  // recipient-bound count.
  const invites::Verified generic = invite("");
  ASSERT_TRUE(issue(*b_, generic, true));
  // The generic count of 1 now passes because of Bob, so the recipient-bound count is reached and
  // finds no member.
  refuses(mixedRB, 0);
  refuses(table[2], 1);
  refuses(table[3], 1);
  ASSERT_TRUE(table[2].call(1));  // a count equal to the bound passes
  // Moves Bob from issued to queued, which the generic message batches count. The mixed message
  // batch can then get past its generic count in the same way as the issue batch did.
  ASSERT_TRUE(RecordGenericRefreshInviteDMQueued(o, kCtx, L, dev_, fp(*b_), generic.ShortCode,
                                                 generic.Hash, 1, 3));
  refuses(mixedDMRB, 0);
  refuses(table[7], 1);

  // A holds and was sent its own invite.
  const invites::Verified toA = invite(fp(*a_));
  ASSERT_TRUE(issue(*a_, toA));
  refuses(table[0], 1);
  // Ann was issued an invite and is not current, so the plain and the stale batch both find one
  // member.
  refuses(table[1], 1);
  ASSERT_TRUE(queue(*a_, toA));
  refuses(table[5], 1);
  // The bound is 1 although Bob was sent an invite as well: his was the generic one, and the
  // automatic batch counts recipient-bound invites only.
  refuses(table[10], 1);
}

TEST_F(RefreshTest, ProofsAreBuiltAndCheckedOnEitherProfile) {
  const Channel c = channel(*a_);
  ASSERT_EQ(c.KeyVersion, 1);
  ASSERT_EQ(c.MemberVersion, 3);
  const std::string inviteHash = invite("").Hash;
  const std::string K = c.LastTransitionKind, T = c.LastTransitionFingerprint;
  const int64_t KF = c.LastTransitionKeyFromVersion, MF = c.LastTransitionMemberFromVersion;
  // What a proof is made over. The applied proof uses the invite hash and ignores the transition;
  // the transition proof does the reverse.
  struct In {
    int64_t key = 1, member = 3;
    std::string hash, inviteHash, kind, target;
    int64_t keyFrom = 0, memberFrom = 0;
  };
  const In base{1, 3, c.MemberHash, inviteHash, K, T, KF, MF};
  auto applied = [&](const InvitePeer& p, const In& i) {
    // The channel is named "#dev" here and by its ID in the other calls, so both ways of referring
    // to it are exercised, and the proof must come out the same.
    return BuildRefreshAppliedProof(svc(p), kCtx, "#dev", i.key, i.member, i.hash, i.inviteHash);
  };
  auto current = [&](const InvitePeer& p, const In& i) {
    return BuildTransitionCurrentProof(svc(p), kCtx, dev_, i.key, i.member, i.hash, i.kind,
                                       i.target, i.keyFrom, i.memberFrom);
  };
  auto checkApplied = [&](const In& i, std::string_view proof) {
    return ValidateRefreshAppliedProof(svc(*o_), kCtx, dev_, i.key, i.member, i.hash, i.inviteHash,
                                       proof);
  };
  auto checkCurrent = [&](const In& i, std::string_view proof) {
    return ValidateTransitionCurrentProof(svc(*o_), kCtx, dev_, i.key, i.member, i.hash, i.kind,
                                          i.target, i.keyFrom, i.memberFrom, proof);
  };
  auto proofA = applied(*a_, base);
  auto proofT = current(*a_, base);
  ASSERT_TRUE(proofA && proofT) << errorText(proofA) << errorText(proofT);
  // An SHA-256 value has 32 bytes, or 256 bits. At 6 bits a character, base64url without padding
  // needs 43 characters.
  ASSERT_EQ(proofA->size(), 43u);
  EXPECT_NE(*proofA, *proofT);
  EXPECT_EQ(applied(*o_, base).value(), *proofA);  // both hold the same seed
  // Blanks around the roster hash and the letter case of the target fingerprint must not change
  // the proof. Otherwise two sides that hold the same channel could fail to agree over spelling.
  In padded = base;
  padded.hash = " " + c.MemberHash + "\t";
  padded.target = ToUpper(T);
  EXPECT_EQ(applied(*a_, padded).value(), *proofA);
  EXPECT_TRUE(checkApplied(padded, " " + *proofA + " "));
  EXPECT_TRUE(checkCurrent(padded, *proofT));

  // Received proofs that are not canonical, or made with another seed.
  const std::string seed = Base64URLEncode(Bytes(32, 7));
  // Made over the right inputs with a seed that is not the channel's. These proofs are well
  // formed, so they get past the format check and must fail at the verification.
  const std::string foreignA =
      channels::buildRefreshAppliedProof(seed, dev_, 1, 3, c.MemberHash, inviteHash).value();
  const std::string foreignT =
      channels::buildTransitionCurrentProof(seed, dev_, 1, 3, c.MemberHash, K, T, KF, MF).value();
  // Works on a copy of the proof and replaces one character. The plus sign and the slash belong to
  // the standard base64 alphabet but not to the URL form.
  auto with = [](std::string p, size_t i, char ch) {
    p[i] = ch;
    return p;
  };
  struct Received {
    std::string applied, current, error;  // error with "%s" for "refresh" / "transition"
  };
  // The first five rows fail on form: padding, two foreign characters, and values of 31 and 33
  // bytes. The last two are canonical and fail on content; the very last swaps the two proofs,
  // which shows that one kind cannot stand in for the other.
  const std::vector<Received> received{
      {*proofA + "=", *proofT + "=", "channel %s proof must be canonical base64url sha256"},
      {with(*proofA, 5, '+'), with(*proofT, 5, '+'),
       "channel %s proof must be canonical base64url sha256"},
      {with(*proofA, 5, '/'), with(*proofT, 5, '/'),
       "channel %s proof must be canonical base64url sha256"},
      {Base64URLEncode(Bytes(31, 1)), Base64URLEncode(Bytes(31, 1)),
       "channel %s proof must be canonical base64url sha256"},
      {Base64URLEncode(Bytes(33, 1)), Base64URLEncode(Bytes(33, 1)),
       "channel %s proof must be canonical base64url sha256"},
      {foreignA, foreignT, "channel %s proof verification failed"},
      {*proofT, *proofA, "channel %s proof verification failed"},
  };
  for (const Received& r : received) {
    SCOPED_TRACE(r.applied);
    EXPECT_EQ(errorText(checkApplied(base, r.applied)), Sprintf(r.error, "refresh"));
    EXPECT_EQ(errorText(checkCurrent(base, r.current)), Sprintf(r.error, "transition"));
  }

  // The builders' checks, which the checks return unchanged.
  struct Refusal {
    std::function<void(In&)> edit;
    std::string applied, current;  // empty: that builder does not read the input
  };
  // Each edit spoils one input of a valid set. An upper-case roster hash is refused, while an
  // upper-case target was accepted above, so only the latter is compared without regard to case.
  const std::vector<Refusal> refusals{
      {[](In& i) { i.key = 2; },
       "refresh invite key generation 2 does not match current channel generation 1",
       "refresh invite key generation 2 does not match current channel generation 1"},
      {[](In& i) { i.member = 4; },
       "channel refresh proof member generation 4 does not match current channel generation 3",
       "channel transition proof member generation 4 does not match current channel generation "
       "3"},
      {[](In& i) { i.hash = ToUpper(i.hash); },
       "channel refresh proof member hash does not match current channel roster generation 3",
       "channel transition proof member hash does not match current channel roster generation 3"},
      {[](In& i) { i.inviteHash = "not-a-hash"; },
       "channel refresh proof invite hash must be canonical base64url sha256", ""},
      {[](In& i) { i.kind = "rekey"; }, "",
       "channel transition proof transition metadata conflicts with current channel transition"},
      {[](In& i) { i.memberFrom += 1; }, "",
       "channel transition proof transition metadata conflicts with current channel transition"},
      {[](In& i) { i = In{1, 3, i.hash, i.inviteHash, "", "", 0, 0}; }, "",
       "channel transition proof transition metadata conflicts with current channel transition"},
  };
  for (const Refusal& r : refusals) {
    In in = base;
    r.edit(in);
    SCOPED_TRACE(r.applied + r.current);
    if (!r.applied.empty()) {
      EXPECT_EQ(errorText(applied(*a_, in)), r.applied);
      // The proof handed over is a good one for the unedited inputs. The message must still be the
      // builder's, so the inputs are checked before the proofs are compared.
      EXPECT_EQ(errorText(checkApplied(in, *proofA)), r.applied);
    }
    if (!r.current.empty()) {
      EXPECT_EQ(errorText(current(*a_, in)), r.current);
      EXPECT_EQ(errorText(checkCurrent(in, *proofT)), r.current);
    }
  }
  // The unedited inputs pass, so the refusals above are due to the edits. The text is what
  // errorText gives for a result without an error.
  EXPECT_EQ(errorText(applied(*a_,
                              [&] {
                                In i = base;
                                return i;
                              }())),
            "<no error>");
  // Without a transition on the channel, only the empty transition is current.
  clearTransition();
  // Runs on the owner's profile because that is where the transition was cleared; Ann's copy of
  // the channel still has one. The old transition, valid until now, must be refused here.
  EXPECT_TRUE(current(*o_, In{1, 3, c.MemberHash, inviteHash, "", "", 0, 0}));
  EXPECT_EQ(errorText(current(*o_, base)),
            "channel transition proof transition metadata conflicts with current channel "
            "transition");
}

TEST_F(RefreshTest, AcknowledgementRefusalsWriteNothing) {
  const Channel c = channel(*o_);
  const channels::Service o = svc(*o_);
  using Ack = decltype(&RecordRefreshAppliedDetailed);
  // Sends no transition, so the cases differ only in the record, the profile, the sender and the
  // generations. Both acknowledgement records have the same signature, so one pointer type holds
  // either.
  auto call = [&](Ack record, const identity::LocalIdentity& local, const std::string& sender,
                  int64_t key, int64_t member) {
    return record(o, kCtx, local, dev_, sender, "label", key, member, "", "", 0, 0);
  };
  const std::string B = fp(*b_);
  const Ack applied = RecordRefreshAppliedDetailed, proved = RecordTransitionCurrentDetailed;
  struct Case {
    std::string name;
    Ack record;
    const identity::LocalIdentity* local;
    std::string sender;
    int64_t key, member;
    std::string error;
  };
  const std::string notBacked =
      "refresh acknowledgement is not backed by current issued refresh state for " + B;
  const std::vector<Case> cases{
      {"applied on another profile", applied, &a_->Identity, B, 1, 3,
       "channel #dev only allows refresh acknowledgements on the owner profile"},
      {"proved on another profile", proved, &a_->Identity, B, 1, 3,
       "channel #dev only allows transition-current acknowledgements on the owner profile"},
      {"applied without sender", applied, &o_->Identity, "  ", 1, 3,
       "refresh acknowledgement sender fingerprint is required"},
      {"proved without sender", proved, &o_->Identity, "", 1, 3,
       "channel member fingerprint is required"},
      {"applied key generation", applied, &o_->Identity, B, 5, 3,
       "refresh invite key generation 5 does not match current channel generation 1"},
      {"applied member generation", applied, &o_->Identity, B, 1, 9,
       "refresh acknowledgement member generation 9 does not match current channel generation "
       "3"},
      {"proved member generation", proved, &o_->Identity, B, 1, 2,
       "member seen state generation 2 does not match current channel generation 3"},
      {"applied by the owner", applied, &o_->Identity, fp(*o_), 1, 3,
       "channel #dev does not accept refresh acknowledgements from the owner"},
      {"applied, needs_issue", applied, &o_->Identity, B, 1, 3, notBacked},
  };
  const std::string before = rows(*o_);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(errorText(call(k.record, *k.local, k.sender, k.key, k.member)), k.error);
    // Compared after each case and not once at the end, so a write is pinned to the call that made
    // it.
    EXPECT_EQ(rows(*o_), before);
  }
  // Neither the generic invite nor its direct message backs a refresh acknowledgement.
  const invites::Verified generic = invite("");
  ASSERT_TRUE(issue(*b_, generic, true));
  ASSERT_EQ(state(*b_), "generic_issued");
  const std::string issued = rows(*o_);
  EXPECT_EQ(errorText(call(applied, o_->Identity, B, 1, 3)), notBacked);
  ASSERT_TRUE(RecordGenericRefreshInviteDMQueued(o, kCtx, o_->Identity, dev_, B, generic.ShortCode,
                                                 generic.Hash, 1, 3));
  ASSERT_EQ(state(*b_), "generic_queued");
  const std::string queued = rows(*o_);
  EXPECT_EQ(errorText(call(applied, o_->Identity, B, 1, 3)), notBacked);
  EXPECT_EQ(rows(*o_), queued);

  // A stranger's transition-current acknowledgement is passed over.
  const size_t notesBefore = notes().size();
  // A fingerprint that belongs to no member. The record reports success and returns the channel
  // but writes neither a row nor a note, so a caller cannot tell from the result that the sender
  // was known.
  auto stranger = call(proved, o_->Identity, std::string(32, 'e'), 1, 3);
  ASSERT_TRUE(stranger) << errorText(stranger);
  EXPECT_EQ(rows(*o_), queued);
  EXPECT_EQ(notes().size(), notesBefore);

  // Applied without a transition on a channel with one: seen at the channel's transition, not
  // observed, and the issued record stays.
  const invites::Verified toA = invite(fp(*a_));
  ASSERT_TRUE(issue(*a_, toA));
  ASSERT_TRUE(call(applied, o_->Identity, fp(*a_), 1, 3));
  // Read from the member's row and not from the report, because the last seen transition and the
  // issued hash are details that the refresh state does not show.
  const channels::Member a = member(*o_->Store, *a_);
  EXPECT_EQ(a.LastSeenTransitionKind, c.LastTransitionKind);
  EXPECT_EQ(a.LastSeenTransitionFingerprint, c.LastTransitionFingerprint);
  EXPECT_FALSE(a.LastSeenTransitionObserved);
  EXPECT_EQ(a.RefreshIssuedInviteHash, toA.Hash);
  EXPECT_EQ(state(*a_), "current");
}

// The road of a refresh, with real profiles handing envelopes and direct messages over in
// memory, closed once by each acknowledgement.
TEST_F(RefreshTest, EndToEnd) {
  for (bool transitionAck : {false, true}) {
    SCOPED_TRACE(transitionAck ? "transition-current" : "refresh-applied");
    // The second round needs a channel at key generation 1 and a member that has not refreshed
    // yet. The services below are made after this, since the earlier peers are gone.
    if (transitionAck) SetUp();
    const channels::Service o = svc(*o_), a = svc(*a_);

    // 1. O rekeys; its next message leaves A waiting for the new key.
    ASSERT_TRUE(o.Rekey(kCtx, dev_, o_->Identity));
    // The message is stored at O first, then prepared for transport, and then sealed for Ann
    // alone, using O's contact record of her. Each call takes the result of the one before.
    auto stored = o.SendMessage(kCtx, dev_, "after the rekey", o_->Identity);
    ASSERT_TRUE(stored) << errorText(stored);
    auto prepared = PrepareTransportMessage(o, kCtx, dev_, o_->Identity, stored->first);
    ASSERT_TRUE(prepared) << errorText(prepared);
    auto sealed = SealTransportEnvelope(o_->Identity, contact(*o_, *a_), prepared->Message, clock_);
    ASSERT_TRUE(sealed) << errorText(sealed);
    // The message itself is refused, its generations kept as pending.
    auto got =
        ReceiveEnvelope(a, contacts::New(*a_->Store, a_->StorageKey), kCtx, a_->Identity, *sealed);
    EXPECT_EQ(errorText(got),
              "channel transport key version mismatch local=1 incoming=2; accept a fresh channel "
              "invite");
    // This snapshot has key generation 1 with 2 pending. The plan in step 4 is made against it, so
    // it must be taken before the new invite is accepted.
    const Channel pending = channel(*a_);
    ASSERT_EQ(pending.KeyVersion, 1);
    ASSERT_EQ(pending.PendingKeyVersion, 2);
    EXPECT_EQ(
        errorText(a.SendMessage(kCtx, dev_, "too early", a_->Identity)),
        "channel #dev requires a fresh invite before sending (local generation 1, pending 2)");

    // 2. O issues a refresh invite bound to A and records it.
    const Channel current = channel(*o_);
    // Made after the rekey, so the invite carries key generation 2. One made earlier would not
    // match the generations that the record checks.
    const invites::Verified v = invite(fp(*a_));
    ASSERT_TRUE(issue(*a_, v));
    EXPECT_EQ(state(*a_), "issued");

    // 3. O sends it as a direct message, A takes it, O records it as queued.
    auto dm = dms(*o_).SendDirect(kCtx, o_->Identity, contact(*o_, *a_), v.Raw);
    ASSERT_TRUE(dm) << errorText(dm);
    ASSERT_TRUE(dms(*a_).ReceiveDirect(kCtx, a_->Identity, dm->Envelope));
    // The record sends nothing itself; it notes a message that the direct message service has
    // already handled. It needs the issue recorded in step 2 and the same invite.
    ASSERT_TRUE(queue(*a_, v));
    EXPECT_EQ(state(*a_), "queued");

    // 4. A plans from its conversation and accepts the first candidate.
    auto conversation = dms(*a_).ListConversation(kCtx, fp(*o_));
    ASSERT_TRUE(conversation) << errorText(conversation);
    std::vector<StoredRefreshInvite> storedInvites;
    // Each message goes in as it is stored, with its place in the conversation as the last field:
    // 0 for the first, 1 for the next. Picking out the usable invites is left to the plan.
    for (const messages::StoredMessage& m : *conversation) {
      storedInvites.push_back({m.BodyPlaintext, m.Direction, m.SenderFingerprint,
                               static_cast<int64_t>(storedInvites.size())});
    }
    RefreshResolutionPlan plan =
        BuildRefreshResolutionPlan(fp(*a_), storedInvites, pending, clock_);
    ASSERT_EQ(plan.Candidates.size(), 1u);
    auto accepted = AcceptInviteDetailed(a, kCtx, plan.Candidates.front().Verified);
    ASSERT_TRUE(accepted) << errorText(accepted);
    // The channel was already there, so accepting must report an update. The checks below confirm
    // that Ann now has the owner's key generation and roster hash.
    EXPECT_EQ(accepted->second, kInviteUpdated);
    const Channel updated = channel(*a_);
    ASSERT_EQ(updated.KeyVersion, current.KeyVersion);
    ASSERT_EQ(updated.MemberHash, current.MemberHash);

    // 5. A proves it; O checks and records the proof: A is current, with one note, once.
    const size_t notesBefore = notes().size();
    // The first round closes the refresh and the second repeats it unchanged. The expected count
    // is the same in both, so the repeat must succeed without another note.
    for (int round = 0; round < 2; ++round) {
      if (transitionAck) {
        auto proof = BuildTransitionCurrentProof(
            a, kCtx, dev_, updated.KeyVersion, updated.MemberVersion, updated.MemberHash,
            updated.LastTransitionKind, updated.LastTransitionFingerprint,
            updated.LastTransitionKeyFromVersion, updated.LastTransitionMemberFromVersion);
        ASSERT_TRUE(proof) << errorText(proof);
        // O checks the proof before it records anything. The recording call takes no proof, so
        // this order is up to the caller, here and in the other branch.
        ASSERT_TRUE(ValidateTransitionCurrentProof(
            o, kCtx, dev_, updated.KeyVersion, updated.MemberVersion, updated.MemberHash,
            updated.LastTransitionKind, updated.LastTransitionFingerprint,
            updated.LastTransitionKeyFromVersion, updated.LastTransitionMemberFromVersion, *proof));
        ASSERT_TRUE(RecordTransitionCurrentDetailed(
            o, kCtx, o_->Identity, dev_, fp(*a_), "Ann", updated.KeyVersion, updated.MemberVersion,
            updated.LastTransitionKind, updated.LastTransitionFingerprint,
            updated.LastTransitionKeyFromVersion, updated.LastTransitionMemberFromVersion));
      } else {
        // Ann builds the proof over the hash of the invite she accepted, and O checks it against
        // the hash of the one it issued. The two agree only if the invite came through the direct
        // message intact.
        auto proof =
            BuildRefreshAppliedProof(a, kCtx, dev_, updated.KeyVersion, updated.MemberVersion,
                                     updated.MemberHash, plan.Candidates.front().Verified.Hash);
        ASSERT_TRUE(proof) << errorText(proof);
        ASSERT_TRUE(ValidateRefreshAppliedProof(o, kCtx, dev_, updated.KeyVersion,
                                                updated.MemberVersion, updated.MemberHash, v.Hash,
                                                *proof));
        ASSERT_TRUE(RecordRefreshAppliedDetailed(o, kCtx, o_->Identity, dev_, fp(*a_), "Ann",
                                                 updated.KeyVersion, updated.MemberVersion, "", "",
                                                 0, 0));
      }
      EXPECT_EQ(state(*a_), "current");
      EXPECT_EQ(notes().size(), notesBefore + 1);
    }
    // The rekey kept the roster change in flight as the channel's transition.
    EXPECT_EQ(notes().back(),
              std::string(transitionAck ? "Ann proved current transition" : "Ann applied refresh") +
                  " key_generation 2 member_generation 3 on #dev "
                  "transition=add_member target=" +
                  fp(*b_) + " from_key=1 from_member=2");

    // 6. A's next message reaches O.
    auto next = a.SendMessage(kCtx, dev_, "back in step", a_->Identity);
    // Sending works again because accepting the invite brought Ann to the key generation she was
    // waiting for; the same call was refused in step 1.
    ASSERT_TRUE(next) << errorText(next);
    auto out = PrepareTransportMessage(a, kCtx, dev_, a_->Identity, next->first);
    ASSERT_TRUE(out) << errorText(out);
    auto env = SealTransportEnvelope(a_->Identity, contact(*a_, *o_), out->Message, clock_);
    ASSERT_TRUE(env) << errorText(env);
    auto atO =
        ReceiveEnvelope(o, contacts::New(*o_->Store, o_->StorageKey), kCtx, o_->Identity, *env);
    ASSERT_TRUE(atO) << errorText(atO);
    EXPECT_EQ(atO->Message.BodyPlaintext, "back in step");
    EXPECT_EQ(state(*a_), "current");
  }
}

// A note that cannot be written takes the member's change with it.
TEST_F(RefreshTest, FailedNoteLeavesTheMemberAsItWas) {
  const invites::Verified v = invite(fp(*a_));
  struct Step {
    std::string name;
    std::function<Result<Channel>()> call;
  };
  // Each step also has to succeed once notes are allowed again, and the later ones depend on that:
  // queueing needs the issue, and the applied acknowledgement needs an issued invite.
  const std::vector<Step> steps{
      {"issue", [&] { return issue(*a_, v); }},
      {"queue", [&] { return queue(*a_, v); }},
      {"applied", [&] { return applied(*a_); }},
      {"proved current", [&] { return provedCurrent(*b_); }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    clock_.Advance(std::chrono::seconds(1));
    // The trigger refuses inserts into the message table only, so the change to the member row can
    // still go ahead. Equal rows afterwards therefore show that the change was rolled back along
    // with the note.
    ASSERT_TRUE(o_->Store->Exec(kCtx,
                                "CREATE TRIGGER refuse_notes BEFORE INSERT ON channel_messages "
                                "BEGIN SELECT RAISE(ABORT, 'notes refused'); END"));
    const std::string before = rows(*o_);
    const std::string err = errorText(s.call());
    EXPECT_TRUE(err.starts_with("insert channel message: ")) << err;
    EXPECT_NE(err.find("notes refused"), std::string::npos) << err;
    EXPECT_EQ(rows(*o_), before);
    // Has to go before the call is repeated and before the next step creates a trigger of the same
    // name.
    ASSERT_TRUE(o_->Store->Exec(kCtx, "DROP TRIGGER refuse_notes"));
    ASSERT_TRUE(s.call());  // and the same record goes through once notes can be written
    EXPECT_NE(rows(*o_), before);
  }
}

// O records A's acknowledgement while it receives A's channel messages on another thread; both
// write A's row. The row ends as one of the two orders leaves it, with at most one note.
TEST_F(RefreshTest, AcknowledgementRacesTheMembersMessages) {
  const invites::Verified v = invite(fp(*a_));
  ASSERT_TRUE(issue(*a_, v));
  ASSERT_TRUE(queue(*a_, v));
  const channels::Service a = svc(*a_);
  // The messages are written, prepared and sealed before the race begins, so that the receiving
  // thread has only O's store to work on.
  std::vector<protocol::DirectMessageEnvelope> envelopes;
  for (int i = 0; i < 4; ++i) {
    auto m = a.SendMessage(kCtx, dev_, Sprintf("message %d", i), a_->Identity);
    ASSERT_TRUE(m) << errorText(m);
    auto out = PrepareTransportMessage(a, kCtx, dev_, a_->Identity, m->first);
    ASSERT_TRUE(out) << errorText(out);
    auto env = SealTransportEnvelope(a_->Identity, contact(*a_, *o_), out->Message, clock_);
    ASSERT_TRUE(env) << errorText(env);
    envelopes.push_back(*env);
  }
  // Takes the store as an argument, so that the same acknowledgement can run on the copies and on
  // the real database. A new service is made for each call, so the two threads share the store but
  // no service.
  auto ack = [&](sqlite::Store& store) {
    return RecordRefreshAppliedDetailed(channels::Service(store, o_->StorageKey, clock_), kCtx,
                                        o_->Identity, dev_, fp(*a_), "Ann", 1, 3, "", "", 0, 0);
  };
  auto receiveAll = [&](sqlite::Store& store) -> Result<void> {
    for (const auto& e : envelopes) {
      auto r = ReceiveEnvelope(channels::Service(store, o_->StorageKey, clock_),
                               contacts::New(store, o_->StorageKey), kCtx, o_->Identity, e);
      // Stops at the first message refused and passes its error on, so that the main thread can
      // report it after the join.
      if (!r) return Fail(r.error());
    }
    return {};
  };
  auto noteCount = [&](sqlite::Store& store) {
    auto row = store.QueryRow(kCtx,
                              "SELECT COUNT(*) FROM channel_messages WHERE body_plaintext LIKE "
                              "'% applied refresh %'");
    int64_t n = -1;
    if (row) {
      EXPECT_TRUE(row->Scan(n));
    }
    return n;
  };

  // The two serial orders, each on a copy of O's store.
  std::vector<channels::Member> serial;
  for (bool ackFirst : {true, false}) {
    const std::string path = (o_->Dir / Sprintf("serial-%d.sqlite", ackFirst)).string();
    // Writes the whole database, as it stands before the race, into a new file. SQLite refuses a
    // target that already has content, so each order gets its own file name.
    ASSERT_TRUE(o_->Store->Exec(kCtx, "VACUUM INTO ?", path));
    auto copy = sqlite::Store::Open(kCtx, path);
    ASSERT_TRUE(copy) << errorText(copy);
    if (ackFirst) {
      ASSERT_TRUE(ack(**copy));
    }
    ASSERT_TRUE(receiveAll(**copy));
    if (!ackFirst) {
      ASSERT_TRUE(ack(**copy));
    }
    EXPECT_LE(noteCount(**copy), 1);
    // The clock is not moved between these runs and the race, so times taken from it agree and the
    // rows can be compared as a whole.
    serial.push_back(member(**copy, *a_));
  }

  // Both results start out as errors, so a call that never ran cannot pass for a success.
  Result<Channel> acked = Fail(NewError("not run"));
  Result<void> received = Fail(NewError("not run"));
  // Each thread writes a result of its own, and the receiver's is read only after the join.
  // Nothing between the start and the join may leave the test early, because destroying a thread
  // that is still joinable ends the program.
  std::thread receiver([&] { received = receiveAll(*o_->Store); });
  acked = ack(*o_->Store);
  receiver.join();
  ASSERT_TRUE(acked) << errorText(acked);
  ASSERT_TRUE(received) << errorText(received);
  EXPECT_EQ(state(*a_), "current");
  const channels::Member raced = member(*o_->Store, *a_);
  // Either order is acceptable, but a mixture of the two is not: a row in which one writer had
  // overwritten part of the other's change would match neither copy.
  EXPECT_TRUE(raced == serial[0] || raced == serial[1]);
  EXPECT_LE(noteCount(*o_->Store), 1);
}

}  // namespace
}  // namespace norvex::exchange
