/*
 * Runs channel roster changes against a real store and checks what they leave behind: key and
 * member versions, the last transition, member rows, tombstones and history notes. The fixture's
 * helpers write through a Service and read back through stored(), member(), tombstone() and
 * notes(), so most checks look at saved state and not just at return values. Versions build up
 * from call to call, so the expected numbers depend on the exact order of adds and removals in a
 * test. Further tests make a database statement fail midway, and let a rename meet a refresh
 * mutation on another thread.
 */
#include "norvex/channels/progression.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/format.h"
#include "norvex/channels/channels_test_util.h"
#include "norvex/channels/members.h"
#include "norvex/channels/presence.h"
#include "norvex/channels/refresh_state.h"
#include "norvex/channels/refresh_test_util.h"
#include "norvex/channels/roster_hash.h"
#include "norvex/channels/service.h"
#include "norvex/invites/invites_test_util.h"

namespace norvex::channels {
namespace {

using invites::testing::MakeIdentity;
using testing::inviteOf;
using testing::inviteTransition;
using testing::observation;

// Builds the contact that AddMember takes from an identity. Tests copy the result and change one
// field, so that exactly one difference from the stored row is under test.
records::Contact contactOf(const identity::LocalIdentity& id) {
  records::Contact c;
  c.Fingerprint = id.Fingerprint;
  c.Nickname = id.DisplayName;
  c.IdentityPublicKey = id.IdentityPublicKey;
  c.DevicePublicKey = id.Device.PublicKey;
  return c;
}

// Ann owns #ops; Bob, Cat and Dan are contacts she may add.
class ProgressionTest : public testing::RosterTest {
 protected:
  // The base set-up comes first, because Create needs the inherited store and Ann's identity.
  // Tests with a case loop also call this directly to start again with only #ops.
  void SetUp() override {
    RosterTest::SetUp();
    dan_ = MakeIdentity("Dan", 0x44);
    auto c = svc().Create(kCtx, "ops", "", ann_);
    ASSERT_TRUE(c) << c.error().Text();
  }

  // A new Service for each call over the same store, so nothing held inside a Service object
  // carries over from one step to the next.
  Service svc() const { return Service(*store_, testing::storageKey(), clock_); }

  // Failure is recorded with EXPECT, because the ASSERT macros return without a value and cannot
  // be used in a function that returns a Channel. The empty Channel handed back then makes the
  // caller's comparisons fail instead of reading a missing value.
  Channel add(const identity::LocalIdentity& id) {
    auto r = svc().AddMember(kCtx, "ops", ann_, contactOf(id));
    EXPECT_TRUE(r) << errorText(r);
    return r ? *r : Channel{};
  }
  Channel remove(const identity::LocalIdentity& id) {
    auto r = svc().RemoveMember(kCtx, "ops", id.Fingerprint, ann_);
    EXPECT_TRUE(r) << errorText(r);
    return r ? *r : Channel{};
  }

  // Reads the channel and its metadata in one lookup. On failure both parts are default values,
  // and the test is already marked as failed.
  std::pair<Channel, channelMetadata> stored() {
    auto r = svc().lookupWithMetadata(kCtx, "ops");
    EXPECT_TRUE(r) << errorText(r);
    return r ? *r : std::pair<Channel, channelMetadata>{};
  }

  // An empty result stands for a missing row and also for a failed lookup; the EXPECT tells them
  // apart by failing the test in the second case. tombstone() works the same way.
  std::optional<Member> member(const identity::LocalIdentity& id) {
    auto r = lookupMember(svc(), kCtx, stored().first.ID, id.Fingerprint);
    EXPECT_TRUE(r) << errorText(r);
    return r ? *r : std::nullopt;
  }

  std::optional<memberTombstone> tombstone(const identity::LocalIdentity& id) {
    auto r = lookupMemberTombstone(svc(), kCtx, stored().first.ID, id.Fingerprint);
    EXPECT_TRUE(r) << errorText(r);
    return r ? *r : std::nullopt;
  }

  // Bodies are kept in the order History returns them. The tests rely on the newest being last,
  // since they compare n.back() with the expected note.
  std::vector<std::string> notes() {
    auto h = svc().History(kCtx, "ops");
    EXPECT_TRUE(h) << errorText(h);
    std::vector<std::string> out;
    if (h) {
      for (const Message& m : h->second) out.push_back(m.BodyPlaintext);
    }
    return out;
  }

  // A refresh record as the channel exchange makes one: the state machine over the channel as
  // stored now.
  Result<progressionTransitionResult> refresh(const identity::LocalIdentity& id,
                                              std::string_view action, currentRefreshTransition t) {
    // The snapshot handed to the service is also the one the mutation judges the row by. It is
    // captured by value, so the mutation does not depend on this function's locals.
    auto [c, m] = stored();
    return svc().applyProgressionTransition(
        kCtx, id.Fingerprint, action, nullptr, false, c, m,
        [c, t](Member& row) { return applyCurrentRefreshTransition(row, c, t); });
  }

  // Reports the channel's own current generations as seen by the member, so a refusal or an
  // ignored call comes from the member's state and not from outdated numbers. The value is true
  // when the row changed and false when the observation had no effect.
  Result<bool> observe(const identity::LocalIdentity& id) {
    const Channel c = stored().first;
    return svc().ObserveMemberCurrentTransitionDetailed(
        kCtx, "ops", id.Fingerprint, c.KeyVersion, c.MemberVersion, c.MemberHash,
        c.LastTransitionKind, c.LastTransitionFingerprint, c.LastTransitionKeyFromVersion,
        c.LastTransitionMemberFromVersion, clock_.Now());
  }

  // Time stands still until a test calls Advance, which is why stored times can be compared with
  // clock_.Now() exactly.
  mutable ManualClock clock_{Time::FromUnix(1767225600)};
  identity::LocalIdentity dan_;
};

// The six values that identify a channel's last transition, compared in a single assertion. The
// member hash and key fingerprint are not part of it and are checked separately where they matter.
struct stamp {
  int64_t key, member;
  std::string kind, target;
  int64_t keyFrom, memberFrom;
  bool operator==(const stamp&) const = default;
};
// The order must follow the fields of stamp: the four numbers share one type, so a swapped pair
// would still compile.
stamp stampOf(const Channel& c) {
  return {c.KeyVersion,
          c.MemberVersion,
          c.LastTransitionKind,
          c.LastTransitionFingerprint,
          c.LastTransitionKeyFromVersion,
          c.LastTransitionMemberFromVersion};
}
// Lets a failed comparison print readable values, such as "key 2 member 3 remove_member
// <fingerprint> (1, 1)", with the two from-versions in the brackets.
std::ostream& operator<<(std::ostream& os, const stamp& s) {
  return os << "key " << s.key << " member " << s.member << " " << s.kind << " " << s.target << " ("
            << s.keyFrom << ", " << s.memberFrom << ")";
}

// From a new channel: add A, remove A, add B.
TEST_F(ProgressionTest, WorkedExample) {
  const auto [created, createdMeta] = stored();
  // A new channel is at key 1 and member 1, and its from-versions are 0 because nothing came
  // before.
  EXPECT_EQ(stampOf(created), (stamp{1, 1, "bootstrap", "", 0, 0}));

  const Channel added = add(bob_);
  // An add raises the member version from 1 to 2 and leaves the key alone. Both from-versions are
  // one below the current ones: 0 for key 1, and 1 for member 2.
  EXPECT_EQ(stampOf(added), (stamp{1, 2, "add_member", bob_.Fingerprint, 0, 1}));
  EXPECT_EQ(added.KeyFingerprint, created.KeyFingerprint);

  const Channel removed = remove(bob_);
  // A removal raises both versions, key 1 to 2 and member 2 to 3. Its member from-version is 1,
  // two below the new version, where an add records one below.
  EXPECT_EQ(stampOf(removed), (stamp{2, 3, "remove_member", bob_.Fingerprint, 1, 1}));
  EXPECT_NE(removed.KeyFingerprint, created.KeyFingerprint);
  // A higher key version alone would not be a rotation, so the stored seed must differ too.
  EXPECT_NE(stored().second.KeySeed, createdMeta.KeySeed);
  // Recomputed from the store, where Bob's row is already gone, so the saved hash has to describe
  // the roster after the removal.
  auto roster = computeMemberHash(svc(), kCtx, removed.ID);
  ASSERT_TRUE(roster);
  EXPECT_EQ(removed.MemberHash, *roster);
  EXPECT_FALSE(member(bob_).has_value());
  auto t = tombstone(bob_);
  ASSERT_TRUE(t.has_value());
  // The tombstone holds the versions after the removal, 2 and 3, not the 1 and 2 before it. It
  // copies the channel's new stamp and hash, so it can later be compared with the channel to tell
  // a current removal from a stale one.
  EXPECT_EQ(t->RemovedKeyVersion, 2);
  EXPECT_EQ(t->RemovedMemberVersion, 3);
  EXPECT_EQ(t->RemovedMemberHash, removed.MemberHash);
  EXPECT_EQ(t->RemovedTransitionKind, "remove_member");
  EXPECT_EQ(t->RemovedTransitionFingerprint, bob_.Fingerprint);
  EXPECT_EQ(t->RemovedTransitionKeyFromVersion, 1);
  EXPECT_EQ(t->RemovedTransitionMemberFromVersion, 1);
  EXPECT_EQ(t->RemovedAt, clock_.Now());
  EXPECT_EQ(t->Nickname, "Bob");

  const Channel next = add(cat_);
  // Cat's add stays on the rotated key 2 and moves the member version from 3 to 4. The member
  // from-version is again one below, 3.
  EXPECT_EQ(stampOf(next), (stamp{2, 4, "add_member", cat_.Fingerprint, 1, 3}));
  EXPECT_EQ(stampOf(stored().first), stampOf(next));

  EXPECT_EQ(notes(), (std::vector<std::string>{
                         "created channel #ops",
                         "added channel member Bob",
                         "removed channel member Bob and rotated shared channel key for #ops",
                         "added channel member Cat",
                     }));
}

// One row of the state table. A case with a wantError is checked for that text and for unchanged
// state only, so its other expectations can be left out.
struct rosterCase {
  std::string name;
  std::function<void()> before;
  std::function<Result<Channel>()> op;
  std::string wantError;
  std::string wantNote = {};  // the last note after the operation; empty: no new note
  // Counted from the state after the before step, so versions used up by the preparation do not
  // matter.
  int64_t wantMemberDelta = 0;
  std::string wantKind = {};  // the transition after; empty: unchanged
};

// The state table of a fingerprint: no row, a member row, a tombstone.
TEST_F(ProgressionTest, RosterStateTable) {
  // The closure owns a copy of the contact and calls svc() only when it runs. That matters because
  // the loop replaces the fixture's state after the table has been built.
  auto addContact = [this](records::Contact c) {
    return [this, c] { return svc().AddMember(kCtx, "ops", ann_, c); };
  };
  records::Contact bob = contactOf(bob_);
  records::Contact renamed = bob;
  renamed.Nickname = "Robert";
  // The fingerprint stays the same, so this contact addresses Bob's existing row and differs from
  // it in the device key alone.
  records::Contact rekeyed = bob;
  rekeyed.DevicePublicKey = Bytes(32, 0x77);
  records::Contact blank = bob;
  // Blanks instead of an empty string, so the fingerprint has to be trimmed before the check for a
  // missing one.
  blank.Fingerprint = "  ";
  auto withBob = [this] { add(bob_); };
  auto removedBob = [this] {
    add(bob_);
    remove(bob_);
  };
  // Bob's tombstone stands at member version 3. Cat and Dan take the channel to 5 with
  // from-version 4, beyond what the tombstone records, and that makes the re-add stale.
  auto staleBob = [this] {
    add(bob_);
    remove(bob_);
    add(cat_);
    add(dan_);
  };
  // This text and the contacts above are made once, before the loop sets the fixture up again, so
  // they rely on Bob having the same fingerprint after each SetUp.
  const std::string bobFP = bob_.Fingerprint;
  const std::vector<rosterCase> cases = {
      {"add new", nullptr, addContact(bob), "", "added channel member Bob", 1, "add_member"},
      {"add same", withBob, addContact(bob), "", "", 0, ""},
      {"add with another nickname", withBob, addContact(renamed), "",
       "updated channel member Robert", 0, ""},
      {"add with another key", withBob, addContact(rekeyed), "", "updated channel member Bob", 1,
       "update_member"},
      {"re-add current", removedBob, addContact(bob), "", "re-added channel member Bob", 1,
       "add_member"},
      {"re-add stale", staleBob, addContact(bob),
       "channel #ops has stale removed-member lineage for " + bobFP},
      {"add blank fingerprint", nullptr, addContact(blank),
       "channel member fingerprint is required"},
      {"remove member", withBob,
       [this] { return svc().RemoveMember(kCtx, "ops", bob_.Fingerprint, ann_); }, "",
       "removed channel member Bob and rotated shared channel key for #ops", 1, "remove_member"},
      {"remove no row", nullptr,
       [this] { return svc().RemoveMember(kCtx, "ops", bob_.Fingerprint, ann_); },
       "channel #ops has no member " + bobFP},
      {"remove removed", removedBob,
       [this] { return svc().RemoveMember(kCtx, "ops", bob_.Fingerprint, ann_); },
       "channel #ops member " + bobFP + " was removed on the current signed transition lineage"},
      {"remove self", nullptr,
       [this] { return svc().RemoveMember(kCtx, "ops", ann_.Fingerprint, ann_); },
       "channel owner cannot remove itself"},
      {"remove blank", nullptr, [this] { return svc().RemoveMember(kCtx, "ops", " ", ann_); },
       "channel member fingerprint is required"},
      {"add by another profile", nullptr,
       [this, bob] { return svc().AddMember(kCtx, "ops", cat_, bob); },
       "channel #ops only allows member management by the owner"},
      {"remove by another profile", withBob,
       [this] { return svc().RemoveMember(kCtx, "ops", bob_.Fingerprint, cat_); },
       "channel #ops only allows member management by the owner"},
      {"add to an unknown channel", nullptr,
       [this, bob] { return svc().AddMember(kCtx, "nope", ann_, bob); }, "unknown channel nope"},
  };
  for (const rosterCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The framework has already called SetUp once, so TearDown comes first. The state of the last
    // case is left for the framework's own TearDown.
    TearDown();
    SetUp();
    if (tc.before) tc.before();
    // Taken after the preparation, so the comparisons below show the effect of the operation
    // alone.
    const auto [before, beforeMeta] = stored();
    const std::vector<std::string> notesBefore = notes();
    auto r = tc.op();
    const auto [after, afterMeta] = stored();
    if (!tc.wantError.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), tc.wantError);
      // A refused operation must leave no trace: same stamp, same hash and no extra note.
      EXPECT_EQ(stampOf(after), stampOf(before));
      EXPECT_EQ(after.MemberHash, before.MemberHash);
      EXPECT_EQ(notes(), notesBefore);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(stampOf(*r), stampOf(after));
    // With Bob at member version 2, a new device key gives 3, while a new nickname stays at 2 and
    // keeps "add_member" as the last kind although it writes a note.
    EXPECT_EQ(after.MemberVersion, before.MemberVersion + tc.wantMemberDelta);
    EXPECT_EQ(after.LastTransitionKind,
              tc.wantKind.empty() ? before.LastTransitionKind : tc.wantKind);
    const std::vector<std::string> n = notes();
    if (tc.wantNote.empty()) {
      EXPECT_EQ(n, notesBefore);
    } else {
      // Checking the size as well as the last text catches an operation that writes its note
      // twice.
      ASSERT_EQ(n.size(), notesBefore.size() + 1);
      EXPECT_EQ(n.back(), tc.wantNote);
    }
  }
}

// A change of nickname keeps the refresh and seen state; a change of key empties it; a re-add
// deletes the tombstone.
TEST_F(ProgressionTest, AuthorityWritesKeepOrEmptyRefreshState) {
  add(bob_);
  ASSERT_TRUE(refresh(bob_, "refresh_issue", inviteTransition("issue", inviteOf(1), clock_.Now())));
  ASSERT_TRUE(observe(bob_));
  const Member issued = *member(bob_);
  ASSERT_FALSE(issued.RefreshIssuedShortCode.empty());
  // Bob's add moved the member version from 1 to 2, so 2 is what the observation stored.
  ASSERT_EQ(issued.LastSeenMemberVersion, 2);

  records::Contact renamed = contactOf(bob_);
  renamed.Nickname = "Robert";
  // Moving the clock makes the rename's write visible: UpdatedAt must follow it while CreatedAt
  // stays.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(svc().AddMember(kCtx, "ops", ann_, renamed));
  Member kept = *member(bob_);
  EXPECT_EQ(kept.Nickname, "Robert");
  EXPECT_EQ(kept.UpdatedAt, clock_.Now());
  EXPECT_EQ(kept.CreatedAt, issued.CreatedAt);
  // The expected row is the old one with just the two permitted changes, so a rename that touched
  // another compared field, such as the issued code or a seen version, would fail here.
  Member want = issued;
  want.Nickname = "Robert";
  want.UpdatedAt = kept.UpdatedAt;
  EXPECT_EQ(kept, want);

  // Starts from the renamed contact, so against the stored row only the device key is new.
  records::Contact rekeyed = renamed;
  rekeyed.DevicePublicKey = Bytes(32, 0x77);
  ASSERT_TRUE(svc().AddMember(kCtx, "ops", ann_, rekeyed));
  const Member emptied = *member(bob_);
  EXPECT_EQ(emptied.DevicePublicKey, rekeyed.DevicePublicKey);
  EXPECT_TRUE(emptied.RefreshIssuedShortCode.empty());
  EXPECT_EQ(emptied.LastSeenMemberVersion, 0);
  // The key change is a transition of its own, from member version 2 to 3, without a key rotation.
  // The rename before it used up no version.
  EXPECT_EQ(stampOf(stored().first), (stamp{1, 3, "update_member", bob_.Fingerprint, 0, 2}));

  remove(bob_);
  ASSERT_TRUE(tombstone(bob_).has_value());
  // Accepted because the removal is still the channel's latest change. The row and the tombstone
  // replace each other; a member does not have both.
  add(bob_);
  EXPECT_FALSE(tombstone(bob_).has_value());
  EXPECT_TRUE(member(bob_).has_value());
}

// A member issued at one generation, then two more adds: its issued record is off the lineage.
// A queue is refused with the lineage text, an issue succeeds, and an observation at the current
// generations makes the member current.
TEST_F(ProgressionTest, OffLineageMemberIsReachableByAnIssue) {
  add(bob_);
  const testing::invite first = inviteOf(1);
  ASSERT_TRUE(refresh(bob_, "refresh_issue", inviteTransition("issue", first, clock_.Now())));
  ASSERT_TRUE(observe(bob_));
  // Bob's issued record and seen state stand at member version 2. Cat and Dan move the channel to
  // 4 with from-version 3, so 2 matches neither end of the last transition.
  add(cat_);
  add(dan_);
  const Member stranded = *member(bob_);

  auto queued = refresh(bob_, "refresh_queue", inviteTransition("queue", first, clock_.Now()));
  ASSERT_FALSE(queued);
  // Only the fixed beginning is compared; the text after the colon is left open.
  EXPECT_TRUE(errorText(queued).starts_with(
      "member refresh-issued state is off current signed transition lineage for " +
      bob_.Fingerprint + ": "))
      << errorText(queued);
  // The refused mutation worked on a row inside the service, and none of its changes may reach the
  // store.
  EXPECT_EQ(*member(bob_), stranded);

  const testing::invite second = inviteOf(2);
  clock_.Advance(std::chrono::minutes(1));
  auto issued = refresh(bob_, "refresh_issue", inviteTransition("issue", second, clock_.Now()));
  ASSERT_TRUE(issued) << errorText(issued);
  EXPECT_EQ(issued->Action, "refresh_issue");
  EXPECT_TRUE(issued->Existed);
  EXPECT_TRUE(issued->Changed);
  const Channel c = stored().first;
  Member m = *member(bob_);
  EXPECT_EQ(m.RefreshIssuedShortCode, second.code);
  // The new record takes the channel's present member version: 1 at creation, then one more for
  // each of Bob, Cat and Dan.
  EXPECT_EQ(m.RefreshIssuedMemberVersion, 4);
  EXPECT_EQ(m.LastSeenMemberVersion, 0);  // the stranded seen state is emptied
  EXPECT_EQ(MemberRefreshState(c, m), "issued");

  auto seen = observe(bob_);
  ASSERT_TRUE(seen) << errorText(seen);
  EXPECT_TRUE(*seen);
  EXPECT_EQ(MemberRefreshState(c, *member(bob_)), "current");
}

// Observations that are ignored and those that are refused.
TEST_F(ProgressionTest, SeenStateNotes) {
  add(bob_);
  add(cat_);
  remove(cat_);  // current removal
  // Dan has neither a row nor a tombstone. The observation succeeds with false, whereas removing
  // an unknown member is an error.
  auto unknown = observe(dan_);
  ASSERT_TRUE(unknown) << errorText(unknown);
  EXPECT_FALSE(*unknown);

  auto removed = observe(cat_);
  EXPECT_EQ(errorText(removed),
            "channel #ops does not track seen state for removed member " + cat_.Fingerprint);
  auto owner = observe(ann_);
  EXPECT_EQ(errorText(owner), "channel #ops does not track owner seen state");

  // Two more changes make Cat's removal stale: its observation is ignored.
  add(dan_);
  records::Contact renamed = contactOf(bob_);
  renamed.DevicePublicKey = Bytes(32, 0x55);
  // Cat's tombstone is at member version 4. Dan's add makes 5 and Bob's key change makes 6 from 5,
  // so the removal is no longer part of the last transition and the former refusal becomes a
  // silent false.
  ASSERT_TRUE(svc().AddMember(kCtx, "ops", ann_, renamed));
  auto stale = observe(cat_);
  ASSERT_TRUE(stale) << errorText(stale);
  EXPECT_FALSE(*stale);

  // An observation that changes nothing writes nothing.
  ASSERT_TRUE(observe(dan_));
  const Member seen = *member(dan_);
  clock_.Advance(std::chrono::seconds(3));
  auto again = observe(dan_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // The clock has moved three seconds since the first observation, so an equal UpdatedAt shows
  // that the repeated one did not write the row.
  EXPECT_EQ(member(dan_)->UpdatedAt, seen.UpdatedAt);

  // The refresh actions through progression: the owner and unknown fingerprints are refused.
  auto ownerIssue =
      refresh(ann_, "refresh_issue", inviteTransition("issue", inviteOf(3), clock_.Now()));
  EXPECT_EQ(errorText(ownerIssue), "channel #ops does not issue refresh invites to the owner");
  // The mutation is null, so the missing member has to be found before a mutation would be called.
  auto nobody = svc().applyProgressionTransition(kCtx, "ffff", "refresh_issue", nullptr, false,
                                                 stored().first, stored().second, nullptr);
  EXPECT_EQ(errorText(nobody), "channel #ops has no member ffff");
  auto blank = svc().applyProgressionTransition(kCtx, " ", "observe", nullptr, true, stored().first,
                                                stored().second, nullptr);
  EXPECT_EQ(errorText(blank), "channel member fingerprint is required");
}

// A removal, or an add with its commit, that fails at any statement leaves nothing behind.
TEST_F(ProgressionTest, FailedCommitLeavesNothingHalfDone) {
  // SQLite triggers that stop the work at different statements. RAISE(ABORT) undoes just the
  // statement that fired it, so earlier writes disappear only if the service rolls back its
  // transaction. They share the name "fail", so one DROP statement serves for each.
  const std::vector<std::pair<std::string, std::string>> triggers = {
      {"save",
       "CREATE TRIGGER fail BEFORE UPDATE ON channel_state BEGIN SELECT RAISE(ABORT, "
       "'save refused'); END"},
      {"second tombstone write",
       "CREATE TRIGGER fail BEFORE UPDATE ON channel_member_tombstones BEGIN SELECT "
       "RAISE(ABORT, 'tombstone refused'); END"},
      {"note",
       "CREATE TRIGGER fail BEFORE INSERT ON channel_messages BEGIN SELECT RAISE(ABORT, "
       "'note refused'); END"},
  };
  for (const auto& [name, trigger] : triggers) {
    SCOPED_TRACE(name);
    TearDown();
    SetUp();
    add(bob_);
    const auto [before, beforeMeta] = stored();
    const Member bob = *member(bob_);
    const std::vector<std::string> notesBefore = notes();
    // Installed after Bob's add, which itself saves the channel and writes a note and would be
    // stopped by two of the triggers.
    exec(trigger);
    auto r = svc().RemoveMember(kCtx, "ops", bob_.Fingerprint, ann_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errorText(r).find("refused") != std::string::npos) << errorText(r);
    // Must be gone before the retry below, which runs the same statements again.
    exec("DROP TRIGGER fail");
    const auto [after, afterMeta] = stored();
    EXPECT_EQ(stampOf(after), stampOf(before));
    EXPECT_EQ(after.KeyFingerprint, before.KeyFingerprint);
    EXPECT_EQ(afterMeta.KeySeed, beforeMeta.KeySeed);
    EXPECT_EQ(member(bob_), bob);
    EXPECT_FALSE(tombstone(bob_).has_value());
    EXPECT_EQ(notes(), notesBefore);
    // The retry goes through and the removed member is gone for good.
    const Channel removed = remove(bob_);
    // Exactly one higher than before the failure, so the failed attempt used up no key version.
    EXPECT_EQ(removed.KeyVersion, before.KeyVersion + 1);
    ASSERT_TRUE(tombstone(bob_).has_value());
    EXPECT_EQ(RemovedMemberState(removed, *tombstone(bob_)), "removed_current");
  }

  // An add whose commit fails leaves no member row.
  exec(triggers[0].second);
  auto r = svc().AddMember(kCtx, "ops", ann_, contactOf(dan_));
  EXPECT_EQ(errorText(r), "save channel state: save refused");
  exec("DROP TRIGGER fail");
  EXPECT_FALSE(member(dan_).has_value());
}

// The user's roster operations and the channel exchange's refresh records meet on one row, from
// two threads: the user's rename arrives while the refresh mutation runs on the row it read.
// The rename waits for the refresh's transaction (at most the 200 ms the mutation holds out for
// it) instead of being overwritten by it.
TEST_F(ProgressionTest, RenameDuringARefreshMutationSurvives) {
  add(bob_);
  // Guards the two flags through which the threads take turns: inMutation lets the rename start,
  // and renamed ends the mutation's wait early.
  std::mutex mu;
  std::condition_variable cv;
  bool inMutation = false;
  bool renamed = false;
  std::thread user([&] {
    {
      std::unique_lock lock(mu);
      // The predicate covers the case where the mutation signalled before this thread began to
      // wait.
      cv.wait(lock, [&] { return inMutation; });
    }
    records::Contact c = contactOf(bob_);
    c.Nickname = "Robert";
    auto r = svc().AddMember(kCtx, "ops", ann_, c);
    EXPECT_TRUE(r) << errorText(r);
    {
      std::lock_guard lock(mu);
      renamed = true;
    }
    cv.notify_all();
  });
  auto [c, m] = stored();
  const currentRefreshTransition t = inviteTransition("issue", inviteOf(9), clock_.Now());
  auto r = svc().applyProgressionTransition(
      kCtx, bob_.Fingerprint, "refresh_issue", nullptr, false, c, m, [&](Member& row) {
        {
          // The inner scope releases the mutex before it is locked again below; std::mutex must
          // not be locked twice by one thread.
          std::lock_guard lock(mu);
          inMutation = true;
        }
        cv.notify_all();
        std::unique_lock lock(mu);
        // The wait has to be bounded. If the rename is held up by the refresh's transaction, it
        // cannot finish until this mutation returns, and waiting without a limit would block both
        // threads.
        cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return renamed; });
        return applyCurrentRefreshTransition(row, c, t);
      });
  // Joined before the first ASSERT, because returning with a joinable std::thread ends the
  // program. It also makes sure the rename is finished before the row is read.
  user.join();
  ASSERT_TRUE(r) << errorText(r);
  const Member after = *member(bob_);
  // Both writes must be in the row: the nickname from the rename and the code from the refresh. A
  // lost update in either direction fails one of the two checks.
  EXPECT_EQ(after.Nickname, "Robert");
  EXPECT_EQ(after.RefreshIssuedShortCode, inviteOf(9).code);
}

// These verbs open the roster notes, as in "re-added channel member Bob". An observation has no
// verb and gives an empty string.
TEST(ProgressionAction, AuditVerbs) {
  EXPECT_EQ(progressionTransitionAction("add"), "added");
  EXPECT_EQ(progressionTransitionAction("readd"), "re-added");
  EXPECT_EQ(progressionTransitionAction("update"), "updated");
  EXPECT_EQ(progressionTransitionAction("remove"), "removed");
  EXPECT_EQ(progressionTransitionAction("observe"), "");
}

TEST_F(ProgressionTest, CommitRefusesAnUnknownKind) {
  auto [c, m] = stored();
  // The error must name the kind, although "x" is no member's fingerprint here either.
  auto r = svc().commitOwnerMembershipTransition(kCtx, c, m, "rekey", "x", false, nullptr, false);
  EXPECT_EQ(errorText(r), "owner membership transition kind \"rekey\" is invalid");
}

}  // namespace
}  // namespace norvex::channels
