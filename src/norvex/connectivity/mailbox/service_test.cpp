/*
 * Exercises the mailbox service from the outside through its public calls, and from the inside
 * through ServiceInternals, which reaches the private recorders and the count refresh. The tests
 * that need a service get it from a fixture that opens a new set of peers for each of them, so
 * nothing one test stores is seen by the next. Most of them drive the service and then read a
 * State snapshot. A snapshot does not follow later changes, so it has to be taken again after each
 * step. Time comes from the fixture's clock, which the tests advance themselves, so time stamps
 * can be compared exactly.
 */
#include "norvex/connectivity/mailbox/service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvex/base/json.h"
#include "norvex/connectivity/mailbox/mailbox_internal.h"
#include "norvex/connectivity/mailbox/mailbox_test_util.h"
#include "norvex/identity/identity.h"

namespace norvex::mailbox {
namespace {

// Holds the peers for one test. GoogleTest builds a new fixture object per test, so a State
// checked here starts from what Start left, and a dropped table or a recorded error ends with its
// test.
class ServiceTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the bodies may use p_ without
  // checking it for null.
  void SetUp() override {
    auto p = testing::OpenPeers();
    ASSERT_TRUE(p) << p.error().Text();
    // The result p is local to this function, so the ownership has to move into p_. The references
    // that mailbox() hands out stay good only as long as p_ holds the peers.
    p_ = std::move(*p);
  }

  Service& mailbox() { return *p_->mailbox; }

  // Writes to the store directly, past the service, so the counts in State do not follow until
  // refreshCounts runs. It returns void because ASSERT_TRUE leaves the function with a plain
  // return. That return ends only this helper: after a failed statement the calling test carries
  // on, already marked as failed.
  void exec(const std::string& sql) {
    auto r = p_->ann->Store->Exec(kCtx, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }

  std::unique_ptr<testing::Peers> p_;
};

// Uses TEST rather than the fixture because these text helpers need neither a store nor a service.
TEST(MailboxTextTest, FingerprintsAndTimes) {
  // Both steps of the normalisation show here: blanks, tabs and line ends around the text go, and
  // capitals become small letters. Empty input stays empty and is no error.
  EXPECT_EQ(identity::NormalizeFingerprint("  AbCDef0123\t\n"), "abcdef0123");
  EXPECT_EQ(identity::NormalizeFingerprint(""), "");

  const Time whole = Time::FromUnix(1'700'000'000);
  const Time fraction = Time::FromUnix(1'700'000'000, 120'000'000);
  const Time nanos = Time::FromUnix(1'700'000'000, 123'456'789);
  // Zeros at the end of the fraction are dropped: 120'000'000 ns is written as .12, and a whole
  // second gets no fraction at all. The texts therefore differ in length, and comparing them as
  // strings is not the same as comparing the times: "20.12Z" sorts before "20Z", because '.' comes
  // before 'Z'.
  EXPECT_EQ(timeString(fraction), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(timeString(whole), "2023-11-14T22:13:20Z");
  EXPECT_EQ(timeString(nanos), "2023-11-14T22:13:20.123456789Z");
  // The zero time has two forms: the empty string from timeString and no value from
  // formatOptionalTime. The State JSON further down differs from both and writes it out as year 1.
  EXPECT_EQ(timeString(Time()), "");
  EXPECT_EQ(formatOptionalTime(Time()), std::nullopt);
  EXPECT_EQ(formatOptionalTime(fraction), std::optional<std::string>("2023-11-14T22:13:20.12Z"));
  // What is written reads back as the same instant.
  EXPECT_EQ(ParseRFC3339(timeString(nanos)).value(), nanos);
}

TEST_F(ServiceTest, StartOnAnEmptyStore) {
  const State s = mailbox().State();
  const std::string fp = p_->ann->Identity.Fingerprint;
  EXPECT_EQ(s.OwnerFingerprint, fp);
  EXPECT_EQ(s.CanonicalMailboxFingerprint, fp);
  EXPECT_EQ(s.StartedAt, p_->clock.Now());
  // Built from an empty State with just the three start values filled in, so the comparison below
  // fails for any other field that Start sets, a LastError included.
  State want;
  want.StartedAt = s.StartedAt;
  want.OwnerFingerprint = fp;
  want.CanonicalMailboxFingerprint = fp;
  EXPECT_EQ(s, want);  // every count zero, nothing else set
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so it
  // would split the initialiser at its commas into further macro arguments.
  EXPECT_EQ(mailbox().FetchPolicy(), (FetchPolicy{std::chrono::seconds(30), std::chrono::minutes(1),
                                                  std::chrono::minutes(15)}));
  EXPECT_EQ(mailbox().FilePayloadPolicy(), DefaultFilePayloadPolicy());
  // The three byte limits are 64 MiB, 256 MiB and 128 MiB.
  EXPECT_EQ(DefaultFilePayloadPolicy(),
            (files::MailboxPayloadPolicy{"accept", 67108864, 268435456, 134217728, 4, 2, 4}));
  EXPECT_EQ(ServiceInternals::fileDataDir(mailbox()), "");
}

TEST_F(ServiceTest, FetchPolicyDefaultsAndFloor) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    Duration interval, backoff, max;
    FetchPolicy want;
  };
  // Zero and negative values both take the defaults. The fourth row fixes the order of the steps:
  // the back-off of 0 first becomes its default of 1 minute, and only then is the maximum of 20
  // seconds compared with it and raised to 1 minute. Comparing with the given 0 would have left
  // the maximum at 20 seconds. The last row passes through unchanged.
  const std::vector<Case> cases{
      {Duration(0), Duration(0), Duration(0), {seconds(30), minutes(1), minutes(15)}},
      {seconds(-5), seconds(-1), minutes(-3), {seconds(30), minutes(1), minutes(15)}},
      {seconds(10), minutes(2), minutes(1), {seconds(10), minutes(2), minutes(2)}},
      {seconds(5), Duration(0), seconds(20), {seconds(5), minutes(1), minutes(1)}},
      {seconds(45), seconds(45), seconds(100), {seconds(45), seconds(45), seconds(100)}},
  };
  // All cases run on one service. Each call replaces the whole policy, so the second row also
  // shows that a value not above zero goes to the default and not to what the row before it left.
  for (const auto& c : cases) {
    mailbox().ConfigureFetchPolicy(c.interval, c.backoff, c.max);
    EXPECT_EQ(mailbox().FetchPolicy(), c.want);
  }
}

// A policy is taken or refused as a unit. Were the values checked one by one, the second case
// would keep "hold" and replace just the 0; instead the mode goes back to "accept" with everything
// else.
TEST_F(ServiceTest, FilePayloadPolicyIsValidatedWhole) {
  struct Case {
    std::string name;
    files::MailboxPayloadPolicy given;
    files::MailboxPayloadPolicy want;
  };
  const files::MailboxPayloadPolicy def = DefaultFilePayloadPolicy();
  const std::vector<Case> cases{
      {"valid hold in capitals between blanks",
       {"  HOLD ", 10, 20, 30, 1, 1, 1},
       {"hold", 10, 20, 30, 1, 1, 1}},
      {"one invalid limit discards the valid mode", {"hold", 0, 20, 30, 1, 1, 1}, def},
      {"unknown mode", {"later", 10, 20, 30, 1, 1, 1}, def},
      {"last limit negative", {"accept", 10, 20, 30, 1, 1, -4}, def},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since every row fails at the same source line.
    SCOPED_TRACE(c.name);
    // Something else first, so that the default is seen to be stored, not merely kept.
    mailbox().ConfigureFilePayloadPolicy("accept", 1, 2, 3, 4, 5, 6);
    const auto& g = c.given;
    mailbox().ConfigureFilePayloadPolicy(g.Mode, g.MaxAutoBytes, g.MaxActiveBytes,
                                         g.MaxContactActiveBytes, g.MaxTransfers,
                                         g.MaxContactTransfers, g.MaxContacts);
    EXPECT_EQ(mailbox().FilePayloadPolicy(), c.want);
  }
  // Refusing a policy is silent: the service falls back to the default without recording an error,
  // even after the three invalid cases above.
  EXPECT_EQ(mailbox().State().LastError, "");
}

TEST_F(ServiceTest, FileDataDirIsTrimmed) {
  // Only the ends are trimmed; the blank inside "profile one" belongs to the path and stays.
  mailbox().ConfigureFileDataDir("  /data/profile one \t");
  EXPECT_EQ(ServiceInternals::fileDataDir(mailbox()), "/data/profile one");
}

// The steps build on one another: counters and the last error carry over from step to step, so
// moving or removing one changes what the later ones expect.
TEST_F(ServiceTest, RecordersChangeOnlyTheirFields) {
  Service& s = mailbox();
  const Error boom = NewError("dial mailbox: refused");
  // Moves the clock off the start time, so that a stamp equal to t1 can only have been taken when
  // the event was noted.
  p_->clock.Advance(std::chrono::milliseconds(1500));
  const Time t1 = p_->clock.Now();

  ServiceInternals::recordError(s, std::nullopt);
  EXPECT_EQ(s.State().LastError, "");
  ServiceInternals::recordError(s, boom);
  EXPECT_EQ(s.State().LastError, "dial mailbox: refused");

  // A count of 0 leaves the error; 3 adds 3 and clears it.
  ServiceInternals::noteDeleted(s, 0);
  EXPECT_EQ(s.State().DeletedMessages, 0);
  EXPECT_EQ(s.State().LastError, "dial mailbox: refused");
  ServiceInternals::noteDeleted(s, 3);
  EXPECT_EQ(s.State().DeletedMessages, 3);
  EXPECT_EQ(s.State().LastError, "");

  // The stored time is the caller's, not the clock's: it lies years before t1 and is expected back
  // unchanged below.
  ServiceInternals::noteAccepted(s, "m1", Time::FromUnix(1'600'000'000));
  // Sets the error again, so that the duplicate is seen to keep it and noteProcessed, further
  // down, to clear it.
  ServiceInternals::recordError(s, boom);
  ServiceInternals::noteDuplicate(s, "m2");
  State st = s.State();
  EXPECT_EQ(st.AcceptedMessages, 1);
  EXPECT_EQ(st.DuplicateMessages, 1);
  // The id moves on to the duplicate "m2" while LastStoredAt still belongs to "m1", so after a
  // duplicate the two fields describe different messages.
  EXPECT_EQ(st.LastStoredMessageID, "m2");
  EXPECT_EQ(st.LastStoredAt, Time::FromUnix(1'600'000'000));  // a duplicate stores nothing
  EXPECT_EQ(st.LastError, "dial mailbox: refused");           // nor clears the error

  ServiceInternals::noteProcessed(s, "m1");
  st = s.State();
  EXPECT_EQ(st.ProcessedMessages, 1);
  EXPECT_EQ(st.LastProcessedMessageID, "m1");
  EXPECT_EQ(st.LastProcessedAt, t1);
  EXPECT_EQ(st.LastError, "");

  s.NoteResolved(" Owner ", "MB", boom);
  st = s.State();
  EXPECT_EQ(st.ResolveAttempts, 1);
  EXPECT_EQ(st.ResolveSuccesses, 0);
  EXPECT_EQ(st.LastResolvedAt, t1);
  EXPECT_EQ(st.LastResolvedOwnerFingerprint, " Owner ");  // kept as given
  EXPECT_EQ(st.LastResolvedMailbox, "MB");
  EXPECT_EQ(st.LastError, "dial mailbox: refused");
  // The private recorder feeds the same counters as NoteResolved: attempts go from 1 to 2, while
  // successes reach only 1 because the first attempt failed. A success also clears the error that
  // the failure left.
  ServiceInternals::recordResolution(s, "owner", "mb", std::nullopt);
  st = s.State();
  EXPECT_EQ(st.ResolveAttempts, 2);
  EXPECT_EQ(st.ResolveSuccesses, 1);
  EXPECT_EQ(st.LastError, "");

  ServiceInternals::recordError(s, boom);
  s.NotePublished("norvex/v1/mailbox/abc", Time::FromUnix(1'650'000'000, 5));
  st = s.State();
  EXPECT_EQ(st.LastPublishedKey, "norvex/v1/mailbox/abc");
  EXPECT_EQ(st.LastPublishedAt, Time::FromUnix(1'650'000'000, 5));
  EXPECT_EQ(st.LastError, "");
}

TEST_F(ServiceTest, NewIdentityKeepsTheStartFingerprints) {
  const std::string fp = p_->ann->Identity.Fingerprint;
  identity::LocalIdentity renamed = p_->ann->Identity;
  renamed.DisplayName = "Ann Renamed";
  mailbox().UpdateLocalIdentity(renamed);
  EXPECT_EQ(mailbox().State().OwnerFingerprint, fp);
  EXPECT_EQ(mailbox().State().CanonicalMailboxFingerprint, fp);
}

TEST_F(ServiceTest, StateJSONKeysOrderAndOmissions) {
  // Compared as text, so the order of the keys counts too. Counts and times are written even when
  // zero. Empty strings are left out, last_error among them, except for the two fingerprints,
  // which appear as "".
  const std::string fresh = CanonicalJSON(ToJSON(State{})).value();
  EXPECT_EQ(fresh, R"({"started_at":"0001-01-01T00:00:00Z","owner_fingerprint":"",)"
                   R"("canonical_mailbox_fingerprint":"","queued_messages":0,)"
                   R"("waiting_discovery_messages":0,"ready_messages":0,"deposited_messages":0,)"
                   R"("stored_messages":0,"served_owners":0,"delegate_publish_attempts":0,)"
                   R"("delegate_publish_failures":0,"resolve_attempts":0,"resolve_successes":0,)"
                   R"("accepted_messages":0,"duplicate_messages":0,"processed_messages":0,)"
                   R"("fetch_attempts":0,"fetch_failures":0,"fetch_successes":0,"fetch_skipped":0,)"
                   R"("fetched_messages":0,"deleted_messages":0,)"
                   R"("last_published_at":"0001-01-01T00:00:00Z",)"
                   R"("last_resolved_at":"0001-01-01T00:00:00Z",)"
                   R"("last_stored_at":"0001-01-01T00:00:00Z",)"
                   R"("last_processed_at":"0001-01-01T00:00:00Z",)"
                   R"("last_delegate_publish_at":"0001-01-01T00:00:00Z",)"
                   R"("last_fetched_at":"0001-01-01T00:00:00Z",)"
                   R"("last_fetch_skipped_until":"0001-01-01T00:00:00Z",)"
                   R"("auto_prune_age_count":0,"auto_prune_retention_count":0,)"
                   R"("last_auto_prune_count":0,"last_auto_prune_at":"0001-01-01T00:00:00Z"})");

  // Every field set to something of its own, so a key written from the wrong field shows.
  State s;
  int64_t n = 0;
  const Time t0 = Time::FromUnix(1'700'000'000, 250'000'000);
  // Gives each time field its own second: t(1) is 22:13:21.25 and t(8) is 22:13:28.25, so two
  // swapped times show in the output.
  auto t = [&](int i) { return t0.Add(std::chrono::seconds(i)); };
  s.StartedAt = t(0);
  s.OwnerFingerprint = "owner";
  s.CanonicalMailboxFingerprint = "canonical";
  // The pointers stand in the order of the JSON keys, so the numbers rise from 1 to 22 down the
  // expected text. A new count put in the middle shifts the expected value of each one after it.
  for (int64_t* c : {&s.QueuedMessages,
                     &s.WaitingDiscoveryMessages,
                     &s.ReadyMessages,
                     &s.DepositedMessages,
                     &s.StoredMessages,
                     &s.ServedOwners,
                     &s.DelegatePublishAttempts,
                     &s.DelegatePublishFailures,
                     &s.ResolveAttempts,
                     &s.ResolveSuccesses,
                     &s.AcceptedMessages,
                     &s.DuplicateMessages,
                     &s.ProcessedMessages,
                     &s.FetchAttempts,
                     &s.FetchFailures,
                     &s.FetchSuccesses,
                     &s.FetchSkipped,
                     &s.FetchedMessages,
                     &s.DeletedMessages,
                     &s.AutoPruneAgeCount,
                     &s.AutoPruneRetentionCount,
                     &s.LastAutoPruneCount}) {
    *c = ++n;
  }
  s.LastPublishedAt = t(1);
  s.LastPublishedKey = "key";
  s.LastResolvedAt = t(2);
  s.LastResolvedOwnerFingerprint = "resolved-owner";
  s.LastResolvedMailbox = "resolved-mailbox";
  s.LastStoredMessageID = "stored-id";
  s.LastStoredAt = t(3);
  s.LastProcessedMessageID = "processed-id";
  s.LastProcessedAt = t(4);
  s.LastDelegatePublishFingerprint = "publish-delegate";
  s.LastDelegatePublishAt = t(5);
  s.LastDelegatePublishError = "publish-error";
  s.LastFetchedOwnerFingerprint = "fetched-owner";
  s.LastFetchedDelegateFingerprint = "fetched-delegate";
  s.LastFetchedMailbox = "fetched-mailbox";
  s.LastFetchedAt = t(6);
  s.LastFetchError = "fetch-error";
  s.LastFetchSkippedDelegate = "skipped-delegate";
  s.LastFetchSkippedUntil = t(7);
  s.LastAutoPruneReason = "age";
  s.LastAutoPruneClass = "channel";
  s.LastAutoPruneAt = t(8);
  s.LastError = "last-error";
  // With every string filled in, the keys missing from the fresh State appear here, each in its
  // fixed place. A field added to State needs a value above as well as its key in both expected
  // texts.
  EXPECT_EQ(IndentJSON(ToJSON(s)).value(), R"({
  "started_at": "2023-11-14T22:13:20.25Z",
  "owner_fingerprint": "owner",
  "canonical_mailbox_fingerprint": "canonical",
  "queued_messages": 1,
  "waiting_discovery_messages": 2,
  "ready_messages": 3,
  "deposited_messages": 4,
  "stored_messages": 5,
  "served_owners": 6,
  "delegate_publish_attempts": 7,
  "delegate_publish_failures": 8,
  "resolve_attempts": 9,
  "resolve_successes": 10,
  "accepted_messages": 11,
  "duplicate_messages": 12,
  "processed_messages": 13,
  "fetch_attempts": 14,
  "fetch_failures": 15,
  "fetch_successes": 16,
  "fetch_skipped": 17,
  "fetched_messages": 18,
  "deleted_messages": 19,
  "last_published_at": "2023-11-14T22:13:21.25Z",
  "last_published_key": "key",
  "last_resolved_at": "2023-11-14T22:13:22.25Z",
  "last_resolved_owner_fingerprint": "resolved-owner",
  "last_resolved_mailbox": "resolved-mailbox",
  "last_stored_message_id": "stored-id",
  "last_stored_at": "2023-11-14T22:13:23.25Z",
  "last_processed_message_id": "processed-id",
  "last_processed_at": "2023-11-14T22:13:24.25Z",
  "last_delegate_publish_fingerprint": "publish-delegate",
  "last_delegate_publish_at": "2023-11-14T22:13:25.25Z",
  "last_delegate_publish_error": "publish-error",
  "last_fetched_owner_fingerprint": "fetched-owner",
  "last_fetched_delegate_fingerprint": "fetched-delegate",
  "last_fetched_mailbox": "fetched-mailbox",
  "last_fetched_at": "2023-11-14T22:13:26.25Z",
  "last_fetch_error": "fetch-error",
  "last_fetch_skipped_delegate": "skipped-delegate",
  "last_fetch_skipped_until": "2023-11-14T22:13:27.25Z",
  "auto_prune_age_count": 20,
  "auto_prune_retention_count": 21,
  "last_auto_prune_reason": "age",
  "last_auto_prune_class": "channel",
  "last_auto_prune_count": 22,
  "last_auto_prune_at": "2023-11-14T22:13:28.25Z",
  "last_error": "last-error"
})");
}

TEST_F(ServiceTest, RefreshCountsStoredEnvelopesAndLiveAuthorizations) {
  const Time now = p_->clock.Now();
  const auto at = [&](Duration d) { return now.Add(d).FormatRFC3339Nano(); };
  // An authorisation without an expiry, be it NULL or the empty string, does not run out. With the
  // one that has a second left, that makes 3 of the 4 rows. The 'x' in created_at is no time, yet
  // the count succeeds.
  exec(
      "INSERT INTO mailbox_authorizations (owner_fingerprint, expires_at, created_at) VALUES "
      "('null-expiry', NULL, 'x'), ('empty-expiry', '', 'x'), "
      "('expired', '" +
      at(-std::chrono::seconds(1)) + "', 'x'), ('live', '" + at(std::chrono::seconds(1)) +
      "', 'x')");
  for (int i = 0; i < 3; ++i) {
    exec(
        Sprintf("INSERT INTO mailbox_messages (owner_fingerprint, message_id, "
                "sender_fingerprint, recipient_fingerprint, envelope_json, stored_at) VALUES "
                "('o', 'm%d', 's', 'r', x'7b7d', 'x')",
                i));
  }
  // Six items, of which five are counted: one queued, two ready, one deposited and one waiting.
  // The unknown state of 'f' falls into none of the four counts and does not make the refresh
  // fail.
  exec(
      "INSERT INTO mailbox_queue (message_id, conversation_id, recipient_fingerprint, state, "
      "queued_at, updated_at) VALUES ('a', 'c', 'r', 'queued', 't', 't'), "
      "('b', 'c', 'r', 'ready', 't', 't'), ('c', 'c', 'r', 'ready', 't', 't'), "
      "('d', 'c', 'r', 'deposited', 't', 't'), ('e', 'c', 'r', 'waiting_discovery', 't', 't'), "
      "('f', 'c', 'r', 'from-a-later-version', 't', 't')");
  // Recorded first to show that a successful refresh, unlike several of the recorders, leaves the
  // last error standing.
  ServiceInternals::recordError(mailbox(), NewError("earlier failure"));
  ASSERT_TRUE(ServiceInternals::refreshCounts(mailbox(), kCtx));
  const State s = mailbox().State();
  EXPECT_EQ(s.QueuedMessages, 1);
  EXPECT_EQ(s.WaitingDiscoveryMessages, 1);
  EXPECT_EQ(s.ReadyMessages, 2);
  EXPECT_EQ(s.DepositedMessages, 1);
  EXPECT_EQ(s.StoredMessages, 3);
  EXPECT_EQ(s.ServedOwners, 3);  // the one expired a second ago is not served, though kept
  EXPECT_EQ(s.LastError, "earlier failure");

  // A failing refresh leaves the counts as they were.
  exec("DROP TABLE mailbox_messages");
  auto failed = ServiceInternals::refreshCounts(mailbox(), kCtx);
  ASSERT_FALSE(failed);
  // The text starts with the step that failed and ends with SQLite's own message, so it also fixes
  // which query reads the dropped table.
  EXPECT_EQ(failed.error().Text(), "query mailbox message count: no such table: mailbox_messages");
  EXPECT_EQ(mailbox().State().ReadyMessages, 2);
  EXPECT_EQ(mailbox().State().StoredMessages, 3);
}

}  // namespace
}  // namespace norvex::mailbox
