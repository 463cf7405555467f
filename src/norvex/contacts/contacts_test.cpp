/*
 * Exercises the contact book against a real SQLite store in a temporary directory, which the
 * fixture makes anew for each test. Identities are turned into invites, the invites are stored
 * through a Service, and the results are checked through its return values or by reading the
 * store. Where a state cannot be reached through the Service, such as a pinned channel member, an
 * odd creation time or an unsealed invite, the tests write the rows with SQL. Most error texts are
 * compared whole, so a change of wording or wrapping in the service shows up here.
 */
#include "norvex/contacts/contacts.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "norvex/base/encoding.h"
#include "norvex/base/test_util.h"
#include "norvex/invites/invites_test_util.h"

namespace norvex::contacts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using invites::testing::MakeIdentity;

// The same key on each call, so a service made later in a test can open what an earlier one
// sealed.
SecretBytes storageKey() { return SecretBytes(32, 0x5a); }

// Holds one open store and two identities, Ann and Bob. Ann has a padded description and an age so
// that tests can follow the profile fields into the stored contact.
class ContactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "norvex-contacts-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string must be writable and holds the
    // real directory name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto store = sqlite::Store::Open(kCtx, (dir_ / "norvex.sqlite").string());
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
    ann_ = MakeIdentity("Ann", 0x11);
    // The spaces in front and the space and tab behind are there to be trimmed: the stored contact
    // must read "plays the cello".
    ann_.Description = "  plays the cello \t";
    ann_.Age = 34;
    bob_ = MakeIdentity("Bob", 0x22);
  }
  void TearDown() override {
    // The store is closed before its directory is removed, so no open database is left on deleted
    // files.
    store_.reset();
    fs::remove_all(dir_);
  }

  // A new service for each call. What a later call sees must therefore have come from the store,
  // not from anything a service kept in memory.
  Service service() { return New(*store_, storageKey()); }

  std::string inviteOf(const identity::LocalIdentity& id) {
    auto text = invites::GenerateDirectMessageStringWithBootstrap(0s, {}, id);
    // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. On
    // failure the test is marked failed and goes on with an empty text.
    EXPECT_TRUE(text) << text.error().Text();
    return text.value_or("");
  }

  invites::Verified verifiedOf(const identity::LocalIdentity& id) {
    auto v = invites::Parse(inviteOf(id));
    EXPECT_TRUE(v) << v.error().Text();
    return v.value_or(invites::Verified{});
  }

  void exec(const std::string& sql) {
    // A failed ASSERT leaves only this helper; the calling test is marked failed but runs on.
    auto r = store_->Exec(kCtx, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }

  // Writes a roster row directly, with the keys given. An empty key stands for a member whose key
  // was never learned.
  void pinMember(const std::string& channel, const std::string& fingerprint,
                 const Bytes& identityKey, const Bytes& deviceKey) {
    auto r = store_->Exec(kCtx,
                          "INSERT INTO channel_members (channel_id, fingerprint, nickname, role, "
                          "identity_public_key, device_public_key, created_at, updated_at) "
                          "VALUES (?, ?, 'member', 'member', ?, ?, '2026-01-01T00:00:00Z', "
                          "'2026-01-01T00:00:00Z')",
                          channel, fingerprint, identityKey, deviceKey);
    ASSERT_TRUE(r) << r.error().Text();
  }

  fs::path dir_;
  std::unique_ptr<sqlite::Store> store_;
  identity::LocalIdentity ann_;
  identity::LocalIdentity bob_;
};

TEST_F(ContactsTest, AcceptInviteStoresTheIssuer) {
  const std::string text = inviteOf(ann_);
  // Taken before the call, so that the creation time can be held between two readings of the
  // clock.
  const Time before = Time::Now();
  auto accepted = service().AcceptInvite(kCtx, text);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  const auto& [contact, verified] = *accepted;
  EXPECT_EQ(verified.Raw, text);
  EXPECT_EQ(contact.Fingerprint, ann_.Fingerprint);
  EXPECT_EQ(contact.Nickname, "Ann");
  EXPECT_EQ(contact.Description, "plays the cello");
  EXPECT_EQ(contact.Age, 34);
  EXPECT_EQ(contact.IdentityPublicKey, ann_.IdentityPublicKey);
  EXPECT_EQ(contact.DevicePublicKey, ann_.Device.PublicKey);
  EXPECT_EQ(contact.InviteBlob, text);
  EXPECT_FALSE(contact.Verified);
  EXPECT_GE(contact.CreatedAt, before);
  EXPECT_LE(contact.CreatedAt, Time::Now());

  auto looked = service().Lookup(kCtx, ann_.Fingerprint);
  ASSERT_TRUE(looked) << looked.error().Text();
  // The creation time is stored as text; equality here shows that no digits are lost on the way
  // through the store.
  EXPECT_EQ(looked->CreatedAt, contact.CreatedAt);
  EXPECT_EQ(looked->InviteBlob, text);
}

// The service's clock dates the contacts it stores and judges the invites it is given.
TEST_F(ContactsTest, RunsOnTheServiceClock) {
  // The Unix second is 2026-01-01T00:00:00Z, and 125 milliseconds are added so that the fraction
  // has to survive as well.
  ManualClock clock(Time::FromUnix(1767225600, 125'000'000));
  const Service svc(*store_, storageKey(), clock);
  // Both invites are issued on the manual clock too, so their hour of life is measured on the same
  // time line the service judges them by.
  auto annText = invites::GenerateDirectMessageStringWithBootstrap(1h, {}, ann_, {.Clock = clock});
  auto bobText = invites::GenerateDirectMessageStringWithBootstrap(1h, {}, bob_, {.Clock = clock});
  ASSERT_TRUE(annText && bobText);
  auto accepted = svc.AcceptInvite(kCtx, *annText);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(accepted->first.CreatedAt, clock.Now());

  // One second past the hour. Bob's invite, not used until now, is refused, while the contact
  // already made from Ann's can still be read: expiry is judged when an invite is accepted, not
  // when a contact is looked up.
  clock.Advance(1h + 1s);
  EXPECT_EQ(errorText(svc.AcceptInvite(kCtx, *bobText)), "invite expired");
  auto looked = svc.Lookup(kCtx, ann_.Fingerprint);
  ASSERT_TRUE(looked) << looked.error().Text();
  EXPECT_EQ(looked->CreatedAt, Time::FromUnix(1767225600, 125'000'000));
}

// Re-storing replaces what the invite says and keeps what the book says: the creation time and
// the user's trust mark, whichever way it was set.
TEST_F(ContactsTest, RestoreReplacesProfileAndKeysButKeepsTrustMarkAndCreation) {
  // Both values are needed: with true the mark must outlive an invite that carries none, and with
  // false storing again must not set one.
  for (bool mark : {true, false}) {
    SCOPED_TRACE(mark);
    // Without this the second round would meet the row of the first, whose mark is true, and would
    // not start from a new contact.
    exec("DELETE FROM contacts");
    auto first = service().StoreVerified(kCtx, verifiedOf(ann_));
    ASSERT_TRUE(first) << first.error().Text();
    auto marked = service().SetVerified(kCtx, ann_.Fingerprint, mark);
    ASSERT_TRUE(marked) << marked.error().Text();
    EXPECT_EQ(marked->Verified, mark);

    identity::LocalIdentity renamed = ann_;
    renamed.DisplayName = "Ann B.";
    renamed.Description = "";
    renamed.Age = 35;
    // Only the device is exchanged. Fingerprint and identity key stay Ann's, so the second store
    // updates her row instead of adding another, and the new device key must replace the old one.
    renamed.Device = bob_.Device;
    const auto invite = verifiedOf(renamed);
    auto again = service().StoreVerified(kCtx, invite);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->Verified, mark);
    EXPECT_EQ(again->CreatedAt, first->CreatedAt);
    EXPECT_EQ(again->Nickname, "Ann B.");
    // The description was emptied on purpose: an empty field in the newer invite replaces the old
    // text and is not skipped.
    EXPECT_EQ(again->Description, "");
    EXPECT_EQ(again->Age, 35);
    EXPECT_EQ(again->IdentityPublicKey, ann_.IdentityPublicKey);
    EXPECT_EQ(again->DevicePublicKey, bob_.Device.PublicKey);
    EXPECT_EQ(again->InviteBlob, invite.Raw);
  }
}

TEST_F(ContactsTest, SetVerifiedMovesTheMarkBothWays) {
  ASSERT_TRUE(service().StoreVerified(kCtx, verifiedOf(ann_)));
  // The repeated values matter: setting a mark to what it already is must still find the row and
  // not report an unknown contact.
  for (bool mark : {true, true, false, false, true}) {
    auto c = service().SetVerified(kCtx, ann_.Fingerprint, mark);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->Verified, mark);
    auto looked = service().Lookup(kCtx, ann_.Fingerprint);
    ASSERT_TRUE(looked) << looked.error().Text();
    EXPECT_EQ(looked->Verified, mark);
  }
}

// Fingerprints are matched exactly: another case or surrounding spaces is another contact.
TEST_F(ContactsTest, UnknownFingerprints) {
  ASSERT_TRUE(service().StoreVerified(kCtx, verifiedOf(ann_)));
  std::string upper = ann_.Fingerprint;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may have.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string cases[] = {upper, " " + ann_.Fingerprint, ann_.Fingerprint + "\n",
                               bob_.Fingerprint, ""};
  for (const auto& fp : cases) {
    // The fingerprint is repeated in the error exactly as it was passed, including the added space
    // or line break.
    const std::string want = "unknown contact " + fp;
    auto looked = service().Lookup(kCtx, fp);
    ASSERT_FALSE(looked) << fp;
    EXPECT_EQ(looked.error().Text(), want);
    auto marked = service().SetVerified(kCtx, fp, true);
    ASSERT_FALSE(marked) << fp;
    EXPECT_EQ(marked.error().Text(), want);
    auto deleted = service().Delete(kCtx, fp);
    ASSERT_FALSE(deleted) << fp;
    EXPECT_EQ(deleted.error().Text(), want);
  }
  // SetVerified was called with true for each near miss; the mark of the real contact must still
  // be off.
  auto stored = service().Lookup(kCtx, ann_.Fingerprint);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_FALSE(stored->Verified);
}

TEST_F(ContactsTest, DeleteRemovesOnlyTheRowAndAStoreStartsOver) {
  ASSERT_TRUE(service().StoreVerified(kCtx, verifiedOf(ann_)));
  ASSERT_TRUE(service().SetVerified(kCtx, ann_.Fingerprint, true));
  // The creation time is moved into the past, so that a new one can be told from it at the end of
  // the test.
  exec("UPDATE contacts SET created_at = '2020-01-01T00:00:00Z'");
  // The roster row carries Ann's own keys. It outlives the delete, and since the keys agree it
  // does not stand in the way when she is stored again.
  pinMember("c1", ann_.Fingerprint, ann_.IdentityPublicKey, ann_.Device.PublicKey);

  ASSERT_TRUE(service().Delete(kCtx, ann_.Fingerprint));
  EXPECT_EQ(errorText(service().Lookup(kCtx, ann_.Fingerprint)),
            "unknown contact " + ann_.Fingerprint);
  EXPECT_EQ(errorText(service().Delete(kCtx, ann_.Fingerprint)),
            "unknown contact " + ann_.Fingerprint);
  auto members = store_->QueryRow(kCtx, "SELECT COUNT(*) FROM channel_members");
  ASSERT_TRUE(members);
  int64_t count = 0;
  ASSERT_TRUE(members->Scan(count));
  // The channel member row is still there after the contact is gone.
  EXPECT_EQ(count, 1);

  auto again = service().StoreVerified(kCtx, verifiedOf(ann_));
  ASSERT_TRUE(again) << again.error().Text();
  // With the row gone there is nothing for the upsert to keep, so the contact comes back without
  // its mark and with a new creation time.
  EXPECT_FALSE(again->Verified);
  EXPECT_GT(again->CreatedAt, *ParseRFC3339("2020-01-01T00:00:00Z"));
}

// Oldest first by the stored creation text, then by nickname.
TEST_F(ContactsTest, ListOrder) {
  // An empty book is an empty list, not an error.
  auto empty = service().List(kCtx);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());

  // f1 and f2 share one instant, so their nicknames decide and Bob comes before Zed. f3 is the
  // oldest and f4 the newest, which gives f3, f2, f1, f4.
  struct Row {
    const char* fingerprint;
    const char* nickname;
    const char* createdAt;
  } rows[] = {
      {"f1", "Zed", "2026-03-01T10:00:00.5Z"},
      {"f2", "Bob", "2026-03-01T10:00:00.5Z"},
      {"f3", "Yan", "2026-02-01T10:00:00Z"},
      {"f4", "Amy", "2026-04-01T10:00:00.123456789Z"},
  };
  // Inserted with SQL because the service would date each contact by its clock.
  for (const auto& r : rows) {
    auto done = store_->Exec(kCtx,
                             "INSERT INTO contacts (fingerprint, nickname, identity_public_key, "
                             "device_public_key, invite_blob, created_at) VALUES (?, ?, ?, NULL, "
                             "'', ?)",
                             r.fingerprint, r.nickname, ann_.IdentityPublicKey, r.createdAt);
    ASSERT_TRUE(done) << done.error().Text();
  }
  auto list = service().List(kCtx);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> order;
  for (const auto& c : *list) order.push_back(c.Fingerprint);
  EXPECT_EQ(order, (std::vector<std::string>{"f3", "f2", "f1", "f4"}));
  // The device key column of these rows is NULL and is read as an empty key.
  EXPECT_TRUE(list->front().DevicePublicKey.empty());
  EXPECT_EQ(list->back().CreatedAt.FormatRFC3339Nano(), "2026-04-01T10:00:00.123456789Z");
}

// Stored times drop the fraction's trailing zeros, so their text sorts ".12Z" before ".1Z" and
// ".5Z" before "Z": the list orders the instants, whatever digits a time keeps.
TEST_F(ContactsTest, TimesWithinOneSecondAreListedInTimeOrder) {
  // Sorted as text these would come out as f4, f1, f3, f0, f2, because '.' and the digits sort
  // before 'Z'. As instants the seconds are 13.5, 14, 14.1, 14.12 and 14.999999999, which is f4,
  // f2, f3, f1, f0.
  struct Row {
    const char* fingerprint;
    const char* createdAt;
  } rows[] = {
      {"f0", "2026-05-22T20:36:14.999999999Z"}, {"f1", "2026-05-22T20:36:14.12Z"},
      {"f2", "2026-05-22T20:36:14Z"},           {"f3", "2026-05-22T20:36:14.1Z"},
      {"f4", "2026-05-22T20:36:13.5Z"},
  };
  // All rows get the same nickname, so the second sort key cannot bring about the expected order
  // by chance.
  for (const auto& r : rows) {
    auto done = store_->Exec(kCtx,
                             "INSERT INTO contacts (fingerprint, nickname, identity_public_key, "
                             "device_public_key, invite_blob, created_at) VALUES (?, 'n', ?, "
                             "NULL, '', ?)",
                             r.fingerprint, ann_.IdentityPublicKey, r.createdAt);
    ASSERT_TRUE(done) << done.error().Text();
  }
  auto list = service().List(kCtx);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> order;
  for (const auto& c : *list) order.push_back(c.Fingerprint);
  EXPECT_EQ(order, (std::vector<std::string>{"f4", "f2", "f3", "f1", "f0"}));
}

TEST_F(ContactsTest, UnparsableCreationTime) {
  // SQLite accepts any text in this column, and the query still returns the row; the failure comes
  // when scanContact parses the time.
  exec(
      "INSERT INTO contacts (fingerprint, nickname, identity_public_key, invite_blob, created_at) "
      "VALUES ('f1', 'Amy', X'00', '', 'yesterday')");
  const std::string parse =
      "parse contact created_at: parsing time \"yesterday\" as "
      "\"2006-01-02T15:04:05.999999999Z07:00\": cannot parse \"yesterday\" as \"2006\"";
  auto list = service().List(kCtx);
  ASSERT_FALSE(list);
  // List passes the row's error on as it is, while Lookup below puts its own "lookup contact: " in
  // front.
  EXPECT_EQ(list.error().Text(), parse);
  auto looked = service().Lookup(kCtx, "f1");
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error().Text(), "lookup contact: " + parse);
}

// Keys that a channel roster pins for the fingerprint refuse an invite carrying other keys, and
// nothing is stored then.
TEST_F(ContactsTest, PinnedChannelMembers) {
  const Bytes& id = ann_.IdentityPublicKey;
  const Bytes& dev = ann_.Device.PublicKey;
  // Ann's identity key without its last byte: a comparison that stopped at the shorter key would
  // take it for a match.
  const Bytes shortID(id.begin(), id.end() - 1);
  const std::string fp = ann_.Fingerprint;
  const std::string identityConflict =
      "contact invite identity key conflicts with pinned channel member " + fp + " in channel c9";
  const std::string deviceConflict =
      "contact invite device key conflicts with pinned channel member " + fp + " in channel c9";
  // Each case pins one member in channel c9 and then offers Ann's invite. The cases with an empty
  // key check that the other key is still compared, and the one where both keys differ fixes which
  // conflict is reported.
  struct Case {
    const char* name;
    std::string fingerprint;
    Bytes identityKey;
    Bytes deviceKey;
    std::string want;  // empty: stored
  } cases[] = {
      {"empty keys pin nothing", fp, {}, {}, ""},
      {"same keys", fp, id, dev, ""},
      {"empty identity, same device", fp, {}, dev, ""},
      {"another fingerprint", bob_.Fingerprint, bob_.IdentityPublicKey, bob_.Device.PublicKey, ""},
      {"device differs", fp, id, bob_.Device.PublicKey, deviceConflict},
      {"device differs, identity empty", fp, {}, bob_.Device.PublicKey, deviceConflict},
      {"identity differs", fp, bob_.IdentityPublicKey, dev, identityConflict},
      {"identity checked before device", fp, bob_.IdentityPublicKey, bob_.Device.PublicKey,
       identityConflict},
      {"identity a byte short", fp, shortID, dev, identityConflict},
  };
  const auto invite = verifiedOf(ann_);
  for (const auto& c : cases) {
    // Both tables are emptied, so no pin and no contact of an earlier case affects this one.
    exec("DELETE FROM contacts");
    exec("DELETE FROM channel_members");
    pinMember("c9", c.fingerprint, c.identityKey, c.deviceKey);
    auto stored = service().StoreVerified(kCtx, invite);
    // Both ways in are tried, since AcceptInvite has to pass the same roster check. In the cases
    // that succeed it stores over the row just written.
    auto accepted = service().AcceptInvite(kCtx, invite.Raw);
    if (c.want.empty()) {
      EXPECT_TRUE(stored) << c.name << ": " << stored.error().Text();
      EXPECT_TRUE(accepted) << c.name << ": " << accepted.error().Text();
      continue;
    }
    ASSERT_FALSE(stored) << c.name;
    EXPECT_EQ(stored.error().Text(), c.want) << c.name;
    ASSERT_FALSE(accepted) << c.name;
    EXPECT_EQ(accepted.error().Text(), c.want) << c.name;
    // The table was empty before the two calls, so a failed lookup shows that neither of them
    // wrote the contact.
    EXPECT_FALSE(service().Lookup(kCtx, fp)) << c.name;
  }
}

TEST_F(ContactsTest, AcceptInviteRefusals) {
  // A valid invite of another kind, so that what refuses it is the kind check and not the parser.
  auto offer = invites::GenerateMailboxServiceOffer(dir_.string(), 72h, bob_, "offer-1", {});
  ASSERT_TRUE(offer) << offer.error().Text();
  const std::string garbage = "norvex://invite/!!";
  // The expected text is taken from the parser itself. The test asks only that AcceptInvite hands
  // the error on unchanged, whatever its wording.
  auto parseError = invites::Parse(garbage);
  ASSERT_FALSE(parseError);
  const std::string padded = " " + inviteOf(ann_);
  auto paddedError = invites::Parse(padded);
  ASSERT_FALSE(paddedError);
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"not an invite", garbage, parseError.error().Text()},
      {"padded text is not trimmed", padded, paddedError.error().Text()},
      {"mailbox kind", offer->InviteString,
       "invite kind \"mailbox_service_offer\" is not a direct-message invite"},
  };
  for (const auto& c : cases) {
    auto accepted = service().AcceptInvite(kCtx, c.text);
    ASSERT_FALSE(accepted) << c.name;
    EXPECT_EQ(accepted.error().Text(), c.want) << c.name;
  }
  // None of the refused texts left a contact behind.
  auto list = service().List(kCtx);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());

  // The application layer stores the issuer of other kinds itself.
  auto verified = invites::Parse(offer->InviteString);
  ASSERT_TRUE(verified) << verified.error().Text();
  // The same offer that AcceptInvite refused is stored here, because StoreVerified does not look
  // at the kind.
  auto stored = service().StoreVerified(kCtx, *verified);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->Fingerprint, bob_.Fingerprint);
  EXPECT_EQ(stored->InviteBlob, offer->InviteString);
}

// Store failures come back wrapped with the step that met them.
TEST_F(ContactsTest, StoreFailures) {
  // Ann must already be in the table: the trigger further down fires on UPDATE, and only a second
  // store of the same contact takes that branch of the upsert.
  ASSERT_TRUE(service().StoreVerified(kCtx, verifiedOf(ann_)));
  const auto invite = verifiedOf(ann_);
  // A context that is already canceled makes the first database call of each method fail. For
  // StoreVerified that is the roster query, which is why its error does not mention the upsert.
  auto [ended, cancel] = WithCancel(kCtx);
  cancel();
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"StoreVerified", errorText(service().StoreVerified(ended, invite)),
       "query pinned channel members: context canceled"},
      {"List", errorText(service().List(ended)), "query contacts: context canceled"},
      {"Lookup", errorText(service().Lookup(ended, ann_.Fingerprint)),
       "lookup contact: context canceled"},
      {"SetVerified", errorText(service().SetVerified(ended, ann_.Fingerprint, true)),
       "update contact verified: context canceled"},
      {"Delete", errorText(service().Delete(ended, ann_.Fingerprint)),
       "delete contact: context canceled"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // The reads before the write still work with this trigger in place, so the failure comes from
  // the upsert itself and carries its wrapping.
  exec(
      "CREATE TRIGGER no_contacts BEFORE UPDATE ON contacts BEGIN SELECT RAISE(ABORT, 'read "
      "only'); END");
  auto stored = service().StoreVerified(kCtx, invite);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().Text(), "upsert contact: read only");
}

// Every file of a directory, read whole.
std::string allFiles(const fs::path& dir) {
  // The files are joined in whatever order the directory yields them, which does not matter to a
  // search for a text inside one of them.
  std::string out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    // Binary mode keeps the database bytes as they are.
    std::ifstream in(entry.path(), std::ios::binary);
    out.append(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// A channel invite carries the channel's password and shared key. Stored as a contact's invite
// it must leave neither in any file of the profile: not in the clear, not as the invite text
// that encodes them.
TEST_F(ContactsTest, ChannelSecretsAreNotStoredInTheClear) {
  const std::string password = "correct-horse-battery-staple";
  // The key is searched for in the base64url form in which it is handed to the invite.
  const std::string sharedKey = Base64URLEncode(Bytes(32, 0xc3));
  // The generator gets a directory outside the profile's. Anything it writes there would otherwise
  // be read along with the profile's files and could hold the very texts that must not be found.
  std::string qrPattern = (fs::temp_directory_path() / "norvex-contacts-qr-XXXXXX").string();
  ASSERT_NE(::mkdtemp(qrPattern.data()), nullptr);
  const fs::path qrDir = qrPattern;
  auto bundle = invites::GenerateChannel(qrDir.string(), 0s, ann_,
                                         "0123456789abcdef0123456789abcdef", "general", password,
                                         true, "", 0, 0, "", sharedKey, {}, "", "", "", 0, 0, {});
  fs::remove_all(qrDir);
  ASSERT_TRUE(bundle) << bundle.error().Text();
  auto verified = invites::Parse(bundle->InviteString);
  ASSERT_TRUE(verified) << verified.error().Text();
  auto stored = service().StoreVerified(kCtx, *verified);
  ASSERT_TRUE(stored) << stored.error().Text();
  // Callers still get the whole invite text back, although the row holds it sealed.
  EXPECT_EQ(stored->InviteBlob, bundle->InviteString);
  auto listed = service().List(kCtx);
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_EQ(listed->front().InviteBlob, bundle->InviteString);

  // Moves what is still in the write-ahead log into the database file and empties the log, so the
  // search below sees the rows in the main file.
  ASSERT_TRUE(store_->Exec(kCtx, "PRAGMA wal_checkpoint(TRUNCATE)"));
  const std::string files = allFiles(dir_);
  // Guards the checks that follow: they expect to find nothing, and would pass just as well if no
  // file had been read.
  ASSERT_NE(files.find("CREATE TABLE contacts"), std::string::npos) << "the database was read";
  EXPECT_EQ(files.find(password), std::string::npos);
  EXPECT_EQ(files.find(sharedKey), std::string::npos);
  // The invite text may be split across database pages; no piece of it may be there.
  const std::string& text = bundle->InviteString;
  // Pieces of 24 characters, side by side. A text of 100 characters is checked at 0, 24, 48 and
  // 72; the last 4 characters do not fill a piece and are left out.
  for (size_t at = 0; at + 24 <= text.size(); at += 24) {
    EXPECT_EQ(files.find(text.substr(at, 24)), std::string::npos) << "invite text at " << at;
  }
}

// Rows written before invites were sealed hold the plain invite text; they read as they are,
// and the next write seals them. A sealed value that does not open is an error, never taken for
// an invite.
TEST_F(ContactsTest, StoredInviteTexts) {
  const std::string text = inviteOf(ann_);
  // Puts a value into the invite column as it is, past the sealing in the service, and replaces
  // the row of the step before.
  auto insert = [&](const std::string& blob) {
    exec("DELETE FROM contacts");
    auto r = store_->Exec(kCtx,
                          "INSERT INTO contacts (fingerprint, nickname, identity_public_key, "
                          "device_public_key, invite_blob, created_at) VALUES (?, 'Ann', ?, ?, ?, "
                          "'2026-01-01T00:00:00Z')",
                          ann_.Fingerprint, ann_.IdentityPublicKey, ann_.Device.PublicKey, blob);
    ASSERT_TRUE(r) << r.error().Text();
  };
  // Reads the raw column, which the service itself never hands out.
  auto column = [&] {
    auto row = store_->QueryRow(kCtx, "SELECT invite_blob FROM contacts");
    std::string blob;
    EXPECT_TRUE(row && row->Scan(blob));
    return blob;
  };
  for (const std::string& plain : {text, std::string()}) {
    insert(plain);
    auto old = service().Lookup(kCtx, ann_.Fingerprint);
    ASSERT_TRUE(old) << old.error().Text();
    EXPECT_EQ(old->InviteBlob, plain);
    auto list = service().List(kCtx);
    ASSERT_TRUE(list && list->size() == 1) << errorText(list);
    EXPECT_EQ(list->front().InviteBlob, plain);
  }

  // The row inserted last is still there, so this goes through the update branch of the upsert and
  // shows that an old row becomes sealed when it is written again.
  ASSERT_TRUE(service().StoreVerified(kCtx, verifiedOf(ann_)));
  const std::string sealed = column();
  // A sealed value must not look like a plain invite, or it would be returned as one without being
  // opened.
  EXPECT_FALSE(sealed.starts_with(invites::kInvitePrefix)) << sealed;
  auto reread = service().Lookup(kCtx, ann_.Fingerprint);
  ASSERT_TRUE(reread) << reread.error().Text();
  EXPECT_TRUE(reread->InviteBlob.starts_with(invites::kInvitePrefix));

  // Under another storage key, or changed, the sealed text does not open.
  const std::string wantOther =
      "lookup contact: contact " + ann_.Fingerprint +
      ": open stored invite: wrong storage key, or the sealed value was altered";
  // Another service on the same store, differing only in its key.
  EXPECT_EQ(errorText(Service(*store_, SecretBytes(32, 0x01)).Lookup(kCtx, ann_.Fingerprint)),
            wantOther);
  std::string altered = sealed;
  // Picks a character that differs from the one in place: an 'A' becomes 'B', and anything else
  // becomes 'A'. Writing a fixed character could leave the value unchanged.
  altered[10] = altered[10] == 'A' ? 'B' : 'A';
  insert(altered);
  EXPECT_EQ(errorText(service().Lookup(kCtx, ann_.Fingerprint)), wantOther);
  // Neither a plain invite nor a value that can be opened. Only the start of the error is
  // compared; it names the contact, so a failing list tells which row is to blame.
  insert("not an invite");
  EXPECT_TRUE(errorText(service().List(kCtx))
                  .starts_with("contact " + ann_.Fingerprint + ": open stored invite: "))
      << errorText(service().List(kCtx));
}

}  // namespace
}  // namespace norvex::contacts
