/*
 * Checks presence reports, action validation and transition-target checks against channels built
 * through the service. The fixture prepares a channel with members in known refresh states, or
 * rewrites its last transition, and each test then compares report rows, counters or error texts
 * with literal expectations. One test holds the single-fingerprint lookup against the whole
 * report, so the two ways of reading an entry cannot drift apart. States that the ordinary calls
 * do not leave behind are made by writing rows and metadata directly, after the ordinary calls
 * have run.
 */
#include "norvex/channels/presence.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "norvex/base/text.h"
#include "norvex/channels/members.h"
#include "norvex/channels/report_test_util.h"
#include "norvex/identity/identity.h"

namespace norvex::channels {
namespace {

// Fixture on top of OwnerTest, whose owner is Ann. The two helpers return void because gtest's
// ASSERT macros need that; a failed ASSERT leaves only the helper, and the calling test runs on.
class PresenceTest : public testing::OwnerTest {
 protected:
  // #ops: Ann owns it; Eve was removed last; the others stand in one refresh state each.
  void makeOps() {
    create("ops");
    // All are added before Eve is removed, so that her removal is the channel's last transition.
    // The refresh calls that follow leave it in place, and Hal gets none of them, which leaves him
    // at needs_issue.
    for (const char* n : {"Bob", "Cat", "Dan", "Eve", "Fay", "Gus", "Hal"}) add("ops", n);
    remove("ops", "Eve");
    issue("ops", "Bob");
    issue("ops", "Cat");
    queue("ops", "Cat");
    genericIssue("ops", "Dan");
    genericIssue("ops", "Fay");
    genericQueue("ops", "Fay");
    issue("ops", "Gus");
    // The clock moves between Gus's invite and his observation, which gives the recovery figures a
    // lag of exactly 90 seconds.
    clock_.Advance(std::chrono::seconds(90));
    observe("ops", "Gus");
  }

  // Rewrites only the channel's record of its last transition and leaves member rows and
  // tombstones alone, so the record can contradict them. Call it after add or remove, since those
  // record a transition of their own.
  void setTransition(const std::string& ref, const std::string& kind, const std::string& target) {
    auto [c, m] = stored(ref);
    m.LastTransitionKind = kind;
    m.LastTransitionFingerprint = target;
    applyChannelTransitionMetadata(c, m);
    auto r = svc().save(kCtx, c, m);
    ASSERT_TRUE(r) << r.error().Text();
  }
};

// The part of a PresenceEntry that the tests compare: kind, fingerprint and the three states.
// Nickname, role and the embedded rows are left out and need their own checks.
struct entryRow {
  std::string kind, fingerprint, state, reconcile, refresh;
  bool operator==(const entryRow&) const = default;
};
// Lets gtest print rows when a comparison fails. Fingerprints are cut to six characters; substr
// from 0 also accepts shorter and empty ones.
std::ostream& operator<<(std::ostream& os, const entryRow& e) {
  return os << e.kind << " " << e.fingerprint.substr(0, 6) << " " << e.state << " " << e.reconcile
            << " " << e.refresh;
}
std::vector<entryRow> rows(const PresenceReport& r) {
  std::vector<entryRow> out;
  for (const PresenceEntry& e : r.Entries) {
    out.push_back({e.Kind, e.Fingerprint, e.State, e.ReconcileState, e.RefreshState});
  }
  return out;
}

TEST_F(PresenceTest, EntriesCountersAndMethods) {
  makeOps();
  const PresenceReport r = report("ops");
  const std::string eve = fp("Eve");
  // The order is part of the contract: transition target, members with the owner first, then
  // removed members. Eve appears twice, as target and as tombstone, with the same state.
  EXPECT_EQ(rows(r), (std::vector<entryRow>{
                         {"transition_target", eve, "removed_current", "removed_current", ""},
                         {"member", ann_.Fingerprint, "owner", "owner", ""},
                         {"member", fp("Bob"), "active", "issued", "issued"},
                         {"member", fp("Cat"), "active", "queued", "queued"},
                         {"member", fp("Dan"), "active", "generic_issued", "generic_issued"},
                         {"member", fp("Fay"), "active", "generic_queued", "generic_queued"},
                         {"member", fp("Gus"), "active", "current", "current"},
                         {"member", fp("Hal"), "active", "needs_issue", "needs_issue"},
                         {"removed", eve, "removed_current", "removed_current", ""},
                     }));
  EXPECT_EQ(r.TransitionEntry.Nickname, "Eve");
  EXPECT_EQ(r.TransitionEntry.RemovedMember.Fingerprint, eve);

  // Fields and methods are paired with a name, so that a mismatch names the counter. The mode
  // arguments include a padded one, which still counts, and a hyphenated, a capitalised and an
  // unknown one, which all count 0.
  const std::vector<std::pair<std::string, int64_t>> counters = {
      {"TotalMembers", r.TotalMembers},
      {"TrackedRefresh", r.TrackedRefresh},
      {"NeedsIssueMembers", r.NeedsIssueMembers},
      {"GenericIssuedMembers", r.GenericIssuedMembers},
      {"GenericQueuedMembers", r.GenericQueuedMembers},
      {"IssuedMembers", r.IssuedMembers},
      {"QueuedMembers", r.QueuedMembers},
      {"CurrentMembers", r.CurrentMembers},
      {"DispatchGenericMembers", r.DispatchGenericMembers},
      {"DispatchRecipientMembers", r.DispatchRecipientMembers},
      {"StaleDispatchGeneric", r.StaleDispatchGeneric},
      {"StaleDispatchRecipient", r.StaleDispatchRecipient},
      {"PreferredGenericMembers", r.PreferredGenericMembers},
      {"PreferredRecipientMembers", r.PreferredRecipientMembers},
      {"AuthorityGeneric", r.AuthorityGeneric},
      {"AuthorityRecipient", r.AuthorityRecipient},
      {"RemovedCurrent", r.RemovedCurrent},
      {"RemovedStale", r.RemovedStale},
      {"NonCurrentTrackedMembers", r.NonCurrentTrackedMembers()},
      {"IssuedPendingMembers", r.IssuedPendingMembers()},
      {"DispatchedPendingMembers", r.DispatchedPendingMembers()},
      {"RemovedCount", r.RemovedCount()},
      {"ActiveNonOwnerMembers", r.ActiveNonOwnerMembers()},
      {"RefreshAuthorityMembers generic", r.RefreshAuthorityMembers("generic", false)},
      {"RefreshAuthorityMembers recipient", r.RefreshAuthorityMembers("recipient_bound", false)},
      {"RefreshAuthorityMembers recipient stale",
       r.RefreshAuthorityMembers(" recipient_bound ", true)},
      {"RefreshAuthorityMembers hyphen", r.RefreshAuthorityMembers("recipient-bound", false)},
      {"RefreshAuthorityMembers capitals", r.RefreshAuthorityMembers("GENERIC", false)},
      {"IssuedDispatchMembers generic", r.IssuedDispatchMembers("generic", false)},
      {"IssuedDispatchMembers recipient", r.IssuedDispatchMembers("recipient_bound", false)},
      {"IssuedDispatchMembers recipient stale", r.IssuedDispatchMembers("recipient_bound", true)},
      {"IssuedRefreshMembers", r.IssuedRefreshMembers(false)},
      {"GenericIssuedRefreshMembers stale", r.GenericIssuedRefreshMembers(true)},
      {"QueuedDispatchMembers generic", r.QueuedDispatchMembers("generic", false)},
      {"QueuedDispatchMembers generic stale", r.QueuedDispatchMembers("generic", true)},
      {"QueuedDispatchMembers other", r.QueuedDispatchMembers("queued", false)},
      {"QueuedRefreshMembers", r.QueuedRefreshMembers(true)},
      {"GenericQueuedRefreshMembers", r.GenericQueuedRefreshMembers(false)},
      {"PreferredDispatchMembers generic stale", r.PreferredDispatchMembers("generic", true)},
      {"PreferredDispatchMembers recipient", r.PreferredDispatchMembers("recipient_bound", false)},
  };
  // Same order as the list above. The six non-owners stand in six different refresh states, hence
  // the run of ones. Gus is the only current member, so staleOnly lowers the recipient-bound
  // authority count from 3 to 2. AuthorityGeneric is 2 while RefreshAuthorityMembers("generic",
  // false) is 3, so the method is not a plain reading of the field.
  const std::vector<int64_t> want = {6, 6, 1, 1, 1, 1, 1, 1, 5, 1, 6, 0, 6, 0, 2, 3, 1, 0, 5, 2,
                                     2, 1, 6, 3, 3, 2, 0, 0, 1, 2, 1, 2, 1, 1, 1, 0, 1, 1, 6, 1};
  // Must stop the test on a mismatch, because the loop indexes counters by the size of want.
  ASSERT_EQ(counters.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(counters[i].second, want[i]) << counters[i].first;
  }

  // Seven entries against a TotalMembers of 6: the owner has a member entry but is not in the
  // count.
  EXPECT_EQ(r.MemberEntries().size(), 7u);
  EXPECT_EQ(r.RemovedEntries().size(), 1u);
  ASSERT_TRUE(r.LatestRemovedEntry().has_value());
  EXPECT_EQ(r.LatestRemovedEntry()->Fingerprint, eve);
  // Padding and upper case must not matter to the lookup, while a blank fingerprint finds nothing.
  auto bob = r.EntryForFingerprint("  " + ToUpper(fp("Bob")) + "\t");
  ASSERT_TRUE(bob.has_value());
  EXPECT_EQ(bob->Nickname, "Bob");
  EXPECT_FALSE(r.EntryForFingerprint(" ").has_value());

  // Gus became current 90 seconds after his invite was issued.
  const RefreshRecoveryMetrics& rec = r.RefreshRecovery;
  // One recovery fills every figure: the average equals the maximum, and the last recovery is the
  // present time because the clock has stood still since Gus was observed.
  EXPECT_EQ(rec.Recoveries24h, 1);
  EXPECT_EQ(rec.RecoveredIssued24h, 1);
  EXPECT_EQ(rec.RecoveredGeneric24h, 1);
  EXPECT_EQ(rec.LastRecovery, clock_.Now());
  EXPECT_EQ(rec.MaxLag24h, std::chrono::seconds(90));
  EXPECT_EQ(rec.AvgLag24h, std::chrono::seconds(90));
  ASSERT_EQ(rec.Recent.size(), 1u);
  // The mode is "generic" although Gus got his invite through issue: a channel with a signed
  // transition prefers generic recovery, whatever the member's own authority.
  EXPECT_EQ(rec.Recent[0], (RefreshRecoverySummary{"Gus", clock_.Now(), "generic", "issued"}));
  ASSERT_EQ(rec.SlowestLags24h.size(), 1u);
  EXPECT_EQ(rec.SlowestLags24h[0].Lag, std::chrono::seconds(90));
}

// Runs each action through requireProgressionAction; an empty wantError means the action is
// accepted. On success the pair holds the progression entry and the channel.
TEST_F(PresenceTest, ActionValidation) {
  makeOps();
  const std::string eve = fp("Eve");
  struct row {
    std::string who, action, wantError;
  };
  const std::string owner = ann_.Fingerprint;
  // The owner is refused the six refresh and observation actions and passes the others. A name
  // that no rule knows, such as "anything", is accepted, so this check does not prove that an
  // action exists. Error texts quote an unknown fingerprint trimmed but in its given case: " ABCD
  // " is reported as ABCD.
  const std::vector<row> cases = {
      {owner, "observe", "channel #ops does not track owner seen state"},
      {owner, "refresh_apply",
       "channel #ops does not accept refresh acknowledgements from the owner"},
      {owner, "refresh_issue", "channel #ops does not issue refresh invites to the owner"},
      {owner, "generic_issue", "channel #ops does not issue refresh invites to the owner"},
      {owner, "refresh_queue", "channel #ops does not queue refresh invites to the owner"},
      {owner, "generic_queue", "channel #ops does not queue refresh invites to the owner"},
      {owner, "send", ""},
      {owner, "add", ""},
      {owner, "readd", ""},
      {owner, "update", ""},
      {owner, "remove", ""},
      {owner, "Observe", ""},  // actions compare exactly
      {fp("Hal"), "observe", ""},
      {fp("Hal"), "send", ""},
      {fp("Gus"), "refresh_queue", ""},
      {fp("Bob"), "anything", ""},
      {eve, "send",
       "channel #ops sender " + eve +
           " was removed on the current signed transition "
           "lineage"},
      {eve, "observe", "channel #ops does not track seen state for removed member " + eve},
      {eve, "refresh_issue",
       "channel #ops member " + eve + " was removed on the current signed transition lineage"},
      {" ABCD ", "send", "channel #ops has no member ABCD"},
      {" ", "send", "channel #ops has no member "},
  };
  for (const row& tc : cases) {
    SCOPED_TRACE(tc.who + " " + tc.action);
    auto r = svc().requireProgressionAction(kCtx, "ops", tc.who, tc.action);
    if (tc.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->first.Fingerprint, identity::NormalizeFingerprint(tc.who));
      EXPECT_EQ(r->second.Name, "ops");
    } else {
      EXPECT_EQ(errorText(r), tc.wantError);
    }
  }

  // A fingerprint without an entry is a successful lookup with Found false, where
  // requireProgressionAction returns an error. The entry still carries the normalised "abcd" for
  // the given "ABCD".
  auto missing = svc().LookupProgressionEntry(kCtx, "ops", "ABCD");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Found);
  EXPECT_EQ(missing->Entry.State, "missing");
  EXPECT_EQ(missing->Entry.Fingerprint, "abcd");
  EXPECT_EQ(missing->Channel.Name, "ops");
  // Eve is both the target and a tombstone, so Targeted and the persisted-removed checks hold
  // together.
  auto removed = svc().LookupProgressionEntry(kCtx, "ops", eve);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->Found);
  EXPECT_TRUE(removed->Entry.Targeted);
  EXPECT_TRUE(removed->Entry.HasPersistedRemoved());
  EXPECT_TRUE(removed->Entry.IsCurrentRemoved());
  EXPECT_FALSE(removed->Entry.HasActiveMemberState());
  auto hal = svc().LookupProgressionEntry(kCtx, "ops", fp("Hal"));
  ASSERT_TRUE(hal);
  EXPECT_TRUE(hal->Entry.HasPersistedMember());
  EXPECT_TRUE(hal->Entry.HasActiveMemberState());
  EXPECT_FALSE(hal->Entry.Targeted);

  // An unknown channel is an error from all three calls, unlike an unknown fingerprint.
  EXPECT_EQ(errorText(svc().PresenceReport(kCtx, "nope")), "unknown channel nope");
  EXPECT_EQ(errorText(svc().LookupProgressionEntry(kCtx, "nope", eve)), "unknown channel nope");
  EXPECT_EQ(errorText(svc().requireProgressionAction(kCtx, "nope", eve, "send")),
            "unknown channel nope");
}

// Channels whose last transition or rows are out of the ordinary.
TEST_F(PresenceTest, TransitionTargetEntries) {
  // A channel that was only created has no member transition: the report still carries a target
  // entry with its kind, but does not list it among Entries. The owner's row counts as a persisted
  // member even though TotalMembers is 0.
  create("solo");
  const PresenceReport solo = report("solo");
  EXPECT_EQ(rows(solo),
            (std::vector<entryRow>{{"member", ann_.Fingerprint, "owner", "owner", ""}}));
  EXPECT_EQ(solo.TotalMembers, 0);
  EXPECT_EQ(solo.TrackedRefresh, 0);
  EXPECT_TRUE(solo.HasPersistedMembers());
  EXPECT_EQ(solo.ActiveNonOwnerMembers(), 0);
  EXPECT_EQ(solo.TransitionEntry.Kind, "transition_target");
  EXPECT_TRUE(solo.TransitionEntry.State.empty());
  EXPECT_FALSE(solo.ProgressionEntryForFingerprint(ann_.Fingerprint).first.Targeted);

  create("missing");
  add("missing", "Bob");
  // Bob's row stays, but the recorded target is now a fingerprint with no row and no tombstone.
  setTransition("missing", "add_member", "FFFF");
  const PresenceReport missing = report("missing");
  ASSERT_FALSE(missing.Entries.empty());
  EXPECT_EQ(rows(missing)[0],
            (entryRow{"transition_target", "ffff", "target_missing", "target_missing", ""}));
  // Found is true because the target entry itself matches; Persisted is what tells that no stored
  // row stands behind it.
  auto [entry, found] = missing.ProgressionEntryForFingerprint("ffff");
  EXPECT_TRUE(found);
  EXPECT_TRUE(entry.Targeted);
  EXPECT_FALSE(entry.Persisted);
  EXPECT_TRUE(entry.IsTargetMissing());
  // The missing target is refused before the action matters, so four different actions give the
  // same text.
  for (const char* action : {"send", "observe", "remove", "refresh_issue"}) {
    EXPECT_EQ(errorText(svc().requireProgressionAction(kCtx, "missing", "ffff", action)),
              "channel #missing current signed add_member target ffff is not an active member");
  }

  // With an empty target State is still "target_missing", but the reconcile state stays empty
  // because the builder returns before deriving it.
  setTransition("missing", "update_member", "");
  const PresenceReport blank = report("missing");
  EXPECT_EQ(rows(blank)[0], (entryRow{"transition_target", "", "target_missing", "", ""}));

  create("conflict");
  add("conflict", "Bob");
  // The record says Bob was removed while his row is still there. Both his entries show the
  // conflict; he counts in TotalMembers and as a generic dispatch, but not as tracked refresh.
  setTransition("conflict", "remove_member", fp("Bob"));
  const PresenceReport conflict = report("conflict");
  const std::string bob = fp("Bob");
  EXPECT_EQ(rows(conflict),
            (std::vector<entryRow>{
                {"transition_target", bob, "target_conflict_active", "target_conflict_active", ""},
                {"member", ann_.Fingerprint, "owner", "owner", ""},
                {"member", bob, "target_conflict_active", "target_conflict_active", ""},
            }));
  EXPECT_EQ(conflict.TotalMembers, 1);
  EXPECT_EQ(conflict.TrackedRefresh, 0);
  EXPECT_EQ(conflict.DispatchGenericMembers, 1);

  // A tombstone of the owner is in no count; a member of a channel without generations passes
  // its presence state through.
  Channel plain;
  // Saved directly instead of through create, so the channel has no generations and no member row
  // for the owner. That is why the expected rows hold only Cat and the owner's tombstone, which
  // has empty states and leaves RemovedCount at 0.
  plain.ID = randomHex(16);
  plain.Name = "plain";
  plain.CreatedAt = clock_.Now();
  channelMetadata pm;
  pm.Version = 1;
  pm.Role = "owner";
  pm.CreatedBy = ann_.Fingerprint;
  ASSERT_TRUE(svc().save(kCtx, plain, pm));
  Member cat;
  cat.Fingerprint = fp("Cat");
  cat.Nickname = "Cat";
  cat.Role = "member";
  cat.LastSeenKeyVersion = 5;  // seen on no lineage of this channel
  ASSERT_TRUE(upsertMember(svc(), kCtx, plain.ID, cat));
  memberTombstone owner;
  owner.ChannelID = plain.ID;
  owner.Fingerprint = ann_.Fingerprint;
  owner.Role = "owner";
  ASSERT_TRUE(upsertMemberTombstone(svc(), kCtx, owner));
  const PresenceReport p = report("plain");
  EXPECT_EQ(rows(p), (std::vector<entryRow>{
                         {"member", fp("Cat"), "active", "active", ""},
                         {"removed", ann_.Fingerprint, "", "", ""},
                     }));
  EXPECT_EQ(p.RemovedCount(), 0);
  EXPECT_EQ(p.TrackedRefresh, 0);
  auto [plainCat, catFound] = p.ProgressionEntryForFingerprint(fp("Cat"));
  EXPECT_TRUE(catFound);
  // Cat is found, but her passed-through "active" is not an active member state here, whereas
  // Hal's needs_issue in the test above is.
  EXPECT_FALSE(plainCat.HasActiveMemberState());
}

// The entry of one fingerprint, read from that fingerprint's rows alone, is the one the whole
// report gives it: members in every state, the owner, a removed member that is the transition's
// target, a member re-added after its removal, a target with no rows, and names in other cases.
TEST_F(PresenceTest, OneFingerprintsEntryIsTheWholeReportsEntry) {
  makeOps();
  create("conflict");
  add("conflict", "Bob");
  add("conflict", "Cat");
  remove("conflict", "Cat");
  add("conflict", "Cat");
  // Set after the last add, which would otherwise overwrite it as the channel's latest transition.
  setTransition("conflict", "remove_member", fp("Bob"));
  create("missing");
  add("missing", "Bob");
  setTransition("missing", "add_member", "FFFF");

  // Blank, unknown and known fingerprints, the known ones both as stored and in padded upper case,
  // so that both paths must normalise alike.
  std::vector<std::string> who = {"", " ", "ffff", "FFFF", " abcd ", ann_.Fingerprint};
  for (const char* n : {"Bob", "Cat", "Dan", "Eve", "Fay", "Gus", "Hal"}) {
    who.push_back(fp(n));
    who.push_back(" " + ToUpper(fp(n)) + " ");
  }
  for (const std::string ref : {"ops", "conflict", "missing"}) {
    const PresenceReport whole = report(ref);
    for (const std::string& f : who) {
      SCOPED_TRACE(ref + " [" + f + "]");
      auto one = svc().LookupProgressionEntry(kCtx, ref, f);
      ASSERT_TRUE(one) << one.error().Text();
      const auto [want, found] = whole.ProgressionEntryForFingerprint(f);
      EXPECT_EQ(one->Found, found);
      // Comparing the JSON text covers the nested entry too and prints readable values when the
      // two differ.
      EXPECT_EQ(ToJSON(one->Entry).dump(), ToJSON(want).dump());
      EXPECT_EQ(one->Channel.ID, whole.Channel.ID);
    }
    // The lookup that starts from the channel's recorded target must agree with the same report as
    // well.
    auto target = svc().currentTransitionTargetProgression(kCtx, stored(ref).first);
    ASSERT_TRUE(target) << target.error().Text();
    const auto [want, found] =
        whole.ProgressionEntryForFingerprint(whole.Channel.LastTransitionFingerprint);
    if (found) {
      EXPECT_EQ(ToJSON(*target).dump(), ToJSON(want).dump()) << ref;
    }
  }
}

// One transition-target case. The setup receives the name of a freshly created channel and brings
// it into the state to check; an empty wantError means the state is valid. Every non-empty one
// must contain %s, since the test replaces it by position and std::string::replace throws when it
// is not found.
struct targetCase {
  std::string name;
  std::function<void(const std::string& ref)> setup;
  std::string wantError;  // %s: the target's fingerprint
};

TEST_F(PresenceTest, TransitionTargetChecks) {
  auto removeBob = [this](const std::string& ref) {
    add(ref, "Bob");
    remove(ref, "Bob");
  };
  // Deletes the row behind the service's back. Calling remove instead would record a remove_member
  // transition and replace the one under test.
  auto dropRow = [this](const std::string& ref) {
    ASSERT_TRUE(deleteMember(svc(), kCtx, stored(ref).first.ID, fp("Bob")));
  };
  // A tombstone of Bob at the given stamp: the channel's own, or one from before any
  // generation.
  auto tombstoneBob = [this](const std::string& ref, bool current) {
    // Read after the earlier setup steps, so that the "current" stamp carries the channel's
    // present versions, hash and transition. The other stamp uses zero versions and an empty hash,
    // which do not match a channel that has had a member transition.
    const Channel c = stored(ref).first;
    memberTombstone t;
    t.ChannelID = c.ID;
    t.Fingerprint = fp("Bob");
    t.Role = "member";
    t.RemovedKeyVersion = current ? c.KeyVersion : 0;
    t.RemovedMemberVersion = current ? c.MemberVersion : 0;
    t.RemovedMemberHash = current ? c.MemberHash : "";
    t.RemovedTransitionKind = current ? c.LastTransitionKind : "bootstrap";
    t.RemovedTransitionFingerprint = current ? c.LastTransitionFingerprint : "";
    t.RemovedTransitionKeyFromVersion = current ? c.LastTransitionKeyFromVersion : 0;
    t.RemovedTransitionMemberFromVersion = current ? c.LastTransitionMemberFromVersion : 0;
    ASSERT_TRUE(upsertMemberTombstone(svc(), kCtx, t));
  };
  // The local lambdas are captured by reference; that holds because the cases run before this
  // function returns. For a removal, a remaining member row is reported first, even with a current
  // tombstone beside it; after that the tombstone must exist and must be current.
  const std::vector<targetCase> cases = {
      {"bootstrap", [](const std::string&) {}, ""},
      {"remove, removed", removeBob, ""},
      {"remove, still a member",
       [&, this](const std::string& ref) {
         removeBob(ref);
         Member row;
         row.Fingerprint = fp("Bob");
         row.Role = "member";
         ASSERT_TRUE(upsertMember(svc(), kCtx, stored(ref).first.ID, row));
       },
       "current signed remove_member target %s is still an active member"},
      {"remove, no tombstone",
       [&, this](const std::string& ref) {
         removeBob(ref);
         ASSERT_TRUE(deleteMemberTombstone(svc(), kCtx, stored(ref).first.ID, fp("Bob")));
       },
       "current signed remove_member target %s has no removed-member lineage"},
      {"remove, stale tombstone",
       [&](const std::string& ref) {
         removeBob(ref);
         tombstoneBob(ref, false);
       },
       "current signed remove_member target %s has stale removed-member lineage"},
      {"add, a member", [this](const std::string& ref) { add(ref, "Bob"); }, ""},
      {"add, no row",
       [&, this](const std::string& ref) {
         add(ref, "Bob");
         dropRow(ref);
       },
       "current signed add_member target %s is not an active member"},
      {"add, removed on the lineage",
       [&, this](const std::string& ref) {
         add(ref, "Bob");
         dropRow(ref);
         tombstoneBob(ref, true);
       },
       "current signed add_member target %s is removed on the current signed transition lineage"},
      {"add, stale tombstone",
       [&, this](const std::string& ref) {
         add(ref, "Bob");
         dropRow(ref);
         tombstoneBob(ref, false);
       },
       "current signed add_member target %s has stale removed-member lineage"},
      {"update, no row",
       [&, this](const std::string& ref) {
         add(ref, "Bob");
         auto [c, m] = stored(ref);
         // Only the kind changes, so Bob remains the target that add recorded.
         m.LastTransitionKind = "update_member";
         applyChannelTransitionMetadata(c, m);
         ASSERT_TRUE(svc().save(kCtx, c, m));
         dropRow(ref);
       },
       "current signed update_member target %s is not an active member"},
      {"rekey, whatever the rows",
       [&, this](const std::string& ref) {
         // A rekey is not a member transition, so even a stale tombstone for Bob does not fail the
         // check.
         ASSERT_TRUE(svc().Rekey(kCtx, ref, ann_));
         tombstoneBob(ref, false);
       },
       ""},
      {"add, empty target",
       [&, this](const std::string& ref) {
         add(ref, "Bob");
         // An empty target passes this check, although a report on such a channel shows
         // "target_missing".
         setTransition(ref, "add_member", "");
       },
       ""},
  };
  int n = 0;
  for (const targetCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets a channel of its own, t0, t1 and so on, so no rows carry over from one to the
    // next.
    const std::string ref = "t" + std::to_string(n++);
    create(ref);
    tc.setup(ref);
    // The channel is read again after setup, because the setup may have changed its transition.
    auto r = svc().validateCurrentTransitionTargetState(kCtx, stored(ref).first);
    if (tc.wantError.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
      continue;
    }
    std::string want = tc.wantError;
    want.replace(want.find("%s"), 2, fp("Bob"));
    EXPECT_EQ(errorText(r), want);
  }
}

TEST_F(PresenceTest, TargetProgressionOfAnEmptyTarget) {
  create("ops");
  add("ops", "Bob");
  // The blank normalises to an empty fingerprint, and the result is a plain "missing" entry, not
  // an error.
  setTransition("ops", "add_member", " ");
  auto e = svc().currentTransitionTargetProgression(kCtx, stored("ops").first);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->State, "missing");
  EXPECT_EQ(e->Fingerprint, "");
  Channel unknown = stored("ops").first;
  // The name is still "ops", so the error shows that the channel is looked up by its ID.
  unknown.ID = "nope";
  EXPECT_EQ(errorText(svc().currentTransitionTargetProgression(kCtx, unknown)),
            "unknown channel nope");
}

}  // namespace
}  // namespace norvex::channels
