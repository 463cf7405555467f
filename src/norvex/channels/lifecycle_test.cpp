/*
 * Runs the channel operations against the store of the test fixture and checks both what they
 * return and what a later read finds. Most tests write their channels directly through the
 * fixture's helpers, and bend the metadata where a state is needed that one call would not
 * produce. The refusal tests take a snapshot first and compare it after each case, so an operation
 * that fails must leave the rows as they were. The last test runs two rekeys at once to show that
 * neither is lost.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/channels/channels_test_util.h"
#include "norvex/channels/members.h"
#include "norvex/channels/roster_hash.h"
#include "norvex/channels/service.h"
#include "norvex/channels/transition.h"
#include "norvex/invites/invites_test_util.h"

namespace norvex::channels {
namespace {

using invites::testing::MakeIdentity;

// Gives each test two identities and the helpers that write, alter and read back channel state.
// The helpers go through service(), except snapshot, which queries the tables directly so that it
// sees rows as they are stored.
class LifecycleTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The two need different fingerprints, since RekeyRefusals tells the owner from another
    // creator by them.
    ann_ = MakeIdentity("Ann", 0x11);
    bob_ = MakeIdentity("Bob", 0x22);
  }

  // A channel as its owner's Create leaves it, written directly so that these tests do not
  // depend on the roster.
  Channel stored(const std::string& name, const identity::LocalIdentity& owner,
                 const std::string& password = "", bool joined = true,
                 const std::string& role = "owner") {
    // Only the id, name, creation time and password hint are set on c. Role, joined state and
    // generations are set on the metadata and reach the returned channel through the lookup below.
    Channel c;
    c.ID = randomHex(16);
    c.Name = name;
    c.CreatedAt = Time::Now();
    channelMetadata m;
    m.Version = 1;
    m.CreatedBy = owner.Fingerprint;
    m.Role = role;
    m.Joined = joined;
    if (joined) m.JoinedAt = c.CreatedAt.FormatRFC3339Nano();
    // Tested without trimming, unlike in Create, so a password of blanks would make a protected
    // channel here.
    if (!password.empty()) {
      auto v = passwordVerifier(password);
      EXPECT_TRUE(v);
      m.PasswordProtected = true;
      m.PasswordSalt = v->first;
      m.PasswordVerifier = v->second;
      c.PasswordHint = "password required";
    }
    m.KeySeed = SecretString(randomBase64(32));
    m.KeyFingerprint = randomKeyFingerprint();
    m.KeyVersion = 1;
    m.MemberVersion = 1;
    // No member row is written here; the rekey test only checks that this hash comes through
    // unchanged.
    m.MemberHash = std::string(64, 'a');
    // The "from" versions are left alone, as in Create, so the first Rekey starts its lineage from
    // generation 1.
    m.LastTransitionKind = "bootstrap";
    EXPECT_TRUE(service().save(kCtx, c, m));
    // Reading the channel back gives the caller the fields as the service rebuilds them from the
    // metadata, such as the key fingerprint that the rekey test compares.
    auto got = service().lookupWithMetadata(kCtx, c.ID);
    EXPECT_TRUE(got) << errorText(got);
    return got ? got->first : c;
  }

  // Changes the stored metadata of a channel through fn.
  template <class F>
  void edit(const std::string& ref, F fn) {
    auto got = service().lookupWithMetadata(kCtx, ref);
    // A failed ASSERT leaves only this helper, not the test that called it; the failure is still
    // recorded.
    ASSERT_TRUE(got) << errorText(got);
    fn(got->first, got->second);
    ASSERT_TRUE(service().save(kCtx, got->first, got->second));
  }

  // Everything a failed operation must leave as it was.
  std::string snapshot() {
    // Joins channel state, messages and members into one text. It is meant only for comparison
    // with another snapshot of the same test, so a changed field, a new note or an added member
    // shows up as a difference.
    std::string out;
    auto rows = store_->Query(kCtx,
                              "SELECT channel_id || metadata_json FROM channel_state "
                              "UNION ALL SELECT id || kind || body_plaintext FROM channel_messages "
                              "UNION ALL SELECT channel_id || fingerprint FROM channel_members");
    EXPECT_TRUE(rows);
    while (rows && rows->Next().value_or(false)) {
      std::string s;
      EXPECT_TRUE(rows->Scan(s));
      out += s + "\n";
    }
    return out;
  }

  // Returns the texts of the system notes in the order History gives them. Each call also checks
  // that a note carries the label "system" and no message id, which sets it apart from a sent
  // message.
  std::vector<std::string> notes(const std::string& ref) {
    auto h = service().History(kCtx, ref);
    EXPECT_TRUE(h) << errorText(h);
    std::vector<std::string> out;
    if (!h) return out;
    for (const auto& m : h->second) {
      if (m.Kind == "system") {
        EXPECT_EQ(m.SenderLabel, "system");
        EXPECT_EQ(m.MessageID, "");
        out.push_back(m.BodyPlaintext);
      }
    }
    return out;
  }

  // On a failed lookup the failure is recorded and empty metadata returned, so the checks that
  // follow in the test still run.
  channelMetadata metadata(const std::string& ref) {
    auto got = service().lookupWithMetadata(kCtx, ref);
    EXPECT_TRUE(got) << errorText(got);
    return got ? got->second : channelMetadata{};
  }

  identity::LocalIdentity ann_;
  identity::LocalIdentity bob_;
};

// Requires the exact length as well as the digits, since a text that is too short would otherwise
// pass. Capitals A to F are refused.
bool isLowerHex(const std::string& s, size_t size) {
  return s.size() == size && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Follows one channel from Create through a fresh lookup, the member list, the notes and a first
// rekey, so that the returned and the stored form are compared field by field.
TEST_F(LifecycleTest, CreateMakesAnOwnedChannel) {
  auto created = service().Create(kCtx, "  #Dev ", "", ann_);
  ASSERT_TRUE(created) << created.error().Text();
  const Channel& c = *created;
  // randomHex(16) makes 16 bytes, which are 32 hex digits.
  EXPECT_TRUE(isLowerHex(c.ID, 32));
  // The given "  #Dev " loses its blanks and the hash sign and is put in lower case.
  EXPECT_EQ(c.Name, "dev");
  EXPECT_EQ(c.PasswordHint, "");
  EXPECT_FALSE(c.PasswordProtected);
  EXPECT_EQ(c.CreatedBy, ann_.Fingerprint);
  EXPECT_EQ(c.Role, "owner");
  EXPECT_TRUE(c.Joined);
  EXPECT_EQ(c.JoinedAt, c.CreatedAt);
  EXPECT_TRUE(isLowerHex(c.KeyFingerprint, 16));
  EXPECT_EQ(c.KeyVersion, 1);
  EXPECT_EQ(c.MemberVersion, 1);
  EXPECT_TRUE(isLowerHex(c.MemberHash, 64));
  EXPECT_EQ(c.LastTransitionKind, "bootstrap");
  EXPECT_EQ(c.LastTransitionFingerprint, "");
  // Zero means that no earlier generation exists; the rekey at the end of this test replaces it.
  EXPECT_EQ(c.LastTransitionKeyFromVersion, 0);
  EXPECT_EQ(c.LastTransitionMemberFromVersion, 0);

  // What is stored reads back the same, with its key material.
  auto back = service().lookupWithMetadata(kCtx, c.ID);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->first.CreatedAt, c.CreatedAt);
  EXPECT_EQ(back->first.MemberHash, c.MemberHash);
  const channelMetadata& m = back->second;
  EXPECT_EQ(m.Version, 1);
  // 32 bytes are 256 bits, and at 6 bits a character base64 without padding needs 43 characters.
  EXPECT_EQ(m.KeySeed.size(), 43u);
  EXPECT_EQ(m.PasswordSalt, "");
  EXPECT_EQ(m.JoinedAt, c.CreatedAt.FormatRFC3339Nano());
  // Computing the hash again from the store gives the same value only if Create took it after the
  // owner's row was written.
  auto hash = computeMemberHash(service(), kCtx, c.ID);
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, c.MemberHash);

  auto members = ListMembers(service(), kCtx, "dev");
  ASSERT_TRUE(members) << members.error().Text();
  ASSERT_EQ(members->second.size(), 1u);
  const Member& owner = members->second[0];
  EXPECT_EQ(owner.Fingerprint, ann_.Fingerprint);
  EXPECT_EQ(owner.Nickname, "Ann");
  EXPECT_EQ(owner.Role, "owner");
  EXPECT_EQ(owner.IdentityPublicKey, ann_.IdentityPublicKey);
  EXPECT_EQ(owner.DevicePublicKey, ann_.Device.PublicKey);
  EXPECT_EQ(owner.CreatedAt, c.CreatedAt);
  EXPECT_EQ(notes("dev"), std::vector<std::string>{"created channel #dev"});

  // A rekey starts the key lineage from the bootstrap generation.
  auto rekeyed = service().Rekey(kCtx, "dev", ann_);
  ASSERT_TRUE(rekeyed) << rekeyed.error().Text();
  EXPECT_EQ(rekeyed->KeyVersion, 2);
  // The rekey moves the key from 1 to 2 and leaves the members at 1, with both "from" versions at
  // 1. The rules for transitions must accept that state as it stands.
  auto valid = ValidateTransitionForState(
      rekeyed->LastTransitionKind, rekeyed->LastTransitionFingerprint,
      rekeyed->LastTransitionKeyFromVersion, rekeyed->LastTransitionMemberFromVersion,
      rekeyed->KeyVersion, rekeyed->MemberVersion);
  EXPECT_TRUE(valid) << valid.error().Text();
}

// Every time an operation writes is the service clock's.
TEST_F(LifecycleTest, OperationsRunOnTheServiceClock) {
  // The half second is there to show that a time keeps its fraction on its way through the store
  // and back.
  ManualClock clock(Time::FromUnix(1767225600, 500'000'000));
  // This Service is built on the fixture's store but with the manual clock, so that the test
  // decides what time each operation sees.
  const Service svc(*store_, testing::storageKey(), clock);
  auto created = svc.Create(kCtx, "dev", "", ann_);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->CreatedAt, clock.Now());
  EXPECT_EQ(created->JoinedAt, clock.Now());
  auto members = ListMembers(svc, kCtx, "dev");
  ASSERT_TRUE(members) << members.error().Text();
  ASSERT_EQ(members->second.size(), 1u);
  EXPECT_EQ(members->second[0].CreatedAt, clock.Now());
  EXPECT_EQ(members->second[0].UpdatedAt, clock.Now());

  // Without the step forward, the message and the tombstone would have the same time as the
  // channel, and a time copied from it would go unnoticed.
  clock.Advance(std::chrono::minutes(5));
  auto sent = svc.SendMessage(kCtx, "dev", "hello", ann_);
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(sent->first.CreatedAt, clock.Now());
  // RemovedAt is left unset on purpose, so the value read back must have come from the clock
  // during the upsert.
  memberTombstone gone;
  gone.ChannelID = created->ID;
  gone.Fingerprint = bob_.Fingerprint;
  ASSERT_TRUE(upsertMemberTombstone(svc, kCtx, gone));
  auto tomb = lookupMemberTombstone(svc, kCtx, created->ID, bob_.Fingerprint);
  ASSERT_TRUE(tomb && tomb->has_value()) << errorText(tomb);
  EXPECT_EQ((*tomb)->RemovedAt, clock.Now());

  auto history = svc.History(kCtx, "dev");
  ASSERT_TRUE(history) << history.error().Text();
  // The two entries are the note from Create and the message, oldest first.
  ASSERT_EQ(history->second.size(), 2u);
  EXPECT_EQ(history->second[0].CreatedAt, Time::FromUnix(1767225600, 500'000'000));
  EXPECT_EQ(history->second[1].CreatedAt, clock.Now());
}

TEST_F(LifecycleTest, CreateWithPassword) {
  // A password of blanks counts as none, so the channel is open and has no hint.
  auto blank = service().Create(kCtx, "open", " \t ", ann_);
  ASSERT_TRUE(blank) << blank.error().Text();
  EXPECT_FALSE(blank->PasswordProtected);
  EXPECT_EQ(blank->PasswordHint, "");

  auto locked = service().Create(kCtx, "locked", " pw ", ann_);
  ASSERT_TRUE(locked) << locked.error().Text();
  EXPECT_TRUE(locked->PasswordProtected);
  EXPECT_EQ(locked->PasswordHint, "password required");
  const channelMetadata m = metadata("locked");
  // Without padding, 22 and 43 are the base64 lengths of 16 and 32 bytes.
  EXPECT_EQ(m.PasswordSalt.size(), 22u);
  EXPECT_EQ(m.PasswordVerifier.size(), 43u);
  // The password counts exactly as given, blanks included.
  EXPECT_EQ(errorText(service().Join(kCtx, "locked", "pw", bob_)),
            "invalid password for channel #locked");
  // Create left the channel joined, so this call passes the password test and then returns without
  // writing. It shows that the password is accepted, not that a join takes place.
  EXPECT_TRUE(service().Join(kCtx, "locked", " pw ", bob_));
}

TEST_F(LifecycleTest, CreateRefusalsLeaveTheStoreUnchanged) {
  auto dev = service().Create(kCtx, "dev", "", ann_);
  ASSERT_TRUE(dev) << dev.error().Text();
  // Bob's keys under Ann's fingerprint pass the name checks and are refused only when the owner is
  // stored as a member, which is inside the transaction.
  identity::LocalIdentity forged = bob_;
  forged.Fingerprint = ann_.Fingerprint;
  // The id case works because 32 hex digits also make a valid channel name; Create must refuse it,
  // or one reference could mean two channels.
  struct Case {
    const char* name;
    std::string channel;
    const identity::LocalIdentity* local;
    std::string wantErr;
  } cases[] = {
      {"only a hash", "#", &ann_, "channel name cannot be empty"},
      {"inner blank", "a b", &ann_, "channel names may only contain letters, digits, -, and _"},
      {"name in capitals", " #DEV", &bob_, "channel #dev already exists"},
      {"name equal to a stored id", dev->ID, &bob_, "channel #dev already exists"},
      {"identity key not of the fingerprint", "ops", &forged,
       Sprintf("channel member %s identity public key does not match its fingerprint",
               ann_.Fingerprint)},
  };
  // Taken after "dev" exists, so the text compared is not empty.
  const std::string before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorText(service().Create(kCtx, c.channel, "", *c.local)), c.wantErr);
    // Compared inside the loop, so that a change is reported under the case that made it.
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(LifecycleTest, JoinAndPartAreIdempotent) {
  // The empty role lets the test see Join fill in "member", even though Ann is stored as the
  // creator.
  stored("dev", ann_, "", /*joined=*/false, /*role=*/"");
  auto joined = service().Join(kCtx, "#DEV", "", bob_);
  ASSERT_TRUE(joined) << joined.error().Text();
  EXPECT_TRUE(joined->Joined);
  EXPECT_EQ(joined->Role, "member");
  EXPECT_FALSE(joined->JoinedAt.IsZero());
  auto m = metadata("dev");
  EXPECT_TRUE(m.Joined);
  EXPECT_EQ(m.Role, "member");
  EXPECT_EQ(m.JoinedAt, joined->JoinedAt.FormatRFC3339Nano());

  // Taken after the first join. The second must add no note and keep JoinedAt, or the texts would
  // differ.
  const std::string before = snapshot();
  auto again = service().Join(kCtx, "dev", "", bob_);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->JoinedAt, joined->JoinedAt);
  EXPECT_EQ(snapshot(), before);

  auto parted = service().Part(kCtx, "dev", bob_);
  ASSERT_TRUE(parted) << parted.error().Text();
  EXPECT_FALSE(parted->Joined);
  EXPECT_TRUE(parted->JoinedAt.IsZero());
  // Once JoinedAt is cleared, the key is absent from the JSON altogether. "dev" is the only
  // channel stored at this point, so the query has a single row to give.
  EXPECT_EQ(text("SELECT metadata_json FROM channel_state").find("joined_at"), std::string::npos);
  const std::string afterPart = snapshot();
  ASSERT_TRUE(service().Part(kCtx, "dev", bob_));
  EXPECT_EQ(snapshot(), afterPart);
  EXPECT_EQ(notes("dev"), (std::vector<std::string>{"joined channel #dev", "left channel #dev"}));

  // An owner that leaves stays the owner.
  stored("ops", ann_);
  auto ownerParted = service().Part(kCtx, "ops", ann_);
  ASSERT_TRUE(ownerParted);
  EXPECT_EQ(ownerParted->Role, "owner");
}

TEST_F(LifecycleTest, JoinChecksThePasswordFirst) {
  // The password starts with a blank, so "pw" is a wrong password for it and not a sloppy spelling
  // of the right one.
  stored("locked", ann_, " pw", /*joined=*/false, /*role=*/"member");
  // Already joined, to show that the password is tested before the early return for joined
  // channels.
  stored("joined", ann_, " pw", /*joined=*/true, /*role=*/"member");
  // The last case expects the reference exactly as typed, capitals and trailing blank included,
  // because the error repeats it without normalizing.
  struct Case {
    const char* name;
    std::string ref, password, wantErr;
  } cases[] = {
      {"no password", "locked", "", "channel #locked requires a password"},
      {"blank password", "locked", " \t", "channel #locked requires a password"},
      {"wrong password", "locked", "pw", "invalid password for channel #locked"},
      {"already joined, wrong password", "joined", "PW", "invalid password for channel #joined"},
      {"unknown channel", "#Nope ", "", "unknown channel #Nope "},
  };
  const std::string before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorText(service().Join(kCtx, c.ref, c.password, bob_)), c.wantErr);
    EXPECT_EQ(snapshot(), before);
  }
  // The refusals before this one must not have locked or altered the channel: the right password
  // still joins it.
  auto ok = service().Join(kCtx, "locked", " pw", bob_);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(ok->Joined);
}

// Calls the check directly on a Channel built in memory, since it depends on nothing but the name
// and the four generations.
TEST_F(LifecycleTest, OutboundReadiness) {
  // Each row gives local and pending numbers in pairs. Row two has the key at 3 with 2 pending and
  // the members at 2 with 2 pending, which covers both "older" and "equal" as harmless.
  struct Case {
    const char* name;
    int64_t key, pendingKey, member, pendingMember;
    std::string wantErr;
  } cases[] = {
      {"nothing pending", 2, 0, 1, 0, ""},
      {"pending not newer", 3, 2, 2, 2, ""},
      {"key behind", 2, 3, 1, 1,
       "channel #dev requires a fresh invite before sending (local generation 2, pending 3)"},
      {"both behind", 2, 3, 1, 4,
       "channel #dev requires a fresh invite before sending (local key generation 2, pending 3; "
       "local member generation 1, pending 4)"},
      {"member behind", 2, 2, 1, 4,
       "channel #dev requires a fresh invite before sending (local member generation 1, pending "
       "4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel ch;
    ch.Name = "dev";
    ch.KeyVersion = c.key;
    ch.MemberVersion = c.member;
    ch.PendingKeyVersion = c.pendingKey;
    ch.PendingMemberVersion = c.pendingMember;
    auto r = validateChannelReadyForOutbound(ch);
    // Success is turned into an empty text, so that one comparison serves the passing and the
    // refused cases.
    EXPECT_EQ(r ? "" : r.error().Text(), c.wantErr);
  }
}

TEST_F(LifecycleTest, SendMessage) {
  stored("dev", ann_);
  stored("away", ann_, "", /*joined=*/false);
  stored("behind", ann_);
  // Leaves only the key behind, 2 against 3, so the message must be the one for the key alone. The
  // numbers go into the metadata because SendMessage looks the channel up afresh.
  edit("behind", [](Channel&, channelMetadata& m) {
    m.KeyVersion = 2;
    m.PendingKeyVersion = 3;
  });
  struct Case {
    const char* name;
    std::string ref, wantErr;
  } cases[] = {
      {"not joined", "away", "channel #away is not joined"},
      {"key generation behind", "behind",
       "channel #behind requires a fresh invite before sending (local generation 2, pending 3)"},
      {"unknown", "nope", "unknown channel nope"},
  };
  const std::string before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorText(service().SendMessage(kCtx, c.ref, "hi", ann_)), c.wantErr);
    EXPECT_EQ(snapshot(), before);
  }

  // The reference is normalized but the text is not: its leading blanks and line end must come
  // back from History unchanged.
  auto sent = service().SendMessage(kCtx, "#dev", "  hello\n", ann_);
  ASSERT_TRUE(sent) << sent.error().Text();
  const auto& [msg, ch] = *sent;
  EXPECT_EQ(ch.Name, "dev");
  EXPECT_EQ(msg.MessageID.size(), 32u);
  EXPECT_EQ(msg.MessageID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(msg.Kind, "message");
  EXPECT_EQ(msg.SenderLabel, "Ann");
  EXPECT_EQ(msg.SenderFingerprint, ann_.Fingerprint);
  ASSERT_TRUE(service().SendMessage(kCtx, "dev", "", ann_));  // an empty text is stored too

  auto h = service().History(kCtx, "dev");
  ASSERT_TRUE(h);
  ASSERT_EQ(h->second.size(), 2u);
  // The id and message id returned by the send have to be those of the stored row, so that a
  // caller can find the message again.
  EXPECT_EQ(h->second[0].ID, msg.ID);
  EXPECT_EQ(h->second[0].MessageID, msg.MessageID);
  EXPECT_EQ(h->second[0].BodyPlaintext, "  hello\n");
  // One index row for each of the two messages sent; the refused sends have left none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_message_index"), 2);
}

// Covers a first rekey, a second one that continues its lineage, and one that falls into an open
// membership change.
TEST_F(LifecycleTest, RekeyRaisesTheKeyGeneration) {
  const Channel fresh = stored("dev", ann_);
  const channelMetadata freshMeta = metadata("dev");
  auto first = service().Rekey(kCtx, "dev", ann_);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->KeyVersion, 2);
  EXPECT_EQ(first->MemberVersion, 1);
  EXPECT_EQ(first->LastTransitionKind, "rekey");
  EXPECT_EQ(first->LastTransitionFingerprint, "");
  EXPECT_EQ(first->LastTransitionKeyFromVersion, 1);
  EXPECT_EQ(first->LastTransitionMemberFromVersion, 1);
  EXPECT_NE(first->KeyFingerprint, fresh.KeyFingerprint);
  // A rekey changes no member, so the member hash has to stay the same.
  EXPECT_EQ(first->MemberHash, fresh.MemberHash);
  const channelMetadata m = metadata("dev");
  EXPECT_NE(m.KeySeed, freshMeta.KeySeed);
  EXPECT_EQ(m.KeySeed.size(), 43u);
  EXPECT_EQ(m.KeyFingerprint, first->KeyFingerprint);

  auto second = service().Rekey(kCtx, "dev", ann_);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->KeyVersion, 3);
  // Still 1 and not 2: the second rekey extends the run that began at generation 1, although the
  // version is now 3.
  EXPECT_EQ(second->LastTransitionKeyFromVersion, 1);
  EXPECT_EQ(notes("dev"), (std::vector<std::string>{"rotated shared channel key for #dev",
                                                    "rotated shared channel key for #dev"}));

  // A membership change in flight absorbs the rekey.
  stored("ops", ann_);
  // Opens a membership change, with the members at 2 coming from 1. Rekey must then keep the kind,
  // the fingerprint and the member "from" version and raise only the key.
  edit("ops", [](Channel&, channelMetadata& m) {
    m.MemberVersion = 2;
    m.LastTransitionKind = "add_member";
    m.LastTransitionFingerprint = " CAFE";
    m.LastTransitionKeyFromVersion = 1;
    m.LastTransitionMemberFromVersion = 1;
  });
  auto folded = service().Rekey(kCtx, "ops", ann_);
  ASSERT_TRUE(folded) << folded.error().Text();
  EXPECT_EQ(folded->LastTransitionKind, "add_member");
  // Rekey does not clear the stored " CAFE", and the returned channel shows it trimmed and in
  // lower case.
  EXPECT_EQ(folded->LastTransitionFingerprint, "cafe");
  EXPECT_EQ(folded->LastTransitionKeyFromVersion, 1);
  EXPECT_EQ(folded->LastTransitionMemberFromVersion, 1);
  EXPECT_EQ(folded->KeyVersion, 2);
  EXPECT_EQ(folded->MemberVersion, 2);
}

TEST_F(LifecycleTest, RekeyRefusals) {
  // This channel has the right creator but the wrong role, and the next has the right role but
  // another creator, so each half of the owner test is seen to refuse on its own.
  stored("member", ann_, "", true, "member");
  stored("other", bob_);
  stored("capital", ann_);
  edit("capital", [&](Channel&, channelMetadata& m) {
    std::string fp = ann_.Fingerprint;
    // toupper is undefined for negative values, and a plain char can be negative, hence the cast.
    for (auto& ch : fp) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    m.CreatedBy = fp;
  });
  stored("maxed", ann_);
  // At the largest int64_t there is no next generation, so Rekey must refuse before it changes the
  // key.
  edit("maxed",
       [](Channel&, channelMetadata& m) { m.KeyVersion = std::numeric_limits<int64_t>::max(); });
  struct Case {
    const char* name;
    std::string ref, wantErr;
  } cases[] = {
      {"role member", "member", "channel #member only allows rekey by the owner"},
      {"made by another", "other", "channel #other only allows rekey by the owner"},
      {"owner fingerprint in capitals", "capital",
       "channel #capital only allows rekey by the owner"},
      {"generation at its limit", "maxed",
       "channel #maxed key generation 9223372036854775807 cannot be raised"},
      {"unknown", "#nope", "unknown channel #nope"},
  };
  const std::string before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorText(service().Rekey(kCtx, c.ref, ann_)), c.wantErr);
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(LifecycleTest, ConcurrentRekeysLoseNoGeneration) {
  stored("dev", ann_);
  // Sized before the threads start and never resized, so each thread can write to its own element
  // without a lock.
  std::vector<Result<Channel>> results(2);
  std::vector<std::thread> threads;
  for (auto& r : results) {
    threads.emplace_back([&] { r = service().Rekey(kCtx, "dev", ann_); });
  }
  // Both threads must have ended before the results are read.
  for (auto& t : threads) t.join();
  for (auto& r : results) ASSERT_TRUE(r) << r.error().Text();
  auto c = service().Lookup(kCtx, "dev");
  ASSERT_TRUE(c && *c);
  // Two rekeys take generation 1 to 3. If both had read 1 and each saved its own result, the
  // version would be 2.
  EXPECT_EQ((*c)->KeyVersion, 3);
  EXPECT_EQ((*c)->LastTransitionKeyFromVersion, 1);
  EXPECT_EQ(notes("dev").size(), 2u);
}

}  // namespace
}  // namespace norvex::channels
