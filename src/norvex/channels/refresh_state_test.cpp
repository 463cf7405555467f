/*
 * Drives the refresh state machine and its read functions over small hand-built channels and
 * members. The channel constants form one lineage, and the builder helpers bring a fresh member to
 * a wanted state by running real transitions against them. One table then applies a further
 * transition to each such member and checks the error or changed flag, the field groups that moved
 * and the reconcile state that follows. Other tests look at the written fields one by one, at the
 * clear functions, and at the read functions and predicates. The shared constants are never
 * changed; a case that needs a variant copies one first.
 */
#include "norvex/channels/refresh_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/encoding.h"
#include "norvex/channels/refresh_test_util.h"
#include "norvex/channels/roster_hash.h"

namespace norvex::channels {
namespace {

using testing::inviteTransition;
using testing::observation;

const std::string kB = "bbbb";  // a member that is not the transition's target
// Must stay above c2 and c2remove, which copy it while they are built: objects at namespace scope
// in one source file are initialised in order of declaration.
const std::string kT = "tttt";  // the target of c2's transition

// Small offsets keep the order of events readable. The builders observe at 5, issue at 10, queue
// at 20 and observe an issued member at 30, so a transition at 40 comes after all of them.
Time atSecond(int64_t s) { return Time::FromUnix(1767225600 + s); }

// A channel's life: bootstrap, add X, add T, add Y, each a new member generation at key 1.
Channel channelAt(int64_t memberVersion, std::string kind, std::string target, int64_t keyFrom,
                  int64_t memberFrom, char hash, int64_t keyVersion = 1) {
  // The caller has to pass a consistent stamp, since nothing is checked here. For an addition,
  // memberFrom is one below memberVersion, as in c2, which goes from 2 to 3.
  Channel c;
  c.ID = "c1";
  c.Name = "ops";
  c.KeyVersion = keyVersion;
  c.MemberVersion = memberVersion;
  // One repeated letter gives each generation its own full-length roster hash, so a record stamped
  // at c1 ("bbb...") cannot match c2 ("ccc...") by accident.
  c.MemberHash = std::string(64, hash);
  c.LastTransitionKind = std::move(kind);
  c.LastTransitionFingerprint = std::move(target);
  c.LastTransitionKeyFromVersion = keyFrom;
  c.LastTransitionMemberFromVersion = memberFrom;
  return c;
}
// The member generations chain as 1 to 2, 2 to 3 and 3 to 4. A record stamped at c1 is therefore
// stale but still on the lineage at c2, which starts from generation 2, and off the lineage at c3,
// which starts from 3. Many cases below rest on this one-step and two-step distance.
const Channel c1 = channelAt(2, "add_member", "xxxx", 0, 1, 'b');
const Channel c2 = channelAt(3, "add_member", kT, 0, 2, 'c');
const Channel c3 = channelAt(4, "add_member", "yyyy", 0, 3, 'd');
// c2 as if its last change had removed T while T's row is still there.
const Channel c2remove = channelAt(3, "remove_member", kT, 0, 2, 'c', 2);

// Two different invites, each a code with its hash. Builders use kInvite throughout, so kOther
// stands for an invite that does not match what a member was issued.
const testing::invite kInvite = testing::inviteOf(1);
const testing::invite kOther = testing::inviteOf(2);

// Leaves all refresh and seen fields at their defaults, so the four groups start out empty. The
// nickname repeats the fingerprint, so the name in an expected error text is the same whichever of
// the two fields it is taken from.
Member fresh(const std::string& fingerprint, std::string role = "member") {
  Member m;
  m.ChannelID = "c1";
  m.Fingerprint = fingerprint;
  m.Nickname = fingerprint;
  m.Role = std::move(role);
  return m;
}

// Runs transitions that must succeed, each against its own channel.
Member through(Member m,
               std::vector<std::pair<const Channel*, currentRefreshTransition>> transitions) {
  // The transitions run in the given order on the local copy, each building on the result of the
  // one before. The caller's member is not affected.
  for (const auto& [c, t] : transitions) {
    auto r = applyCurrentRefreshTransition(m, *c, t);
    // EXPECT is needed here because gtest's ASSERT macros can only be used in functions that
    // return void. The streamed text is evaluated only on failure, so error() is not read from a
    // successful result.
    EXPECT_TRUE(r) << "setting up " << t.Kind << ": " << r.error().Text();
  }
  return m;
}

// Holds an issued record and nothing else. Passing a channel older than the one under test is how
// the table makes stale and off-lineage records.
Member issuedAt(const Channel& c, const std::string& fp = kB) {
  return through(fresh(fp), {{&c, inviteTransition("issue", kInvite, atSecond(10))}});
}
// Has to start from issuedAt with the same channel and invite, because a queue is refused unless
// it matches a current issued record.
Member queuedAt(const Channel& c, const std::string& fp = kB) {
  return through(issuedAt(c, fp), {{&c, inviteTransition("queue", kInvite, atSecond(20))}});
}
Member genericAt(const Channel& c, const std::string& fp = kB) {
  return through(fresh(fp), {{&c, inviteTransition("generic_issue", kInvite, atSecond(10))}});
}
// Seen without having been issued an invite. Against the same channel this member counts as
// current with generic authority and a zero dispatch time.
Member seenAt(const Channel& c, const std::string& fp = kB) {
  return through(fresh(fp), {{&c, observation(c, atSecond(5))}});
}
// Current while still holding its issued record. Its authority therefore stays recipient bound and
// its dispatch time is the issue at 10, not the observation at 30.
Member currentAt(const Channel& c, const std::string& fp = kB) {
  return through(issuedAt(c, fp), {{&c, observation(c, atSecond(30))}});
}

// Which of the four groups differ between two records: I(ssued), Q(ueued), G(eneric), S(een).
std::string groupsChanged(const Member& a, const Member& b) {
  // The comparison is field by field so that a failure names the group that moved. A lifecycle
  // field added to Member must be added to its group here too, or the table will not notice when a
  // transition changes it.
  const bool issued =
      a.RefreshIssuedKeyVersion != b.RefreshIssuedKeyVersion ||
      a.RefreshIssuedMemberVersion != b.RefreshIssuedMemberVersion ||
      a.RefreshIssuedMemberHash != b.RefreshIssuedMemberHash ||
      a.RefreshIssuedShortCode != b.RefreshIssuedShortCode ||
      a.RefreshIssuedInviteHash != b.RefreshIssuedInviteHash ||
      a.RefreshIssuedTransitionKind != b.RefreshIssuedTransitionKind ||
      a.RefreshIssuedTransitionFingerprint != b.RefreshIssuedTransitionFingerprint ||
      a.RefreshIssuedTransitionKeyFromVersion != b.RefreshIssuedTransitionKeyFromVersion ||
      a.RefreshIssuedTransitionMemberFromVersion != b.RefreshIssuedTransitionMemberFromVersion ||
      a.RefreshInviteIssuedAt != b.RefreshInviteIssuedAt;
  const bool queued = a.RefreshQueuedShortCode != b.RefreshQueuedShortCode ||
                      a.RefreshQueuedInviteHash != b.RefreshQueuedInviteHash ||
                      a.RefreshDMQueuedAt != b.RefreshDMQueuedAt;
  // The generic record keeps its queue time inside the same group, so a generic issue and a
  // generic queue both show up as G, unlike the issued and queued pair.
  const bool generic =
      a.GenericRefreshKeyVersion != b.GenericRefreshKeyVersion ||
      a.GenericRefreshMemberVersion != b.GenericRefreshMemberVersion ||
      a.GenericRefreshMemberHash != b.GenericRefreshMemberHash ||
      a.GenericRefreshShortCode != b.GenericRefreshShortCode ||
      a.GenericRefreshInviteHash != b.GenericRefreshInviteHash ||
      a.GenericRefreshTransitionKind != b.GenericRefreshTransitionKind ||
      a.GenericRefreshTransitionFingerprint != b.GenericRefreshTransitionFingerprint ||
      a.GenericRefreshTransitionKeyFromVersion != b.GenericRefreshTransitionKeyFromVersion ||
      a.GenericRefreshTransitionMemberFromVersion != b.GenericRefreshTransitionMemberFromVersion ||
      a.GenericRefreshIssuedAt != b.GenericRefreshIssuedAt ||
      a.GenericRefreshDMQueuedAt != b.GenericRefreshDMQueuedAt;
  const bool seen =
      a.LastSeenKeyVersion != b.LastSeenKeyVersion ||
      a.LastSeenMemberVersion != b.LastSeenMemberVersion ||
      a.LastSeenMemberHash != b.LastSeenMemberHash ||
      a.LastSeenTransitionKind != b.LastSeenTransitionKind ||
      a.LastSeenTransitionFingerprint != b.LastSeenTransitionFingerprint ||
      a.LastSeenTransitionKeyFromVersion != b.LastSeenTransitionKeyFromVersion ||
      a.LastSeenTransitionMemberFromVersion != b.LastSeenTransitionMemberFromVersion ||
      a.LastSeenTransitionObserved != b.LastSeenTransitionObserved ||
      a.LastSeenKeyVersionAt != b.LastSeenKeyVersionAt ||
      a.LastSeenMemberVersionAt != b.LastSeenMemberVersionAt;
  std::string out = "----";
  if (issued) out[0] = 'I';
  if (queued) out[1] = 'Q';
  if (generic) out[2] = 'G';
  if (seen) out[3] = 'S';
  return out;
}

// One row of the state machine table. The channel is the one the transition runs against, which
// may be newer than the channel the member was built on.
struct machineCase {
  std::string name;
  const Channel* channel;
  // A function rather than a value, so the member is built while the row runs and a failing setup
  // step is reported under that row's name.
  std::function<Member()> member;
  currentRefreshTransition transition;
  // When this is set, the three fields after it are not looked at, because a refused transition
  // may leave the member half changed.
  std::string wantError;  // a prefix; empty for success
  bool wantChanged = false;
  std::string wantGroups = {};  // on success
  std::string wantReconcile = {};
};

// Kinds × member states: the error or the changed flag, the groups that moved and the
// reconcile state that results.
TEST(RefreshStateMachine, KindsByMemberStates) {
  currentRefreshTransition badCode = inviteTransition("issue", kInvite, atSecond(40));
  badCode.ShortCode = "nor-AAAA-aaaa-aaaa-aaaa";
  // One extra character on the hash is enough for a generic issue to be refused.
  currentRefreshTransition badGeneric = inviteTransition("generic_issue", kInvite, atSecond(40));
  badGeneric.InviteHash = kInvite.hash + "A";
  // The member was issued the same code in its original case. The row expects a refusal, so case
  // is not folded when a queued invite is matched with the issued one.
  currentRefreshTransition upperCode = inviteTransition("queue", kInvite, atSecond(40));
  for (char& ch : upperCode.ShortCode) ch = static_cast<char>(std::toupper(ch));
  currentRefreshTransition mismatched = inviteTransition("queue", kInvite, atSecond(40));
  mismatched.ShortCode = kOther.code;  // canonical, but not derived from the hash
  // With both generations at zero the observation has nothing to record. It succeeds, reports no
  // change and leaves the member as it was.
  currentRefreshTransition none = observation(c2, atSecond(40));
  none.KeyVersion = 0;
  none.MemberVersion = 0;
  // Only the key generation is recorded. The member's roster generation remains unseen, so a
  // member with a stale invite still ends in "needs_issue".
  currentRefreshTransition keyOnly = observation(c2, atSecond(40));
  keyOnly.MemberVersion = 0;
  currentRefreshTransition wrongKey = observation(c2, atSecond(40));
  wrongKey.KeyVersion = 5;
  // Generation 2 is older than c2's 3 and still on its lineage, yet it is refused: an observation
  // has to name exactly the channel's present generation.
  currentRefreshTransition wrongMember = observation(c2, atSecond(40));
  wrongMember.MemberVersion = 2;
  currentRefreshTransition noHash = observation(c2, atSecond(40));
  noHash.MemberHash = "";
  // All four transition fields are emptied together, to stand for an observation without a
  // transition, not one with a damaged transition. c2 has a transition, so this is refused.
  currentRefreshTransition noTransition = observation(c2, atSecond(40));
  noTransition.TransitionKind = "";
  noTransition.TransitionFingerprint = "";
  noTransition.TransitionKeyFromVersion = 0;
  noTransition.TransitionMemberFromVersion = 0;
  // The generations and hash still match c2. Only the target differs, which shows that the
  // transition is compared in its own right.
  currentRefreshTransition otherTarget = observation(c2, atSecond(40));
  otherTarget.TransitionFingerprint = "zzzz";
  currentRefreshTransition invalidTransition = observation(c2, atSecond(40));
  invalidTransition.TransitionMemberFromVersion = 3;  // not below the member generation
  currentRefreshTransition bogus = inviteTransition("bogus", kInvite, atSecond(40));

  // The lineage errors end in a colon because more detail follows. The rows fix only the part
  // before it.
  const std::string offIssued =
      "member refresh-issued state is off current signed transition "
      "lineage for bbbb: ";
  const std::string offSeen =
      "member seen state is off current signed transition lineage for "
      "bbbb: ";
  // The same text is expected whether the issued record is absent, stale, or current but for a
  // different code or hash.
  const std::string notBacked =
      "refresh invite DM is not backed by current issued refresh "
      "state for bbbb";
  const std::string notBackedGeneric =
      "generic refresh invite DM is not backed by current "
      "issued generic refresh state for bbbb";

  // A member built at c1 is one step behind c2 and two behind c3. Issue and generic issue recover
  // from both, replacing or clearing what is off the lineage, while queue, generic queue and
  // observe refuse at c3. The last flag of an observation matters for a stale invite: with the
  // transition observed the member becomes current and the old issued and queued records go;
  // without it the observation is refused. For the target an unobserved one is accepted, but the
  // state stays "target_needs_issue".
  const std::vector<machineCase> cases = {
      // issue
      {"issue fresh", &c2, [] { return fresh(kB); },
       inviteTransition("issue", kInvite, atSecond(40)), "", true, "I---", "issued"},
      {"issue again restamps", &c2, [] { return issuedAt(c2); },
       inviteTransition("issue", kInvite, atSecond(40)), "", true, "I---", "issued"},
      {"issue current", &c2, [] { return currentAt(c2); },
       inviteTransition("issue", kOther, atSecond(40)), "", true, "I---", "current"},
      {"issue stale queued", &c2, [] { return queuedAt(c1); },
       inviteTransition("issue", kInvite, atSecond(40)), "", true, "IQ--", "issued"},
      {"issue clears generic", &c2, [] { return genericAt(c2); },
       inviteTransition("issue", kInvite, atSecond(40)), "", true, "I-G-", "issued"},
      {"issue off-lineage issued", &c3, [] { return queuedAt(c1); },
       inviteTransition("issue", kInvite, atSecond(40)), "", true, "IQ--", "issued"},
      {"issue off-lineage seen", &c3, [] { return seenAt(c1); },
       inviteTransition("issue", kInvite, atSecond(40)), "", true, "I--S", "issued"},
      {"issue target", &c2, [] { return fresh(kT); },
       inviteTransition("issue", kInvite, atSecond(40)), "", true, "I---", "target_issued"},
      {"issue remove target", &c2remove, [] { return fresh(kT); },
       inviteTransition("issue", kInvite, atSecond(40)), "", true, "I---",
       "target_conflict_active"},
      {"issue owner", &c2, [] { return fresh("oooo", "owner"); },
       inviteTransition("issue", kInvite, atSecond(40)), "", true, "I---", "owner"},
      {"issue not canonical", &c2, [] { return fresh(kB); }, badCode,
       "refresh invite is not canonical"},
      // queue
      {"queue fresh", &c2, [] { return fresh(kB); },
       inviteTransition("queue", kInvite, atSecond(40)), notBacked},
      {"queue issued", &c2, [] { return issuedAt(c2); },
       inviteTransition("queue", kInvite, atSecond(40)), "", true, "-Q--", "queued"},
      {"queue stale issued", &c2, [] { return issuedAt(c1); },
       inviteTransition("queue", kInvite, atSecond(40)), notBacked},
      {"queue other invite", &c2, [] { return issuedAt(c2); },
       inviteTransition("queue", kOther, atSecond(40)), notBacked},
      {"queue other case", &c2, [] { return issuedAt(c2); }, upperCode, notBacked},
      {"queue underived code", &c2, [] { return issuedAt(c2); }, mismatched, notBacked},
      {"queue off-lineage issued", &c3, [] { return issuedAt(c1); },
       inviteTransition("queue", kInvite, atSecond(40)), offIssued},
      {"queue off-lineage seen", &c3, [] { return seenAt(c1); },
       inviteTransition("queue", kInvite, atSecond(40)), offSeen},
      {"queue current target refused", &c2, [] { return currentAt(c2, kT); },
       inviteTransition("queue", kInvite, atSecond(40), true),
       "channel #ops member tttt is already current"},
      {"queue current target without the flag", &c2, [] { return currentAt(c2, kT); },
       inviteTransition("queue", kInvite, atSecond(40)), "", true, "-Q--", "target_current"},
      {"queue stale member with the flag", &c2, [] { return issuedAt(c2); },
       inviteTransition("queue", kInvite, atSecond(40), true), "", true, "-Q--", "queued"},
      // generic_issue
      {"generic issue fresh", &c2, [] { return fresh(kB); },
       inviteTransition("generic_issue", kInvite, atSecond(40)), "", true, "--G-",
       "generic_issued"},
      {"generic issue clears issued and queued", &c2, [] { return queuedAt(c2); },
       inviteTransition("generic_issue", kInvite, atSecond(40)), "", true, "IQG-",
       "generic_issued"},
      {"generic issue off-lineage issued", &c3, [] { return issuedAt(c1); },
       inviteTransition("generic_issue", kInvite, atSecond(40)), "", true, "I-G-",
       "generic_issued"},
      {"generic issue off-lineage seen", &c3, [] { return seenAt(c1); },
       inviteTransition("generic_issue", kInvite, atSecond(40)), "", true, "--GS",
       "generic_issued"},
      {"generic issue target", &c2, [] { return fresh(kT); },
       inviteTransition("generic_issue", kInvite, atSecond(40)), "", true, "--G-",
       "target_generic_issued"},
      {"generic issue not canonical", &c2, [] { return fresh(kB); }, badGeneric,
       "generic refresh invite is not canonical"},
      // generic_queue
      {"generic queue", &c2, [] { return genericAt(c2); },
       inviteTransition("generic_queue", kInvite, atSecond(40)), "", true, "--G-",
       "generic_queued"},
      {"generic queue fresh", &c2, [] { return fresh(kB); },
       inviteTransition("generic_queue", kInvite, atSecond(40)), notBackedGeneric},
      {"generic queue stale", &c2, [] { return genericAt(c1); },
       inviteTransition("generic_queue", kInvite, atSecond(40)), notBackedGeneric},
      {"generic queue other invite", &c2, [] { return genericAt(c2); },
       inviteTransition("generic_queue", kOther, atSecond(40)), notBackedGeneric},
      {"generic queue off-lineage seen", &c3, [] { return seenAt(c1); },
       inviteTransition("generic_queue", kInvite, atSecond(40)), offSeen},
      {"generic queue current target refused", &c2,
       [] {
         // The member became current after a generic issue with this same invite. The expected
         // error is therefore the one for a member already current, not the one for an unbacked
         // invite.
         return through(genericAt(c2, kT), {{&c2, observation(c2, atSecond(30))}});
       },
       inviteTransition("generic_queue", kInvite, atSecond(40), true),
       "channel #ops member tttt is already current"},
      // observe
      {"observe fresh", &c2, [] { return fresh(kB); }, observation(c2, atSecond(40)), "", true,
       "---S", "current"},
      {"observe issued", &c2, [] { return issuedAt(c2); }, observation(c2, atSecond(40)), "", true,
       "---S", "current"},
      {"observe queued", &c2, [] { return queuedAt(c2); }, observation(c2, atSecond(40)), "", true,
       "-Q-S", "current"},
      {"observe generic queued", &c2,
       [] {
         // Gives the generic record a queue time as well. The expected "---S" shows that an
         // observation of the same generation leaves the whole record alone.
         return through(genericAt(c2),
                        {{&c2, inviteTransition("generic_queue", kInvite, atSecond(20))}});
       },
       observation(c2, atSecond(40)), "", true, "---S", "current"},
      {"observe stale issued, observed", &c2, [] { return queuedAt(c1); },
       observation(c2, atSecond(40)), "", true, "IQ-S", "current"},
      {"observe stale issued, not observed", &c2, [] { return queuedAt(c1); },
       observation(c2, atSecond(40), false),
       "member seen state is not backed by current issued refresh state for bbbb"},
      {"observe current again", &c2, [] { return currentAt(c2); }, observation(c2, atSecond(50)),
       "", false, "----", "current"},
      {"observe nothing", &c2, [] { return issuedAt(c2); }, none, "", false, "----", "issued"},
      {"observe key only", &c2, [] { return issuedAt(c1); }, keyOnly, "", true, "---S",
       "needs_issue"},
      {"observe wrong key", &c2, [] { return fresh(kB); }, wrongKey,
       "member seen state generation 5 does not match current channel generation 1"},
      {"observe wrong member", &c2, [] { return fresh(kB); }, wrongMember,
       "member seen state generation 2 does not match current channel generation 3"},
      {"observe without hash", &c2, [] { return fresh(kB); }, noHash,
       "member seen state hash does not match current channel roster generation 3"},
      {"observe without transition", &c2, [] { return fresh(kB); }, noTransition,
       "member seen state transition metadata is required for transition-aware channel #ops"},
      {"observe other transition", &c2, [] { return fresh(kB); }, otherTarget,
       "member seen state transition metadata conflicts with current accepted transition"},
      {"observe invalid transition", &c2, [] { return fresh(kB); }, invalidTransition,
       "member seen state transition metadata is invalid: "},
      {"observe off-lineage issued", &c3, [] { return issuedAt(c1); },
       observation(c3, atSecond(40)), offIssued},
      {"observe target", &c2, [] { return fresh(kT); }, observation(c2, atSecond(40)), "", true,
       "---S", "target_current"},
      {"observe target, not observed", &c2, [] { return fresh(kT); },
       observation(c2, atSecond(40), false), "", true, "---S", "target_needs_issue"},
      {"observe owner", &c2, [] { return fresh("oooo", "owner"); }, observation(c2, atSecond(40)),
       "", true, "---S", "owner"},
      {"unsupported kind", &c2, [] { return fresh(kB); }, bogus,
       "unsupported refresh transition \"bogus\""},
  };
  for (const machineCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Kept unchanged as the baseline for groupsChanged, since the transition edits its member in
    // place.
    const Member before = tc.member();
    Member after = before;
    auto r = applyCurrentRefreshTransition(after, *tc.channel, tc.transition);
    if (!tc.wantError.empty()) {
      // Stops the whole test, not just this row, because error() must not be read from a
      // successful result.
      ASSERT_FALSE(r);
      // Cutting the actual text to the expected length makes this a prefix check. A shorter actual
      // text is compared whole and simply fails to match.
      EXPECT_EQ(r.error().Text().substr(0, tc.wantError.size()), tc.wantError) << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, tc.wantChanged);
    EXPECT_EQ(groupsChanged(before, after), tc.wantGroups);
    // The facts are read against the row's channel, not the one the member was built on. That is
    // how a c1 record counts as stale.
    EXPECT_EQ(buildMemberReconcileFacts(*tc.channel, after).reconcileState, tc.wantReconcile);
  }
}

// The records an issue and a generic issue write: the channel's stamp, the trimmed invite, the
// time; a generic issue leaves its queue time zero.
TEST(RefreshStateMachine, IssueWritesTheChannelStamp) {
  // Starts from records stamped at generation 2, so the issue at c2 has old issued and queued data
  // to replace.
  Member m = queuedAt(c1);
  // Written by hand because a generic queue would be refused without a generic record behind it.
  // The issue has to clear even this lone time.
  m.GenericRefreshDMQueuedAt = atSecond(1);
  ASSERT_TRUE(
      applyCurrentRefreshTransition(m, c2, inviteTransition("issue", kInvite, atSecond(40))));
  EXPECT_EQ(m.RefreshIssuedKeyVersion, 1);
  // This is c2's generation; the c1 record held 2 here. The expected kind, target and
  // from-versions below are likewise c2's own.
  EXPECT_EQ(m.RefreshIssuedMemberVersion, 3);
  EXPECT_EQ(m.RefreshIssuedMemberHash, c2.MemberHash);
  EXPECT_EQ(m.RefreshIssuedShortCode, kInvite.code);
  EXPECT_EQ(m.RefreshIssuedInviteHash, kInvite.hash);
  EXPECT_EQ(m.RefreshIssuedTransitionKind, "add_member");
  EXPECT_EQ(m.RefreshIssuedTransitionFingerprint, kT);
  EXPECT_EQ(m.RefreshIssuedTransitionKeyFromVersion, 0);
  EXPECT_EQ(m.RefreshIssuedTransitionMemberFromVersion, 2);
  EXPECT_EQ(m.RefreshInviteIssuedAt, atSecond(40));
  // The queued record described the invite issued at c1, so it must not survive as if the new
  // invite had already been sent.
  EXPECT_TRUE(m.RefreshQueuedShortCode.empty());
  EXPECT_TRUE(m.RefreshDMQueuedAt.IsZero());
  EXPECT_TRUE(m.GenericRefreshDMQueuedAt.IsZero());
  EXPECT_TRUE(memberHasCurrentIssuedRefreshRecord(c2, m));

  // Runs on the same member, so it also shows that a generic issue removes the issued record just
  // written: its generation falls back to 0 and its time to zero.
  ASSERT_TRUE(applyCurrentRefreshTransition(
      m, c2, inviteTransition("generic_issue", kOther, atSecond(50))));
  EXPECT_EQ(m.GenericRefreshMemberVersion, 3);
  EXPECT_EQ(m.GenericRefreshShortCode, kOther.code);
  EXPECT_EQ(m.GenericRefreshIssuedAt, atSecond(50));
  EXPECT_TRUE(m.GenericRefreshDMQueuedAt.IsZero());
  EXPECT_EQ(m.RefreshIssuedMemberVersion, 0);
  EXPECT_TRUE(m.RefreshInviteIssuedAt.IsZero());
  EXPECT_TRUE(memberHasCurrentGenericRefreshRecord(c2, m));
}

// The seen generations: raised with their times, a missing hash filled in once.
TEST(RefreshStateMachine, ObservationRaisesSeenState) {
  // Three observations follow one another: first without a hash, then with one, then the second
  // again at a later time.
  Member m = fresh(kB);
  currentRefreshTransition first = observation(c2, atSecond(40));
  first.MemberHash = "";
  first.TransitionKind = "";  // fields a channel without a transition would not need
  // Stays at member generation 3 but has no roster hash and no transition. That is why the
  // observation may leave both out here, while the same gaps are refused against c2. The key
  // from-version needs no reset, as c2 already has 0 there.
  Channel plain = c2;
  plain.MemberHash = "";
  plain.LastTransitionKind = "";
  plain.LastTransitionFingerprint = "";
  plain.LastTransitionMemberFromVersion = 0;
  first.TransitionFingerprint = "";
  first.TransitionMemberFromVersion = 0;
  auto r = applyCurrentRefreshTransition(m, plain, first);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(m.LastSeenKeyVersion, 1);
  EXPECT_EQ(m.LastSeenMemberVersion, 3);
  EXPECT_EQ(m.LastSeenMemberVersionAt, atSecond(40));
  EXPECT_TRUE(m.LastSeenMemberHash.empty());

  // The same generations with a hash fill the empty hash and restamp the member time.
  Member hashed = m;
  currentRefreshTransition second = observation(c2, atSecond(50));
  // Only the hash comes back. There is still no transition, so the second observation has its
  // transition fields emptied as well.
  Channel withHash = plain;
  withHash.MemberHash = c2.MemberHash;
  second.TransitionKind = "";
  second.TransitionFingerprint = "";
  second.TransitionMemberFromVersion = 0;
  r = applyCurrentRefreshTransition(hashed, withHash, second);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(hashed.LastSeenMemberHash, c2.MemberHash);
  EXPECT_EQ(hashed.LastSeenMemberVersionAt, atSecond(50));
  // The key generation did not move, so its time stays at 40, while filling in the hash moves the
  // member time to 50.
  EXPECT_EQ(hashed.LastSeenKeyVersionAt, atSecond(40));
  // Once recorded, the same observation changes nothing.
  Member again = hashed;
  // A later time alone is not a change. The whole record must stay equal, so neither seen time may
  // move to 60.
  second.At = atSecond(60);
  r = applyCurrentRefreshTransition(again, withHash, second);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(again, hashed);
}

TEST(RefreshStateMachine, ClearFunctionsReportWhetherAnythingWasSet) {
  Member m = fresh(kB);
  EXPECT_FALSE(clearIssuedRefreshState(m));
  EXPECT_FALSE(clearGenericRefreshState(m));
  // A time with no invite beside it already counts as something set.
  m.RefreshInviteIssuedAt = atSecond(1);
  EXPECT_TRUE(clearIssuedRefreshState(m));
  // Comparing with a fresh member shows that the clear emptied the field and touched nothing else.
  EXPECT_EQ(m, fresh(kB));
  m.GenericRefreshDMQueuedAt = atSecond(1);
  EXPECT_TRUE(clearGenericRefreshState(m));
  EXPECT_EQ(m, fresh(kB));
  // The generic issue has already dropped the issued and queued records, so this member holds only
  // a generic one. The first clear reports true and the second false.
  m = through(queuedAt(c2), {{&c2, inviteTransition("generic_issue", kOther, atSecond(30))}});
  Member issuedOnly = queuedAt(c2);
  EXPECT_TRUE(clearGenericRefreshState(m));
  EXPECT_FALSE(clearGenericRefreshState(m));
  EXPECT_TRUE(clearIssuedRefreshState(issuedOnly));
  EXPECT_TRUE(issuedOnly.RefreshIssuedShortCode.empty());
  EXPECT_FALSE(issuedOnly.RefreshQueuedShortCode.empty());  // the queued record is not its
}

// One row for the read functions. An empty refresh or authority and a zero dispatch are expected
// answers, not unchecked fields.
struct readCase {
  std::string name;
  const Channel* channel;
  std::function<Member()> member;
  std::string refresh, authority;
  Time dispatch;
};

// The three read functions over the same member states.
TEST(RefreshStateReads, RefreshStateDispatchAndAuthority) {
  // With both generations at 0 there is nothing a member could be behind, so even a fresh one
  // reads as "current", though without authority or dispatch time.
  Channel plain = channelAt(0, "", "", 0, 0, 'a', 0);
  // Emptied by hand because channelAt always fills in 64 characters.
  plain.MemberHash = "";
  // The dispatch time follows the latest step of the authoritative invite: 10 once issued, 20 once
  // queued. The target reads as plain "issued" here, since the "target_" prefix belongs to the
  // reconcile states.
  const std::vector<readCase> cases = {
      {"owner", &c2, [] { return fresh("oooo", "owner"); }, "", "", Time()},
      {"remove target", &c2remove, [] { return fresh(kT); }, "", "", Time()},
      {"no generations", &plain, [] { return fresh(kB); }, "current", "", Time()},
      {"needs issue", &c2, [] { return issuedAt(c1); }, "needs_issue", "", Time()},
      {"issued", &c2, [] { return issuedAt(c2); }, "issued", "recipient_bound", atSecond(10)},
      {"queued", &c2, [] { return queuedAt(c2); }, "queued", "recipient_bound", atSecond(20)},
      {"generic issued", &c2, [] { return genericAt(c2); }, "generic_issued", "generic",
       atSecond(10)},
      {"generic queued", &c2,
       [] {
         // Queued at 25, after the generic issue at 10, so the expected dispatch time tells the
         // two apart.
         return through(genericAt(c2),
                        {{&c2, inviteTransition("generic_queue", kInvite, atSecond(25))}});
       },
       "generic_queued", "generic", atSecond(25)},
      {"current by issue", &c2, [] { return currentAt(c2); }, "current", "recipient_bound",
       atSecond(10)},
      {"current by observed transition", &c2, [] { return seenAt(c2); }, "current", "generic",
       Time()},
      {"target issued", &c2, [] { return issuedAt(c2, kT); }, "issued", "recipient_bound",
       atSecond(10)},
  };
  for (const readCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Member m = tc.member();
    EXPECT_EQ(MemberRefreshState(*tc.channel, m), tc.refresh);
    EXPECT_EQ(MemberRefreshAuthorityMode(*tc.channel, m), tc.authority);
    EXPECT_EQ(MemberRefreshDispatchAt(*tc.channel, m), tc.dispatch);
  }
}

TEST(RefreshStateReads, PresenceAndRemovedStates) {
  EXPECT_EQ(MemberPresenceState(c2, fresh("oooo", "owner")), "owner");
  // The spaces and capitals show that the fingerprint is trimmed and compared without regard to
  // case.
  EXPECT_EQ(MemberPresenceState(c2, fresh(" TTTT ")), "target_active");
  EXPECT_EQ(MemberPresenceState(c2remove, fresh(kT)), "target_conflict_active");
  EXPECT_EQ(MemberPresenceState(c2, fresh(kB)), "active");
  Channel update = c2;
  update.LastTransitionKind = " update_member ";
  EXPECT_EQ(MemberPresenceState(update, fresh(kT)), "target_active");
  Channel rekey = c2;
  // The transition still carries T's fingerprint, but a rekey does not make the member it names a
  // target.
  rekey.LastTransitionKind = "rekey";
  EXPECT_EQ(MemberPresenceState(rekey, fresh(kT)), "active");

  // A removal that produced c2 (removing T at member generation 3): current at c2 and after one
  // more addition, stale after two.
  RemovedMember removed;
  removed.Fingerprint = kT;
  removed.Role = "member";
  removed.RemovedKeyVersion = 1;
  removed.RemovedMemberVersion = 3;
  removed.RemovedMemberHash = c2.MemberHash;
  // The transition fields repeat c2's own, so that the removal carries exactly the stamp of c2.
  removed.RemovedTransitionKind = "add_member";
  removed.RemovedTransitionFingerprint = kT;
  removed.RemovedTransitionMemberFromVersion = 2;
  EXPECT_EQ(RemovedMemberState(c2, removed), "removed_current");
  // c3 goes from generation 3 to 4, so a removal at 3 is its direct predecessor and still counts.
  // c4 goes from 4 to 5, which leaves 3 too far back.
  EXPECT_EQ(RemovedMemberState(c3, removed), "removed_current");
  const Channel c4 = channelAt(5, "add_member", "zzzz", 0, 4, 'e');
  EXPECT_EQ(RemovedMemberState(c4, removed), "removed_stale");
  // The stamp still matches c2, so the empty answer comes from the role alone.
  removed.Role = "owner";
  EXPECT_EQ(RemovedMemberState(c2, removed), "");
}

// The predicates that make a record current, condition by condition.
TEST(RefreshStatePredicates, EachConditionCounts) {
  // The intact record from which the copies below are made, each spoiling a single field.
  const Member issued = queuedAt(c2);
  EXPECT_TRUE(memberHasCurrentIssuedRefresh(c2, issued));
  EXPECT_TRUE(memberHasCurrentQueuedRefreshRecord(c2, issued));
  // The leading space shows that the hash is trimmed before it is compared.
  EXPECT_TRUE(memberHasCurrentIssuedRefreshInstance(kInvite.code, " " + kInvite.hash, c2, issued));
  EXPECT_FALSE(memberHasCurrentIssuedRefreshInstance(kOther.code, kOther.hash, c2, issued));

  Member m = issued;
  // The issue was at 10, so a queue time of 5 cannot belong to it and the queued record does not
  // count.
  m.RefreshDMQueuedAt = atSecond(5);  // before the issue
  EXPECT_FALSE(memberHasCurrentQueuedRefreshRecord(c2, m));
  m = issued;
  // The generation still matches. A different roster hash at the same generation is enough to make
  // the invite not current.
  m.RefreshIssuedMemberHash = std::string(64, 'f');
  EXPECT_FALSE(memberHasCurrentIssuedRefresh(c2, m));
  Channel noHash = c2;
  noHash.MemberHash = "";
  EXPECT_TRUE(memberHasCurrentIssuedRefresh(noHash, m));  // an empty channel hash admits any
  m = issued;
  m.RefreshIssuedShortCode = kOther.code;  // canonical but not the hash's
  // The plain check does not tie the code to the hash; the record check on the next line does,
  // which is why the two disagree here.
  EXPECT_TRUE(memberHasCurrentIssuedRefresh(c2, m));
  EXPECT_FALSE(memberHasCurrentIssuedRefreshRecord(c2, m));

  EXPECT_FALSE(memberHasAnyRefreshAuthorityState(fresh(kB)));
  EXPECT_FALSE(memberHasAnyRefreshAuthorityState(seenAt(c2)));
  m = fresh(kB);
  // Trimming leaves "x", which is no usable hash but still counts: this predicate asks whether
  // something is recorded, not whether it is valid.
  m.RefreshQueuedInviteHash = " x ";
  EXPECT_TRUE(memberHasAnyRefreshAuthorityState(m));
  m = fresh(kB);
  // One from-version with no invite beside it is enough to count.
  m.GenericRefreshTransitionMemberFromVersion = 1;
  EXPECT_TRUE(memberHasAnyRefreshAuthorityState(m));
  m = fresh(kB);
  // Only spaces, so after trimming the field is as good as empty.
  m.RefreshIssuedShortCode = "   ";
  EXPECT_FALSE(memberHasAnyRefreshAuthorityState(m));

  EXPECT_TRUE(memberSeenCurrent(c2, seenAt(c2)));
  // Seen at generation 3 while c3 is at 4, so the member is one step behind and no longer current.
  EXPECT_FALSE(memberSeenCurrent(c3, seenAt(c2)));
  // Staleness alone does not break the lineage. Seen at 2, the member passes at c2, which starts
  // from 2, and fails at c3, which starts from 3.
  EXPECT_TRUE(validateMemberRefreshLineage(c2, seenAt(c1)));
  EXPECT_FALSE(validateMemberRefreshLineage(c3, seenAt(c1)));
  // A member with nothing recorded has nothing that could be off the lineage.
  EXPECT_TRUE(validateMemberRefreshLineage(c3, fresh(kB)));
}

}  // namespace
}  // namespace norvex::channels
