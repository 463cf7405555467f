/*
 * Exercises channel storage from both ends: what a write leaves in the SQLite rows, and what the
 * reads make of rows that the tests have altered with SQL. The first tests need no database and
 * pin the forms of names, random ids, key hints and password verifiers. The rest build on two
 * fixtures: one makes channel and metadata pairs and saves them, the other adds two stored
 * channels for messages to go into. Tests write through the service, sometimes overwrite a column
 * directly, then read back through the service, so stored text, error wording and list order are
 * all fixed here.
 */
#include "norvex/channels/service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/channels/channels_test_util.h"
#include "norvex/channels/members.h"
#include "norvex/channels/password.h"
#include "norvex/channels/pinned_members.h"
#include "norvex/identity/identity.h"
#include "norvex/storage/sqlite/store.h"

namespace norvex::channels {
namespace {

// An empty string passes too, so callers check the length separately.
bool isLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The cases fix the order of the steps: trim, lower-case, drop one "#", then check what is left.
// Nothing is trimmed after the hash goes, which is why "# dev" fails on its blank. Trimming and
// the letter and digit test work on Unicode: U+3000 counts as a blank, while Greek capitals and an
// Arabic digit are accepted.
TEST(ChannelNames, Normalise) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;     // when it normalises
    std::string wantErr;  // otherwise
  } cases[] = {
      {"blanks, hash, capitals", "  #Dev-Team_2 \t", "dev-team_2", ""},
      {"non-latin letters and digits", "#ΑΘΗΝΑ٣", "αθηνα٣", ""},
      {"only hash", "#", "", "channel name cannot be empty"},
      {"only blanks", " \u3000 ", "", "channel name cannot be empty"},
      {"inner blank", "a b", "", "channel names may only contain letters, digits, -, and _"},
      {"second hash stays", "##dev", "",
       "channel names may only contain letters, digits, -, and _"},
      {"blank after hash stays", "# dev", "",
       "channel names may only contain letters, digits, -, and _"},
      {"punctuation", "dev!", "", "channel names may only contain letters, digits, -, and _"},
      {"invalid utf-8", "dev\xff", "", "channel names may only contain letters, digits, -, and _"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = normalizeChannelName(c.in);
    // An empty wantErr marks a case that must succeed; the assertion stops the test before a
    // failed result is dereferenced.
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(errorText(got), c.wantErr);
    }
  }
  // The reference form does not validate. "##Dev" loses one hash and keeps the other as "#dev", a
  // text that normalizeChannelName would refuse.
  EXPECT_EQ(normalizeChannelRef("  ##Dev "), "#dev");
  EXPECT_EQ(normalizeChannelRef(""), "");
  EXPECT_EQ(identity::NormalizeFingerprint(" AbC\n"), "abc");
}

// Lengths follow from the encodings: 16 bytes give 32 hex digits, and 32 bytes are 256 bits, which
// take 43 base64 characters of 6 bits without padding. The inequality checks would catch a
// generator that repeats itself; a chance match of 64 or 128 random bits is negligible.
TEST(ChannelRandom, Forms) {
  const std::string id = randomHex(16);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(isLowerHex(id));
  EXPECT_NE(id, randomHex(16));
  const std::string hint = randomKeyFingerprint();
  EXPECT_EQ(hint.size(), 16u);
  EXPECT_TRUE(isLowerHex(hint));
  EXPECT_NE(hint, randomKeyFingerprint());
  const std::string seed = randomBase64(32);
  EXPECT_EQ(seed.size(), 43u);
  // Decoding proves that the 43 characters carry the full 32 bytes, which the length alone does
  // not show.
  auto decoded = Base64URLDecode(seed);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 32u);
}

// RFC 9106, section 5.3: checks the libargon2 call the verifiers go through, secret and
// associated data included.
TEST(ChannelPassword, Argon2idMatchesRFC9106) {
  // Each input is filled with a byte of its own, so passing two of them in the wrong order would
  // change the tag.
  const Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  auto tag = argon2idDerive({.TimeCost = 3,
                             .MemoryKiB = 32,
                             .Lanes = 4,
                             .Password = password,
                             .Salt = salt,
                             .Secret = secret,
                             .AssociatedData = ad,
                             .OutLen = 32});
  ASSERT_TRUE(tag) << tag.error().Text();
  EXPECT_EQ(HexEncode(*tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// The password is used exactly as typed, blanks included, so a caller that trims it on one side
// only would lock the user out. Sizes are those of unpadded base64url: 22 characters for a 16-byte
// salt and 43 for a 32-byte verifier.
TEST(ChannelPassword, VerifierRoundTrip) {
  auto made = passwordVerifier(" s3cret ");
  ASSERT_TRUE(made) << made.error().Text();
  const auto& [salt, verifier] = *made;
  EXPECT_EQ(salt.size(), 22u);
  EXPECT_EQ(verifier.size(), 43u);
  // Malformed input must give false like a wrong password, since verifyPassword has no way to
  // report an error. The 22 letters "A" decode to a well-formed 16-byte salt, so that case gets as
  // far as comparing and fails on the derived value. "AAAA" decodes to 3 bytes, under Argon2's
  // minimum of 8, so there the derivation itself is refused.
  struct Case {
    const char* name;
    std::string password, salt, verifier;
    bool want;
  } cases[] = {
      {"same text", " s3cret ", salt, verifier, true},
      {"trimmed text", "s3cret", salt, verifier, false},
      {"wrong password", "secret", salt, verifier, false},
      {"salt not base64url", " s3cret ", "not base64!", verifier, false},
      {"padded salt", " s3cret ", salt + "==", verifier, false},
      {"empty verifier", " s3cret ", salt, "", false},
      {"short verifier", " s3cret ", salt, verifier.substr(0, 22), false},
      {"verifier of another salt", " s3cret ", std::string(22, 'A'), verifier, false},
      {"salt too short for argon2", " s3cret ", "AAAA", verifier, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verifyPassword(c.password, c.salt, c.verifier), c.want);
  }
  EXPECT_TRUE(constantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2, 3}));
  EXPECT_FALSE(constantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2, 4}));
  // Inputs of different length are unequal even when the shorter one is a prefix of the longer.
  EXPECT_FALSE(constantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2}));
}

// Supplies channels for the store tests. Normal rows go in through the service's own save, and
// corrupt then replaces their JSON behind its back, which is how a test gets metadata that the
// service would not write itself.
class ChannelStoreTest : public testing::StoreTest {
 protected:
  // A stored channel named name, with the given metadata.
  std::pair<Channel, channelMetadata> channel(const std::string& id, const std::string& name,
                                              Time created = Time::FromUnix(1767225600)) {
    // Nothing is written here: the pair reaches the database only when a test passes it to save,
    // so tests can change fields first. The default time is 2026-01-01T00:00:00Z, and no key seed
    // is set.
    Channel c;
    c.ID = id;
    c.Name = name;
    c.CreatedAt = created;
    channelMetadata m;
    m.Version = 1;
    m.CreatedBy = "owner-fp";
    m.Role = "owner";
    m.Joined = true;
    m.KeyVersion = 1;
    m.MemberVersion = 1;
    return {c, m};
  }

  // The assertion needs a function returning void and leaves only this helper; after a failure the
  // calling test is marked failed but keeps running.
  void save(const std::pair<Channel, channelMetadata>& c) {
    auto r = service().save(kCtx, c.first, c.second);
    ASSERT_TRUE(r) << r.error().Text();
  }

  // An UPDATE that matches no row still succeeds, so the channel must have been saved before, or
  // the test would go on with nothing corrupted.
  void corrupt(const std::string& id, const std::string& json) {
    auto r = store_->Exec(kCtx, "UPDATE channel_state SET metadata_json = ? WHERE channel_id = ?",
                          json, id);
    ASSERT_TRUE(r) << r.error().Text();
  }
};

// Pins the stored JSON as a format: which keys appear, in which order, and which are left out when
// empty.
TEST_F(ChannelStoreTest, MetadataJSONKeyOrderAndOmissions) {
  auto [c, m] = channel("c1", "dev");
  // With everything at its default, five keys are still written; the others are dropped rather
  // than stored as empty strings or zeros.
  m = channelMetadata{};
  save({c, m});
  EXPECT_EQ(text("SELECT metadata_json FROM channel_state"),
            R"({"version":0,"created_by":"","role":"","joined":false,"password_protected":false})");

  // Each field gets a value that is not empty or zero, so none can be missing from the JSON
  // through the omission rule. A field added to the metadata should be set here and its key added
  // to the list below.
  m = channelMetadata{.Version = 1,
                      .Topic = "t",
                      .CreatedBy = "fp",
                      .Role = "owner",
                      .Joined = true,
                      .JoinedAt = "2026-01-01T00:00:00.5Z",
                      .PasswordProtected = true,
                      .PasswordSalt = "salt",
                      .PasswordVerifier = "ver",
                      .KeySeed = SecretString(43, 'K'),
                      .KeyFingerprint = "kf",
                      .KeyVersion = 2,
                      .MemberVersion = 3,
                      .MemberHash = "mh",
                      .PendingKeyHint = "pkh",
                      .PendingKeyVersion = 4,
                      .PendingMemberVersion = 5,
                      .PendingMemberHash = "pmh",
                      .PendingKeyDetectedAt = "2026-01-02T00:00:00Z",
                      .PendingMemberDetectedAt = "2026-01-03T00:00:00Z",
                      .LastTransitionKind = "rekey",
                      .LastTransitionFingerprint = "tf",
                      .LastTransitionKeyFromVersion = 1,
                      .LastTransitionMemberFromVersion = 3};
  save({c, m});
  const std::string json = text("SELECT metadata_json FROM channel_state");
  auto j = ParseJSON(json);
  ASSERT_TRUE(j);
  // The keys are compared as a sequence, not as a set, so this relies on the parsed object
  // iterating in document order; a parser that sorted its keys would fail the check.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version",
                                            "topic",
                                            "created_by",
                                            "role",
                                            "joined",
                                            "joined_at",
                                            "password_protected",
                                            "password_salt",
                                            "password_verifier",
                                            "key_seed",
                                            "key_fingerprint",
                                            "key_version",
                                            "member_version",
                                            "member_hash",
                                            "pending_key_hint",
                                            "pending_key_version",
                                            "pending_member_version",
                                            "pending_member_hash",
                                            "pending_key_detected_at",
                                            "pending_member_detected_at",
                                            "last_transition_kind",
                                            "last_transition_fingerprint",
                                            "last_transition_key_from_version",
                                            "last_transition_member_from_version"}));
  // The seed is stored sealed: its plain text appears nowhere in the row.
  EXPECT_EQ(json.find(std::string(43, 'K')), std::string::npos);

  // Reads the row back through the service, which has to open the sealed seed and parse the stored
  // times. The ".5" in joined_at becomes 500000000 nanoseconds, and the two pending times fall one
  // and two days (86400 and 172800 seconds) after the default creation time.
  auto got = service().lookupWithMetadata(kCtx, "c1");
  ASSERT_TRUE(got) << got.error().Text();
  const auto& [gc, gm] = *got;
  EXPECT_EQ(gm.KeySeed, SecretString(43, 'K'));
  EXPECT_EQ(gm.LastTransitionMemberFromVersion, 3);
  EXPECT_EQ(gc.JoinedAt, Time::FromUnix(1767225600, 500000000));
  EXPECT_EQ(gc.PendingKeyAt, Time::FromUnix(1767312000));
  EXPECT_EQ(gc.PendingMemberAt, Time::FromUnix(1767398400));
  EXPECT_EQ(gc.PendingMemberHash, "pmh");
  EXPECT_TRUE(gc.PasswordProtected);
  EXPECT_EQ(gc.LastTransitionKind, "rekey");

  // Another profile's storage key cannot open the seed.
  auto other = Service(*store_, testing::storageKey(0x01)).lookupWithMetadata(kCtx, "c1");
  EXPECT_TRUE(errorText(other).starts_with("decode channel metadata: key seed: "))
      << errorText(other);
}

// A row that does not decode makes its reads fail with an error instead of being skipped, given
// defaults or repaired. One bad row is enough to fail the whole List, while a lookup of another
// channel still works.
TEST_F(ChannelStoreTest, CorruptRowsFailTheirReadsAndStayStored) {
  save(channel("good", "good"));
  save(channel("bad", "bad"));
  struct Case {
    const char* name;
    std::string json;
    std::string wantErr;
  } cases[] = {
      {"not json", "{", "decode channel metadata: unexpected end of JSON input"},
      {"not an object", "[]",
       "decode channel metadata: json: cannot unmarshal array into Go value of type "
       "channels.channelMetadata"},
      {"wrong type", R"({"key_version":"2"})",
       "decode channel metadata: json: cannot unmarshal string into Go struct field "
       "channelMetadata.key_version of type int64"},
      {"joined_at", R"({"joined_at":"yesterday"})",
       "parse channel joined_at: parsing time \"yesterday\" as "
       "\"2006-01-02T15:04:05.999999999Z07:00\": cannot parse \"yesterday\" as \"2006\""},
      {"pending_key_detected_at", R"({"pending_key_detected_at":"x"})",
       "parse channel pending_key_detected_at: parsing time \"x\" as "
       "\"2006-01-02T15:04:05.999999999Z07:00\": cannot parse \"x\" as \"2006\""},
      {"pending_member_detected_at", R"({"pending_member_detected_at":"x"})",
       "parse channel pending_member_detected_at: parsing time \"x\" as "
       "\"2006-01-02T15:04:05.999999999Z07:00\": cannot parse \"x\" as \"2006\""},
      {"key seed not base64url", R"({"key_seed":"!!"})",
       "decode channel metadata: key seed: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corrupt("bad", c.json);
    // Three ways to reach the row must report the same error: lookupWithMetadata, Lookup through
    // the normalised name ("#BAD" becomes "bad"), and List, which meets it among the others.
    EXPECT_EQ(errorText(service().lookupWithMetadata(kCtx, "bad")), c.wantErr);
    EXPECT_EQ(errorText(service().Lookup(kCtx, "#BAD")), c.wantErr);
    EXPECT_EQ(errorText(service().List(kCtx)), c.wantErr);
    EXPECT_TRUE(service().lookupWithMetadata(kCtx, "good"));
    // The stored text must match byte for byte, which shows that the failed reads wrote nothing
    // back.
    EXPECT_EQ(text("SELECT metadata_json FROM channel_state WHERE channel_id = 'bad'"), c.json);
  }
  // A sealed seed whose bytes were changed no longer opens.
  auto [c, m] = channel("bad", "bad");
  // Saving over the row also has to work while its old metadata cannot be decoded. This puts back
  // valid JSON with a properly sealed seed for the next step to damage.
  m.KeySeed = SecretString(randomBase64(32));
  save({c, m});
  auto json = ParseJSON(text("SELECT metadata_json FROM channel_state WHERE channel_id = 'bad'"));
  ASSERT_TRUE(json);
  std::string sealed = (*json)["key_seed"];
  // The choice between "A" and "B" guarantees a real change: writing a fixed letter would leave
  // the text as it was whenever that letter already stood there. Both belong to the base64
  // alphabet, so the text still decodes and the failure comes from opening the altered bytes.
  sealed[10] = sealed[10] == 'A' ? 'B' : 'A';
  (*json)["key_seed"] = sealed;
  corrupt("bad", json->dump());
  EXPECT_TRUE(
      errorText(service().Lookup(kCtx, "bad")).starts_with("decode channel metadata: key seed: "));

  // The creation time is a column of its own, outside the JSON, so a row with good metadata can
  // still fail on it.
  exec("UPDATE channel_state SET created_at = 'soon' WHERE channel_id = 'good'");
  EXPECT_TRUE(errorText(service().Lookup(kCtx, "good")).starts_with("parse channel created_at: "));
}

// Covers how a reference finds its channel, what a repeated save may change, and the order of the
// list.
TEST_F(ChannelStoreTest, LookupAndList) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  save(channel(id, "dev", Time::FromUnix(1767225600, 500000000)));
  save(channel("c2", "ops", Time::FromUnix(1767225600)));  // same second, earlier
  save(channel("c3", "abc", Time::FromUnix(1767225600)));
  // A second save keeps the first creation time but takes the rest.
  auto again = channel(id, "dev", Time::FromUnix(1999999999));
  again.first.PasswordHint = "password required";
  save(again);

  // An id is compared after trimming but with its case kept, while a name is compared in
  // normalised form. The capitalised id therefore finds nothing: lower-cased it equals the stored
  // id, but that form is only matched against names.
  struct Case {
    const char* name;
    std::string ref;
    std::string wantID;  // empty: not found
  } cases[] = {
      {"name with hash and capitals", "  #DEV ", id},
      {"id with blanks", " " + id + "\t", id},
      {"id is not case folded", "0123456789ABCDEF0123456789ABCDEF", ""},
      {"unknown", "#nope", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = service().Lookup(kCtx, c.ref);
    ASSERT_TRUE(got) << got.error().Text();
    // Lookup reports an unknown channel as an empty optional inside a successful result;
    // lookupWithMetadata turns the same case into an error that quotes the reference with its hash
    // and capitals.
    EXPECT_EQ(got->has_value() ? (*got)->ID : "", c.wantID);
    auto withMeta = service().lookupWithMetadata(kCtx, c.ref);
    if (c.wantID.empty()) {
      EXPECT_EQ(errorText(withMeta), "unknown channel " + c.ref);
    } else {
      EXPECT_TRUE(withMeta) << errorText(withMeta);
    }
  }
  auto dev = service().Lookup(kCtx, "dev");
  ASSERT_TRUE(dev && *dev);
  // The later time 1999999999 from the second save was ignored, while the password hint from the
  // same save was taken.
  EXPECT_EQ((*dev)->CreatedAt, Time::FromUnix(1767225600, 500000000));
  EXPECT_EQ((*dev)->PasswordHint, "password required");

  // The invite lookup trims its argument but matches ids only. The name "ops" gives an empty
  // optional, not an error, although a channel of that name exists.
  auto target = service().lookupExistingInviteTarget(kCtx, " c2 ");
  ASSERT_TRUE(target && *target);
  EXPECT_EQ((*target)->first.Name, "ops");
  auto byName = service().lookupExistingInviteTarget(kCtx, "ops");
  ASSERT_TRUE(byName);
  EXPECT_FALSE(byName->has_value());

  // By the stored time text ("….5Z" before "…Z" within one second), then name.
  auto all = service().List(kCtx);
  ASSERT_TRUE(all) << all.error().Text();
  std::vector<std::string> names;
  for (const auto& c : *all) names.push_back(c.Name);
  // "dev" comes first because "." sorts before "Z" in the stored text. "abc" and "ops" share one
  // time, so the name decides, although "ops" was saved earlier.
  EXPECT_EQ(names, (std::vector<std::string>{"dev", "abc", "ops"}));
}

// Starts each test with two channels, c1 "dev" and c2 "ops", so that a test can put messages in
// one and check that the other's stay out.
class ChannelHistoryTest : public ChannelStoreTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because the saves below go through the store.
    ChannelStoreTest::SetUp();
    save(channel("c1", "dev"));
    save(channel("c2", "ops"));
  }

  static Message message(std::string messageID, std::string body, Time at,
                         std::string channelID = "c1") {
    // The row ID is left unset; insertMessage returns the message with the one it was stored
    // under.
    return Message{.MessageID = std::move(messageID),
                   .ChannelID = std::move(channelID),
                   .Kind = "message",
                   .SenderFingerprint = "fp",
                   .SenderLabel = "Ann",
                   .BodyPlaintext = std::move(body),
                   .CreatedAt = at};
  }
};

// Follows messages from insertion to History: the order they come back in, which of them are
// indexed, and how blanks in a message id are treated.
TEST_F(ChannelHistoryTest, OrderAndIndex) {
  const Time t = Time::FromUnix(1767225600);
  // EXPECT is used because an ASSERT cannot return from a lambda that yields a value. On failure
  // an empty message comes back, so the test runs on without dereferencing an error.
  auto insert = [&](Message m) {
    auto r = service().insertMessage(kCtx, std::move(m));
    EXPECT_TRUE(r) << errorText(r);
    return r.value_or(Message{});
  };
  const Message late =
      insert(message(" m-late ", "half a second later", t.Add(std::chrono::milliseconds(500))));
  // An id of blanks only counts as no id: the note gets a history row but no index row, and reads
  // back with an empty MessageID. Its body keeps its blanks.
  const Message note = insert(message("  ", " note ", t));
  insert(message("m-other", "other channel", t, "c2"));
  // Row IDs grow with insertion, so the order checked below cannot come from the time texts and
  // the IDs agreeing by accident only if the times decide; here "late" has both the smaller ID and
  // the earlier text.
  EXPECT_GT(note.ID, late.ID);
  EXPECT_EQ(late.MessageID, " m-late ");  // returned as given, indexed trimmed

  auto h = service().History(kCtx, "#Dev");
  ASSERT_TRUE(h) << h.error().Text();
  ASSERT_EQ(h->second.size(), 2u);
  EXPECT_EQ(h->first.ID, "c1");
  // The stored texts give the order: a whole second's text sorts after its half.
  EXPECT_EQ(h->second[0].MessageID, "m-late");
  EXPECT_EQ(h->second[0].ID, late.ID);
  EXPECT_EQ(h->second[0].SenderLabel, "Ann");
  EXPECT_EQ(h->second[1].BodyPlaintext, " note ");
  EXPECT_EQ(h->second[1].MessageID, "");
  EXPECT_EQ(h->second[1].CreatedAt, t);
  // The two index rows belong to "m-late" and "m-other"; the note adds none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_message_index"), 2);

  EXPECT_EQ(errorText(service().History(kCtx, "#nope")), "unknown channel #nope");
  // As with List, a single row with an unreadable time fails the whole history instead of being
  // left out.
  exec("UPDATE channel_messages SET created_at = 'x' WHERE body_plaintext = ' note '");
  EXPECT_TRUE(
      errorText(service().History(kCtx, "dev")).starts_with("parse channel message created_at: "));
}

// Stored times drop the fraction's trailing zeros, so their text sorts ".12Z" before ".1Z":
// local fractions go by their instant. A whole second (the wire carries only the second a
// message was sent in) stays after the fractions of its second in the channel list and the
// history; the removal list and the pinned roster rows order plain instants.
TEST_F(ChannelHistoryTest, TimesWithinOneSecondAreListedInTimeOrder) {
  // Row k of each table is stored at kSuffixes[k].
  const char* kSuffixes[] = {".999999999Z", ".12Z", "Z", ".1Z"};
  // This time is only a placeholder for the insert; the UPDATE in the loop replaces it with the
  // exact text under test.
  const Time t = Time::FromUnix(1767225600);
  for (int k = 0; k < 4; ++k) {
    const std::string time = std::string("2026-05-22T20:36:14") + kSuffixes[k];
    // Each round puts the same time text into four tables: a channel xk, a message mk and a
    // tombstone rk in c1, and a roster row for "peer" in xk. Going through SQL fixes the text
    // itself instead of relying on how the service formats a time.
    save(channel(Sprintf("x%d", k), Sprintf("x%d", k)));
    exec(Sprintf("UPDATE channel_state SET created_at = '%s' WHERE channel_id = 'x%d'", time, k));
    ASSERT_TRUE(service().insertMessage(kCtx, message(Sprintf("m%d", k), Sprintf("m%d", k), t)));
    exec(Sprintf("UPDATE channel_messages SET created_at = '%s' WHERE body_plaintext = 'm%d'", time,
                 k));
    exec(
        Sprintf("INSERT INTO channel_member_tombstones (channel_id, fingerprint, nickname, role, "
                "removed_at) VALUES ('c1', 'f%d', 'r%d', 'member', '%s')",
                k, k, time));
    exec(
        Sprintf("INSERT INTO channel_members (channel_id, fingerprint, nickname, role, "
                "created_at, updated_at) VALUES ('x%d', 'peer', 'p%d', 'member', "
                "'2026-01-01T00:00:00Z', '%s')",
                k, k, time));
  }
  std::vector<std::string> channels;
  auto all = service().List(kCtx);
  ASSERT_TRUE(all) << errorText(all);
  for (const auto& c : *all) {
    // The fixture's own channels c1 and c2 are in the list too and are passed over here.
    if (c.Name.starts_with("x")) channels.push_back(c.Name);
  }
  std::vector<std::string> history;
  auto h = service().History(kCtx, "c1");
  ASSERT_TRUE(h) << errorText(h);
  for (const auto& m : h->second) history.push_back(m.BodyPlaintext);
  std::vector<std::string> removed;
  auto r = ListRemovedMembers(service(), kCtx, "c1");
  ASSERT_TRUE(r) << errorText(r);
  for (const auto& m : r->second) removed.push_back(m.Nickname);
  auto pinned = LookupPinnedMemberContact(kCtx, *store_, "peer");
  ASSERT_TRUE(pinned && *pinned) << errorText(pinned);

  using V = std::vector<std::string>;
  // Counted from the whole second, rows 0 to 3 stand at .999999999, .12, 0 and .1. The channel
  // list and the history sort the fractions upwards and put the whole second last: 3, 1, 0, 2.
  // Removals run by plain instant from the latest, so the whole second is again last but the
  // fractions are reversed: 0, 1, 3, 2. Among the pinned rows the latest instant wins, which is
  // row 0.
  struct Case {
    const char* name;
    V got;
    V want;
  } cases[] = {
      {"channel list", channels, V{"x3", "x1", "x0", "x2"}},
      {"history", history, V{"m3", "m1", "m0", "m2"}},
      {"removed members, latest first", removed, V{"r0", "r1", "r3", "r2"}},
      {"the newest pinned row names the peer", V{(*pinned)->Nickname}, V{"p0"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// A repeated message id must fail without leaving its history row behind, both when the service
// works directly on the store and when it is bound to a transaction that the caller holds.
TEST_F(ChannelHistoryTest, DuplicateMessageIDLeavesNoSecondRow) {
  const Time t = Time::FromUnix(1767225600);
  ASSERT_TRUE(service().insertMessage(kCtx, message("dup", "first", t)));
  struct Case {
    const char* name;
    bool inTx;
  } cases[] = {{"on the store", false}, {"inside a transaction", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Message> r;
    if (c.inTx) {
      auto tx = store_->Begin(kCtx);
      ASSERT_TRUE(tx);
      Service bound = service(*tx);
      // The leading blank shows that uniqueness applies to the trimmed id: " dup" collides with
      // the stored "dup". The failed insert has to undo its own work without ending the caller's
      // transaction, or the note after it could not be written and committed.
      r = bound.insertMessage(kCtx, message(" dup", "second", t));
      // The transaction stays usable: what it wrote besides the duplicate commits.
      ASSERT_TRUE(bound.insertMessage(kCtx, message("", "note in tx", t)));
      ASSERT_TRUE(tx->Commit());
    } else {
      r = service().insertMessage(kCtx, message(" dup", "second", t));
    }
    ASSERT_FALSE(r);
    // The error answers to both causes, so a caller can test for the duplicate specifically or for
    // a constraint failure in general.
    EXPECT_TRUE(IsError(r.error(), ErrDuplicateMessage));
    EXPECT_TRUE(IsError(r.error(), sqlite::ErrConstraint));
    EXPECT_EQ(r.error().Text(),
              "insert channel message index: UNIQUE constraint failed: "
              "channel_message_index.message_id");
    // These counts run after the commit, so in the transaction case they show that the duplicate's
    // history row was not committed along with the note. The index stays at one row because the
    // note has no message id.
    EXPECT_EQ(count("SELECT COUNT(*) FROM channel_messages WHERE body_plaintext = 'second'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM channel_message_index"), 1);
  }
  // The note is written only in the transaction case, so exactly one row shows that the commit
  // kept it despite the refused duplicate.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_messages WHERE body_plaintext = 'note in tx'"), 1);
}

}  // namespace
}  // namespace norvex::channels
