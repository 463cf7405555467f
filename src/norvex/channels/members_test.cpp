/*
 * Checks the roster statements against a real test database, and the record helpers on plain
 * values. Most tests build a record with fullMember or plainMember, write it through the service,
 * then read it back through the public calls or through raw SQL when the stored form matters. Raw
 * SQL also plants values that the write path would have normalised away, so reading is tested
 * apart from writing. Tests that list a roster must first save its channel, because the list calls
 * resolve an id or name; the other statements work on the channel id alone. The tests at the end
 * on record functions need no database.
 */
#include "norvex/channels/members.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvex/base/text.h"
#include "norvex/channels/channels_test_util.h"
#include "norvex/channels/pinned_members.h"
#include "norvex/invites/invites_test_util.h"

namespace norvex::channels {
namespace {

using invites::testing::MakeIdentity;

// The fraction of 120 ms is there for the text check in RoundTripsEveryColumn, where it must be
// stored as .12 with its trailing zeros gone.
const Time kT0 = Time::FromUnix(1767225600, 120000000);  // 2026-01-01T00:00:00.12Z

// Counts from the whole second, without the fraction of kT0, so at(0) would lie 120 ms before kT0.
Time at(int64_t seconds, int64_t nanos = 0) { return Time::FromUnix(1767225600 + seconds, nanos); }

// A member of the given identity with every field set, each to a value of its own.
Member fullMember(const identity::LocalIdentity& id) {
  // Several tests find a forgotten column or field only because its value here differs from the
  // default. A field added to Member needs a non-default value here too, or losing it on the way
  // would still compare equal.
  Member m;
  // Upserts file the row under their channel argument, so this text must never come back from a
  // read.
  m.ChannelID = "ignored";
  m.Fingerprint = id.Fingerprint;
  m.Nickname = id.DisplayName;
  m.Role = "member";
  m.IdentityPublicKey = id.IdentityPublicKey;
  m.DevicePublicKey = id.Device.PublicKey;
  m.CreatedAt = kT0;
  m.UpdatedAt = at(1, 5);
  m.RefreshIssuedKeyVersion = 2;
  m.RefreshIssuedMemberVersion = 3;
  m.RefreshIssuedMemberHash = std::string(64, 'a');
  m.RefreshIssuedShortCode = "nor-aaaa-bbbb-cccc-dddd";
  m.RefreshIssuedInviteHash = std::string(43, 'A');
  m.RefreshIssuedTransitionKind = "add_member";
  m.RefreshIssuedTransitionFingerprint = id.Fingerprint;
  // The three transitions are consistent with their generations. This add_member goes from key 1
  // to 2 and member 2 to 3, the rekey below from key 3 to 4 with member staying at 5, and the
  // update_member from member 6 to 7 with key staying at 6.
  m.RefreshIssuedTransitionKeyFromVersion = 1;
  m.RefreshIssuedTransitionMemberFromVersion = 2;
  m.RefreshInviteIssuedAt = at(2, 123456789);
  m.RefreshQueuedShortCode = "nor-eeee-ffff-gggg-hhhh";
  m.RefreshQueuedInviteHash = std::string(43, 'Q');
  m.RefreshDMQueuedAt = at(3);
  m.GenericRefreshKeyVersion = 4;
  m.GenericRefreshMemberVersion = 5;
  m.GenericRefreshMemberHash = std::string(64, 'b');
  m.GenericRefreshShortCode = "nor-2222-3333-4444-5555";
  m.GenericRefreshInviteHash = std::string(43, 'g');
  m.GenericRefreshTransitionKind = "rekey";
  // A rekey concerns no single member, so its fingerprint is empty, and that must read back as
  // empty text.
  m.GenericRefreshTransitionFingerprint = "";
  m.GenericRefreshTransitionKeyFromVersion = 3;
  m.GenericRefreshTransitionMemberFromVersion = 5;
  m.GenericRefreshIssuedAt = at(4, 1);
  m.GenericRefreshDMQueuedAt = at(5, 10);
  m.LastSeenKeyVersion = 6;
  m.LastSeenMemberVersion = 7;
  m.LastSeenMemberHash = std::string(64, 'c');
  m.LastSeenTransitionKind = "update_member";
  m.LastSeenTransitionFingerprint = "ff00";
  m.LastSeenTransitionKeyFromVersion = 6;
  m.LastSeenTransitionMemberFromVersion = 6;
  // Has to be true, since false is the default and would hide a column that is not written or
  // read.
  m.LastSeenTransitionObserved = true;
  m.LastSeenKeyVersionAt = at(6, 999999999);
  m.LastSeenMemberVersionAt = at(7, 100);
  return m;
}

// A member row with the roster fields only.
Member plainMember(std::string fingerprint, std::string nickname, std::string role,
                   Bytes identityKey = {}, Bytes deviceKey = {}) {
  Member m;
  m.Fingerprint = std::move(fingerprint);
  m.Nickname = std::move(nickname);
  m.Role = std::move(role);
  m.IdentityPublicKey = std::move(identityKey);
  m.DevicePublicKey = std::move(deviceKey);
  // Both times are set because an upsert replaces zero times with the time of writing, which would
  // make exact comparison impossible. Tests of that replacement clear them again.
  m.CreatedAt = kT0;
  m.UpdatedAt = kT0;
  return m;
}

// Adds to the shared roster fixture a way to create the channel row that ListMembers and
// ListRemovedMembers look up, and a member read that reports its own failures.
class MembersTest : public testing::RosterTest {
 protected:
  void saveChannel(const std::string& id, const std::string& name) {
    Channel c;
    c.ID = id;
    c.Name = name;
    c.CreatedAt = kT0;
    channelMetadata m;
    m.Version = 1;
    m.CreatedBy = ann_.Fingerprint;
    m.Role = "owner";
    auto r = service().save(kCtx, c, m);
    // ASSERT returns from this helper only. The calling test goes on after a failed save and then
    // fails at its list call.
    ASSERT_TRUE(r) << r.error().Text();
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On an error or a
  // missing row the test is marked failed and gets an empty Member, so the caller's comparison
  // also fails instead of reading an empty optional.
  Member lookup(const std::string& channelID, const std::string& fingerprint) {
    auto r = lookupMember(service(), kCtx, channelID, fingerprint);
    EXPECT_TRUE(r) << errorText(r);
    EXPECT_TRUE(r && r->has_value()) << "no member " << fingerprint;
    return r && *r ? **r : Member{};
  }
};

TEST_F(MembersTest, RoundTripsEveryColumn) {
  const Member m = fullMember(bob_);
  upsert(" c1 ", m);
  Member want = m;
  want.ChannelID = "c1";  // the argument, trimmed; the record's own id is not used
  EXPECT_EQ(lookup("c1", bob_.Fingerprint), want);
  // The stored forms other code reads: UTC text without trailing zeros, the flag as 1.
  EXPECT_EQ(text("SELECT created_at || ' ' || refresh_invite_issued_at || ' ' || "
                 "last_seen_transition_observed FROM channel_members"),
            "2026-01-01T00:00:00.12Z 2026-01-01T00:00:02.123456789Z 1");

  // A member with none of the optional times stores NULL in all six and reads zero back.
  const Member plain = plainMember(cat_.Fingerprint, "Cat", "member");
  upsert("c1", plain);
  // The keys are compared with an empty blob, not tested for NULL. A NULL key would make the
  // condition not true and the count 0, so this also fixes that unknown keys are stored as empty
  // blobs.
  EXPECT_EQ(count("SELECT count(*) FROM channel_members WHERE fingerprint = '" + cat_.Fingerprint +
                  "' AND refresh_invite_issued_at IS NULL AND refresh_dm_queued_at IS NULL AND "
                  "generic_refresh_issued_at IS NULL AND generic_refresh_dm_queued_at IS NULL AND "
                  "last_seen_key_version_at IS NULL AND last_seen_member_version_at IS NULL AND "
                  "identity_public_key = X'' AND device_public_key = X''"),
            1);
  Member wantPlain = plain;
  wantPlain.ChannelID = "c1";
  EXPECT_EQ(lookup("c1", cat_.Fingerprint), wantPlain);
}

TEST_F(MembersTest, ReadsStoredValuesLikeTheirWriters) {
  upsert("c1", fullMember(bob_));
  // Transition kinds and fingerprints are normalised on reading; a blank optional time reads
  // as zero.
  exec(
      "UPDATE channel_members SET last_seen_transition_kind = ' rekey ', "
      "refresh_issued_transition_fingerprint = ' FF00 ', refresh_dm_queued_at = '  '");
  // Spaces are trimmed from both values, and the fingerprint is also put in lower case, so ' FF00
  // ' gives ff00.
  const Member got = lookup("c1", bob_.Fingerprint);
  EXPECT_EQ(got.LastSeenTransitionKind, "rekey");
  EXPECT_EQ(got.RefreshIssuedTransitionFingerprint, "ff00");
  // Blank text counts as no time here, while any other text that does not parse fails the read, as
  // the next test shows.
  EXPECT_TRUE(got.RefreshDMQueuedAt.IsZero());
}

// Breaks each of the eight time columns in turn and expects the error to name that very column.
TEST_F(MembersTest, UnparsableTimeFailsTheRead) {
  saveChannel("c1", "dev");
  const char* columns[] = {"created_at",
                           "updated_at",
                           "refresh_invite_issued_at",
                           "refresh_dm_queued_at",
                           "generic_refresh_issued_at",
                           "generic_refresh_dm_queued_at",
                           "last_seen_key_version_at",
                           "last_seen_member_version_at"};
  for (const char* column : columns) {
    SCOPED_TRACE(column);
    // The row must go before each case. A rewrite keeps the stored created_at, so the 'yesterday'
    // planted by the first case would survive the upsert and make the later cases fail on
    // created_at instead of their own column.
    exec("DELETE FROM channel_members");
    upsert("c1", fullMember(bob_));
    exec(std::string("UPDATE channel_members SET ") + column + " = 'yesterday'");
    // The message quotes the text, the whole expected layout, and the first layout element that
    // did not match, which is the year.
    const std::string want =
        std::string("parse member ") + column +
        ": parsing time \"yesterday\" as \"2006-01-02T15:04:05.999999999Z07:00\""
        ": cannot parse \"yesterday\" as \"2006\"";
    auto one = lookupMember(service(), kCtx, "c1", bob_.Fingerprint);
    EXPECT_EQ(errorText(one), want);
    // One unreadable row fails the whole list; it is not skipped.
    auto all = ListMembers(service(), kCtx, "c1");
    EXPECT_EQ(errorText(all), want);
  }
}

// Covers what an upsert changes in the roster fields. A non-blank role is stored byte for byte,
// unlike the nickname and fingerprint, which are trimmed.
TEST_F(MembersTest, UpsertNormalisesTheRowItWrites) {
  struct Case {
    const char* name;
    Member in;
    std::string fingerprint, nickname, role;
  } cases[] = {
      {"blank nickname becomes the fingerprint", plainMember(" f1 ", " \t", "owner"), "f1", "f1",
       "owner"},
      {"nickname trimmed", plainMember("f2", "  Zed ", "member"), "f2", "Zed", "member"},
      {"empty role becomes member", plainMember("f3", "x", ""), "f3", "x", "member"},
      {"role kept with its spaces", plainMember("f4", "x", " member "), "f4", "x", " member "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // upsertMember must normalise a copy, so the record is compared with its state before the
    // call.
    const Member before = c.in;
    upsert("c1", c.in);
    EXPECT_EQ(c.in, before);  // the caller's record is left alone
    const Member got = lookup("c1", c.fingerprint);
    EXPECT_EQ(got.Fingerprint, c.fingerprint);
    EXPECT_EQ(got.Nickname, c.nickname);
    EXPECT_EQ(got.Role, c.role);
  }
  // Zero creation and update times become the time of writing.
  const Time before = Time::Now();
  Member m = plainMember("f5", "x", "member");
  m.CreatedAt = Time();
  m.UpdatedAt = Time();
  upsert("c1", m);
  const Member got = lookup("c1", "f5");
  // Tested as not before, since the clock may give the same instant twice. The equality below
  // shows that both times come from one reading of the clock.
  EXPECT_FALSE(got.CreatedAt.Before(before));
  EXPECT_EQ(got.CreatedAt, got.UpdatedAt);
}

// Fixes which stored values outlive a rewrite: the creation time, and a key for which the new
// record has none.
TEST_F(MembersTest, RewriteKeepsCreationTimeAndKnownKeys) {
  upsert("c1", fullMember(bob_));
  // A later write without keys (a roster sync that learned none) and with other state.
  Member again = plainMember(bob_.Fingerprint, "Bobby", "owner");
  again.CreatedAt = at(100);
  again.UpdatedAt = at(200);
  // The first write had all the refresh bookkeeping set, this one only has this field. Since the
  // expected row is built from this record, the rest must be reset to zero or empty. A caller that
  // wants to keep the bookkeeping must carry it over itself, as copyMemberLifecycleState does.
  again.LastSeenKeyVersion = 9;
  upsert("c1", again);
  Member want = again;
  want.ChannelID = "c1";
  // The at(100) of the second write is dropped in favour of the first creation time, while its
  // update time at(200) is taken.
  want.CreatedAt = kT0;
  want.IdentityPublicKey = bob_.IdentityPublicKey;
  want.DevicePublicKey = bob_.Device.PublicKey;
  EXPECT_EQ(lookup("c1", bob_.Fingerprint), want);

  // New keys replace the stored ones.
  Member rotated = want;
  // Only the device key can be swapped for another peer's. A foreign identity key would not match
  // the fingerprint and the write would be refused.
  rotated.DevicePublicKey = cat_.Device.PublicKey;
  upsert("c1", rotated);
  EXPECT_EQ(lookup("c1", bob_.Fingerprint).DevicePublicKey, cat_.Device.PublicKey);
}

// The key check ignores the case of the fingerprint, runs on the trimmed text, and is skipped when
// the record has no identity key.
TEST_F(MembersTest, RefusesAnIdentityKeyOfAnotherFingerprint) {
  upsert("c1", fullMember(bob_));
  // The upper-case spelling passes the key check but is not folded when stored. It becomes a row
  // of its own, which is why Bob's lower-case row still has its old nickname at the end of the
  // test.
  const std::string upper = ToUpper(bob_.Fingerprint);
  struct Case {
    const char* name;
    Member m;
    std::string err;
  } cases[] = {
      {"another peer's key", plainMember(bob_.Fingerprint, "Bob", "member", cat_.IdentityPublicKey),
       "channel member " + bob_.Fingerprint +
           " identity public key does not match its fingerprint"},
      {"a key of the wrong size", plainMember(" " + bob_.Fingerprint, "", "", Bytes(31, 7)),
       "channel member " + bob_.Fingerprint +
           " identity public key does not match its fingerprint"},
      {"own key, fingerprint in upper case",
       plainMember(upper, "B", "member", bob_.IdentityPublicKey), ""},
      {"no key", plainMember(cat_.Fingerprint, "Cat", "member"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorText(upsertMember(service(), kCtx, "c1", c.m)),
              c.err.empty() ? "<no error>" : c.err);
  }
  // The refused writes left the stored row as it was.
  Member want = fullMember(bob_);
  want.ChannelID = "c1";
  EXPECT_EQ(lookup("c1", bob_.Fingerprint), want);
}

// A lookup that finds nothing succeeds with nullopt. Deleting a missing member is an error, and
// deleting a missing tombstone is not.
TEST_F(MembersTest, MissingRows) {
  upsert("c1", plainMember("f1", "x", "member"));
  auto member = lookupMember(service(), kCtx, "c1", "f2");
  ASSERT_TRUE(member) << member.error().Text();
  EXPECT_FALSE(member->has_value());
  auto tombstone = lookupMemberTombstone(service(), kCtx, "c1", "f1");
  ASSERT_TRUE(tombstone) << tombstone.error().Text();
  EXPECT_FALSE(tombstone->has_value());

  // The error carries the trimmed fingerprint, so ' f2 ' is reported as f2.
  EXPECT_EQ(errorText(deleteMember(service(), kCtx, "c1", " f2 ")), "channel member f2 not found");
  EXPECT_TRUE(deleteMemberTombstone(service(), kCtx, "c1", "f2"));
  EXPECT_TRUE(deleteMember(service(), kCtx, " c1 ", " f1 "));
  EXPECT_EQ(count("SELECT count(*) FROM channel_members"), 0);
  // The reference is quoted as the caller gave it, with its leading #.
  EXPECT_EQ(errorText(ListMembers(service(), kCtx, "#nope")), "unknown channel #nope");
  EXPECT_EQ(errorText(ListRemovedMembers(service(), kCtx, "nope")), "unknown channel nope");
}

// The rosters pin a peer through all its rows, so a broken time fails the lookup in whichever
// row it sits, not only in the newest one that names the peer.
TEST_F(MembersTest, PinnedContactParsesEveryRowsTime) {
  const std::string want =
      "parse pinned channel member time: parsing time \"yesterday\" as "
      "\"2006-01-02T15:04:05.999999999Z07:00\": cannot parse \"yesterday\" as \"2006\"";
  for (const char* bad : {"c1", "c2", "c3"}) {
    SCOPED_TRACE(bad);
    // Clears the time broken in the previous round, which the upserts below would otherwise keep
    // as the stored created_at.
    exec("DELETE FROM channel_members");
    // Newest first: c1, then c2, then c3.
    for (int i = 0; const char* channel : {"c3", "c2", "c1"}) {
      Member m = plainMember(bob_.Fingerprint, "Bob", "member", bob_.IdentityPublicKey,
                             bob_.Device.PublicKey);
      // Each channel in the loop gets a later time: c3 at second 1, c2 at second 2 and c1 at
      // second 3, so c1 is the newest row.
      m.UpdatedAt = at(++i);
      upsert(channel, m);
    }
    // The lookup has to succeed first, so that the failure after the update can only come from the
    // one broken row.
    auto good = LookupPinnedMemberContact(kCtx, *store_, bob_.Fingerprint);
    ASSERT_TRUE(good && *good) << errorText(good);
    EXPECT_EQ((*good)->CreatedAt, kT0);
    exec(std::string("UPDATE channel_members SET created_at = 'yesterday' WHERE channel_id = '") +
         bad + "'");
    EXPECT_EQ(errorText(LookupPinnedMemberContact(kCtx, *store_, bob_.Fingerprint)), want);
  }
}

// The roster puts the owner first, but the recipients are ordered by nickname alone, so Zed the
// owner moves from first to last.
TEST_F(MembersTest, RosterAndRecipientOrder) {
  saveChannel("c1", "dev");
  saveChannel("c2", "ops");
  upsert("c1", plainMember(ann_.Fingerprint, "Zed", "owner", ann_.IdentityPublicKey,
                           ann_.Device.PublicKey));
  upsert("c1", plainMember(cat_.Fingerprint, "Amy", "member", cat_.IdentityPublicKey,
                           cat_.Device.PublicKey));
  upsert("c1", plainMember(bob_.Fingerprint, " Bob ", "member", bob_.IdentityPublicKey,
                           bob_.Device.PublicKey));
  // Belongs to another channel and has no keys. Its name would sort first, so a query that forgot
  // the channel would show it at once.
  upsert("c2", plainMember("other", "Aaron", "member"));

  // A channel reference may carry a leading # and differ in case from the stored name, so #DEV
  // finds dev.
  auto listed = ListMembers(service(), kCtx, "#DEV");
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(listed->first.ID, "c1");
  std::vector<std::string> got;
  for (const Member& m : listed->second) got.push_back(m.Nickname);
  // The owner first, then by nickname.
  const std::vector<std::string> rosterOrder = {"Zed", "Amy", "Bob"};
  EXPECT_EQ(got, rosterOrder);

  struct Case {
    const char* name;
    FingerprintSet exclude;
    std::vector<std::string> labels;
  } cases[] = {
      {"nobody left out", {}, {"Amy", "Bob", "Zed"}},
      {"owner left out", {ann_.Fingerprint}, {"Amy", "Bob"}},
      {"owner and sender left out", {ann_.Fingerprint, cat_.Fingerprint}, {"Bob"}},
      {"exact text only",
       {ToUpper(ann_.Fingerprint), " " + cat_.Fingerprint},
       {"Amy", "Bob", "Zed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The channel id is trimmed, but the excluded fingerprints are not: in the last case an
    // upper-case or padded fingerprint leaves nobody out.
    auto contacts = listMemberContacts(service(), kCtx, " c1 ", c.exclude);
    ASSERT_TRUE(contacts) << contacts.error().Text();
    std::vector<std::string> labels;
    for (const auto& contact : *contacts) labels.push_back(contact.Nickname);
    EXPECT_EQ(labels, c.labels);
  }
  auto contacts = listMemberContacts(service(), kCtx, "c1", {ann_.Fingerprint, bob_.Fingerprint});
  ASSERT_TRUE(contacts && contacts->size() == 1);
  const records::Contact& amy = contacts->front();
  EXPECT_EQ(amy.Fingerprint, cat_.Fingerprint);
  EXPECT_EQ(amy.IdentityPublicKey, cat_.IdentityPublicKey);
  EXPECT_EQ(amy.DevicePublicKey, cat_.Device.PublicKey);
  // A roster row does not make a contact verified, and the row's creation time kT0 is not passed
  // on as the contact's.
  EXPECT_FALSE(amy.Verified);
  EXPECT_TRUE(amy.CreatedAt.IsZero());

  // One member without keys spoils the whole list unless it is left out.
  EXPECT_EQ(errorText(listMemberContacts(service(), kCtx, "c2")),
            "channel member other is missing the device public key");
  // Exclusion comes before the key check, so leaving out the one keyless member gives an empty
  // list, not an error.
  EXPECT_TRUE(listMemberContacts(service(), kCtx, "c2", {"other"}));
}

// Runs the member and tombstone statements through a service made over an open transaction, to
// prove that none of them reaches past it to the store.
TEST_F(MembersTest, JoinsTheServiceTransaction) {
  // Run on the store itself, these statements would wait for the connection the transaction
  // holds; run on the transaction, they vanish with its rollback.
  {
    auto tx = store_->Begin(kCtx);
    ASSERT_TRUE(tx) << tx.error().Text();
    const Service s = service(*tx);
    ASSERT_TRUE(upsertMember(s, kCtx, "c1", fullMember(bob_)));
    memberTombstone t;
    t.ChannelID = "c1";
    t.Fingerprint = cat_.Fingerprint;
    ASSERT_TRUE(upsertMemberTombstone(s, kCtx, t));
    auto m = lookupMember(s, kCtx, "c1", bob_.Fingerprint);
    EXPECT_TRUE(m && m->has_value()) << errorText(m);
    EXPECT_TRUE(listMemberContacts(s, kCtx, "c1"));
    auto tomb = lookupMemberTombstone(s, kCtx, "c1", cat_.Fingerprint);
    EXPECT_TRUE(tomb && tomb->has_value()) << errorText(tomb);
    EXPECT_TRUE(deleteMemberTombstone(s, kCtx, "c1", cat_.Fingerprint));
    EXPECT_TRUE(deleteMember(s, kCtx, "c1", bob_.Fingerprint));
    // Written again so that a row exists when the transaction is rolled back. Without this the
    // deletes above would already explain the final count of 0.
    ASSERT_TRUE(upsertMember(s, kCtx, "c1", fullMember(bob_)));
    ASSERT_TRUE(tx->Rollback());
  }
  EXPECT_EQ(count("SELECT count(*) FROM channel_members"), 0);
}

TEST(MemberRecordTest, TransportRecipientAndSenderLabel) {
  // Plain filler bytes are enough, because making a recipient only asks that both keys are present
  // and does not match the identity key to the fingerprint.
  const Bytes id(32, 1), dev(32, 2);
  // The checks run in the order fingerprint, device key, identity key, so a member without keys is
  // reported for its device key. The message holds the fingerprint untrimmed: "f1 " gives two
  // spaces before "is".
  struct Case {
    const char* name;
    Member m;
    std::string label;
    std::string err;
  } cases[] = {
      {"nickname", plainMember("f1", " Ann ", "member", id, dev), "Ann", ""},
      {"blank nickname gives the trimmed fingerprint", plainMember(" f1 ", " ", "member", id, dev),
       "f1", ""},
      {"no fingerprint", plainMember(" ", "Ann", "member", id, dev), "Ann",
       "channel member fingerprint is required"},
      {"no keys", plainMember("f1 ", "Ann", "member"), "Ann",
       "channel member f1  is missing the device public key"},
      {"no identity key", plainMember("f1", "Ann", "member", {}, dev), "Ann",
       "channel member f1 is missing the identity public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The label does not depend on the checks for a recipient, so it is expected even in the cases
    // where no contact can be made.
    EXPECT_EQ(canonicalTransportSenderLabel(c.m), c.label);
    auto contact = transportEnvelopeRecipient(c.m);
    EXPECT_EQ(errorText(contact), c.err.empty() ? "<no error>" : c.err);
    if (contact) {
      EXPECT_EQ(contact->Nickname, c.label);
    }
  }
}

// Follows tombstones through writing, rewriting, listing and deletion. Where they differ from
// member rows matters most: a rewrite does not keep old keys, and an unreadable time does not fail
// the read.
TEST_F(MembersTest, Tombstones) {
  saveChannel("c1", "dev");
  memberTombstone t;
  t.ChannelID = " c1 ";
  t.Fingerprint = " " + bob_.Fingerprint;
  t.Nickname = "  ";
  t.Role = " ";
  t.IdentityPublicKey = bob_.IdentityPublicKey;
  t.DevicePublicKey = bob_.Device.PublicKey;
  t.RemovedAt = at(10, 5);
  ASSERT_TRUE(upsertMemberTombstone(service(), kCtx, t));

  // The removal commit writes it again with the new generations and transition.
  t.RemovedKeyVersion = 3;
  t.RemovedMemberVersion = 4;
  t.RemovedMemberHash = " " + std::string(64, 'd') + " ";
  t.RemovedTransitionKind = " remove_member ";
  t.RemovedTransitionFingerprint = ToUpper(bob_.Fingerprint);
  t.RemovedTransitionKeyFromVersion = 2;
  t.RemovedTransitionMemberFromVersion = 3;
  ASSERT_TRUE(upsertMemberTombstone(service(), kCtx, t));

  // The blank nickname becomes the trimmed fingerprint and the blank role becomes member. The hash
  // and transition kind lose their spaces, and the transition fingerprint comes back in lower
  // case.
  memberTombstone want = t;
  want.ChannelID = "c1";
  want.Fingerprint = bob_.Fingerprint;
  want.Nickname = bob_.Fingerprint;
  want.Role = "member";
  want.RemovedMemberHash = std::string(64, 'd');
  want.RemovedTransitionKind = "remove_member";
  want.RemovedTransitionFingerprint = bob_.Fingerprint;
  auto got = lookupMemberTombstone(service(), kCtx, "c1", bob_.Fingerprint);
  ASSERT_TRUE(got && got->has_value()) << errorText(got);
  EXPECT_EQ(**got, want);

  // Unlike a member row, a tombstone written without keys loses them.
  memberTombstone keyless = want;
  keyless.IdentityPublicKey.clear();
  keyless.DevicePublicKey.clear();
  ASSERT_TRUE(upsertMemberTombstone(service(), kCtx, keyless));
  got = lookupMemberTombstone(service(), kCtx, "c1", bob_.Fingerprint);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, keyless);

  // A zero removal time becomes now; an unreadable one reads as zero.
  memberTombstone cat;
  cat.ChannelID = "c1";
  cat.Fingerprint = cat_.Fingerprint;
  cat.Nickname = "Cat";
  const Time before = Time::Now();
  ASSERT_TRUE(upsertMemberTombstone(service(), kCtx, cat));
  got = lookupMemberTombstone(service(), kCtx, "c1", cat_.Fingerprint);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_FALSE((*got)->RemovedAt.Before(before));

  memberTombstone amy = cat;
  amy.Fingerprint = "f-amy";
  amy.Nickname = "Amy";
  amy.RemovedAt = at(10, 5);
  ASSERT_TRUE(upsertMemberTombstone(service(), kCtx, amy));
  // Planted with SQL, since an upsert would have replaced the blank nickname with the fingerprint.
  exec("UPDATE channel_member_tombstones SET nickname = '  ' WHERE fingerprint = '" +
       bob_.Fingerprint + "'");
  exec("UPDATE channel_member_tombstones SET removed_at = 'soon' WHERE fingerprint = 'f-amy'");
  got = lookupMemberTombstone(service(), kCtx, "c1", "f-amy");
  ASSERT_TRUE(got && got->has_value()) << errorText(got);
  EXPECT_TRUE((*got)->RemovedAt.IsZero());

  // Latest removal first by stored text ("soon" sorts after digits); the nickname is trimmed and
  // a blank one replaced in the list only.
  auto listed = ListRemovedMembers(service(), kCtx, "#dev");
  ASSERT_TRUE(listed) << listed.error().Text();
  std::vector<std::string> order;
  for (const RemovedMember& r : listed->second) order.push_back(r.Nickname);
  // Amy's 'soon' sorts above any digit, Cat's time was taken from the clock during this test, and
  // Bob's is fixed ten seconds into 2026, which puts him last.
  const std::vector<std::string> wantOrder = {"Amy", "Cat", bob_.Fingerprint};
  EXPECT_EQ(order, wantOrder);
  got = lookupMemberTombstone(service(), kCtx, "c1", bob_.Fingerprint);
  ASSERT_TRUE(got && got->has_value());
  // A single lookup returns the stored nickname unchanged, so a caller that shows it must handle
  // blank text itself.
  EXPECT_EQ((*got)->Nickname, "  ");

  ASSERT_TRUE(deleteMemberTombstone(service(), kCtx, " c1", bob_.Fingerprint + " "));
  // Both arguments were trimmed, so Bob's row is gone and those of Cat and Amy remain.
  EXPECT_EQ(count("SELECT count(*) FROM channel_member_tombstones"), 2);
}

TEST(MemberRecordTest, RecordFunctions) {
  const Member base = fullMember(MakeIdentity("Bob", 0x22));
  // Returns a changed copy of base, so each case differs from it only in the fields its lambda
  // touches.
  auto with = [&](auto change) {
    Member m = base;
    change(m);
    return m;
  };
  struct Case {
    const char* name;
    Member other;
    bool equal;
  } cases[] = {
      {"same", base, true},
      {"nickname spaces", with([](Member& m) { m.Nickname = " " + m.Nickname + "\t"; }), true},
      {"times and lifecycle", with([](Member& m) {
         m.CreatedAt = Time();
         m.UpdatedAt = at(99);
         m.ChannelID = "elsewhere";
         m.LastSeenKeyVersion = 42;
         m.RefreshIssuedShortCode.clear();
       }),
       true},
      {"role spaces", with([](Member& m) { m.Role = " member"; }), false},
      {"nickname", with([](Member& m) { m.Nickname = "Robert"; }), false},
      {"identity key", with([](Member& m) { m.IdentityPublicKey.clear(); }), false},
      {"device key", with([](Member& m) { m.DevicePublicKey[0] ^= 1; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memberRecordEqual(base, c.other), c.equal);
  }

  Member dst = plainMember(" f1 ", " ", " ");
  dst.ChannelID = " c1 ";
  dst.CreatedAt = Time();
  // Each time is judged by itself: the zero creation time becomes at(50), while the update time
  // already set stays at kT0.
  normalizeMemberRecord(dst, at(50));
  EXPECT_EQ(dst.ChannelID, "c1");
  EXPECT_EQ(dst.Fingerprint, "f1");
  EXPECT_EQ(dst.Nickname, "f1");
  EXPECT_EQ(dst.Role, "member");
  EXPECT_EQ(dst.CreatedAt, at(50));
  EXPECT_EQ(dst.UpdatedAt, kT0);

  // Copying the lifecycle state carries every bookkeeping field and nothing else.
  const Member roster = dst;
  copyMemberLifecycleState(dst, base);
  // Starts from the source and puts back only the roster fields of the target. Member's comparison
  // covers each field, so bookkeeping left out of the copy shows up here, as does a roster field
  // copied by mistake.
  Member want = base;
  want.ChannelID = roster.ChannelID;
  want.Fingerprint = roster.Fingerprint;
  want.Nickname = roster.Nickname;
  want.Role = roster.Role;
  want.IdentityPublicKey = roster.IdentityPublicKey;
  want.DevicePublicKey = roster.DevicePublicKey;
  want.CreatedAt = roster.CreatedAt;
  want.UpdatedAt = roster.UpdatedAt;
  EXPECT_EQ(dst, want);
}

}  // namespace
}  // namespace norvex::channels
