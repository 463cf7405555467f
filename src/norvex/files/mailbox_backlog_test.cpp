/*
 * Checks how mailbox deposits of offers and payloads are retried, held back and given up. A test
 * inserts transfers, sets columns by SQL to reach the state it needs, runs Service calls at chosen
 * times and reads the rows back from the same store. Two parallel sets of columns carry the state:
 * mailbox_* for the offer envelope and payload_mailbox_* for the file's bytes. Attempt marks move
 * the state and the next attempt time, reconciliation sets or lifts automatic holds, and the
 * user's operations lead from discarded or archived through purged to pruned. Progress lives in
 * the rows, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/format.h"
#include "norvex/files/files_test_util.h"
#include "norvex/files/service.h"
#include "norvex/messages/messages_test_util.h"
#include "norvex/storage/sqlite/store.h"

// The mailbox fallback of outbound transfers and its backlog, on rows written straight into a
// real store and a manual clock.
namespace norvex::files {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr int64_t kMiB = 1 << 20;

// Gtest builds a new fixture for each test, so rows and clock moves do not pass from one test to
// the next through these members. ASSERT_ macros can only be used in functions returning void,
// which is why insert, get and ids report with EXPECT_ or ADD_FAILURE and still return a value.
class Fallback : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = messages::testing::OpenProfile("ann", 1);
    // A fatal failure here makes gtest skip the test body, which would otherwise dereference a
    // null ann_.
    ASSERT_TRUE(p) << p.error().Text();
    ann_ = std::move(*p);
  }

  // Builds a new Service on each call over the same store, key and clock. Tests may keep one or
  // make one per call, since what they check is in the rows. A kept Service still sees later
  // clock_.Advance calls; SeventyPayloadsAndAForce depends on that.
  Service files() { return Service(*ann_->Store, ann_->StorageKey, clock_); }

  // An outbound transfer offered at updatedAt, with a stored offer envelope of envelopeBytes
  // bytes of ciphertext and a source path.
  Transfer insert(const std::string& id, Time updatedAt, int64_t fileSize = kMiB,
                  std::string direction = "outbound") {
    Transfer t;
    t.TransferID = id;
    // The offer marks find a transfer by this message id, the payload marks by TransferID.
    // Deriving one from the other lets a test reach both from a single id.
    t.OfferMessageID = "offer-" + id;
    t.ConversationID = "bob";
    t.Direction = std::move(direction);
    t.SenderFingerprint = "ann";
    t.RecipientFingerprint = "bob";
    t.FileName = id + ".bin";
    t.FileSize = fileSize;
    t.ContentType = "application/octet-stream";
    t.SHA256Hex = "ab";
    t.ChunkSize = kChunkSize;
    t.ChunkCount = 1;
    t.Envelope.Version = 1;
    t.Envelope.Type = "file_offer";
    t.Envelope.Ciphertext = "c";
    // The payload retry list leaves out a row whose path is empty, so the default must not be.
    t.LocalPath = "/src/" + id;
    t.Status = "offered";
    // Both times get the same value, which gives the row its age and its place in the backlog as
    // long as no attempt time is stored.
    t.CreatedAt = updatedAt;
    t.UpdatedAt = updatedAt;
    EXPECT_TRUE(files().insertTransfer(kCtx, t));
    return t;
  }
  // Writes one column directly, past the Service's own checks, so a test can build states that
  // would take many calls to reach. A column name cannot be bound as a parameter and is formatted
  // into the SQL; the value and the id are bound. An id that matches no row changes nothing and
  // raises no error. A failed assertion leaves only this helper, not the test that called it.
  void set(const std::string& id, const std::string& assignment, const sqlite::Value& v) {
    auto r = ann_->Store->Exec(
        kCtx, Sprintf("UPDATE file_transfers SET %s = ? WHERE transfer_id = ?", assignment), v, id);
    ASSERT_TRUE(r) << r.error().Text();
  }
  // A failed lookup marks the test as failed and yields an empty Transfer, so later comparisons
  // still run.
  Transfer get(const std::string& id) {
    auto t = files().lookupRequiredTransfer(kCtx, id);
    EXPECT_TRUE(t) << id;
    return t ? *t : Transfer{};
  }
  // Reduces a listing to its ids and keeps their order, so comparisons check the sorting too. An
  // error has to be reported here, because the empty result would otherwise pass where an empty
  // list is expected.
  std::vector<std::string> ids(const Result<std::vector<Transfer>>& list) {
    std::vector<std::string> out;
    if (!list) {
      ADD_FAILURE() << list.error().Text();
      return out;
    }
    for (const Transfer& t : *list) out.push_back(t.TransferID);
    return out;
  }
  // Keeps overwriting kind while it walks the events, so the last match in list order wins; no
  // match gives "". It reads only the "bob" conversation, the one insert uses.
  std::string lastEvent(const std::string& id) {
    auto events = files().ListEvents(kCtx, "bob", 0);
    std::string kind;
    for (const auto& e : *events) {
      if (e.TransferID == id) kind = e.EventKind;
    }
    return kind;
  }

  // Time stands still unless a test calls Advance, so expected times can be compared exactly.
  ManualClock clock_{Time::FromUnix(1'760'000'000)};
  std::unique_ptr<messages::testing::Profile> ann_;
};

TEST_F(Fallback, OfferAttemptsAndTheDueList) {
  const Time t0 = clock_.Now();
  // Dated 5 s before t0 so that UpdatedAt equal to t0 later proves the mark wrote it.
  insert("o", t0.Add(-seconds(5)));
  set("o", "mailbox_fingerprint", "old-mailbox");
  Service s = files();
  // max is the attempt count at which an offer drops off the list; the closing 0 sets no limit on
  // the number of rows.
  auto list = [&](Time due, int max = 8) {
    return ids(s.ListMailboxRetryableOffers(kCtx, due, max, 0));
  };
  using Ids = std::vector<std::string>;
  // A row with no next attempt time is due at once.
  EXPECT_EQ(list(t0), Ids{"o"});

  // The padded id and error text check that both are trimmed. This mark names no mailbox, so the
  // fingerprint already stored has to survive it.
  ASSERT_TRUE(s.MarkMailboxWaitingDiscovery(kCtx, " offer-o ", " no mailbox found ", t0));
  Transfer t = get("o");
  EXPECT_EQ(t.MailboxState, "waiting_discovery");
  EXPECT_EQ(t.MailboxAttemptCount, 1);
  EXPECT_EQ(t.MailboxFingerprint, "old-mailbox");
  EXPECT_EQ(t.MailboxLastError, "no mailbox found");
  EXPECT_EQ(t.MailboxNextAttemptAt, t0.Add(seconds(60)));
  EXPECT_EQ(t.UpdatedAt, t0);
  EXPECT_EQ(lastEvent("o"), "mailbox_waiting_discovery");
  // The due time is inclusive: 59 s after the mark is too early, 60 s is enough.
  EXPECT_EQ(list(t0.Add(seconds(59))), Ids{});
  EXPECT_EQ(list(t0.Add(seconds(60))), Ids{"o"});

  const Time t1 = t0.Add(seconds(60));
  ASSERT_TRUE(s.MarkMailboxFailed(kCtx, "offer-o", " mb1 ", "refused", t1));
  t = get("o");
  EXPECT_EQ(t.MailboxState, "failed");
  EXPECT_EQ(t.MailboxFingerprint, "mb1");
  EXPECT_EQ(t.MailboxAttemptCount, 2);
  // The delay follows the attempt count, whichever mark raised it: 60 s after the first attempt,
  // 120 s after this second one.
  EXPECT_EQ(t.MailboxNextAttemptAt, t1.Add(seconds(120)));
  EXPECT_EQ(lastEvent("o"), "mailbox_failed");

  // A hold keeps it off the list; the next mark clears it.
  set("o", "mailbox_hold_reason", "paused");
  EXPECT_EQ(list(t1.Add(hours(1))), Ids{});
  Time at = t1;
  // Six more marks take the count from 2 to 8. Doubling from 60 s would give 60 * 2^7 = 7680 s by
  // then, so the 3600 s expected below shows the upper bound on the delay.
  for (int i = 3; i <= 8; ++i) {
    at = at.Add(hours(1));
    ASSERT_TRUE(s.MarkMailboxWaitingDiscovery(kCtx, "offer-o", "none", at));
  }
  t = get("o");
  EXPECT_EQ(t.MailboxHoldReason, "");
  EXPECT_EQ(t.MailboxAttemptCount, 8);
  EXPECT_EQ(t.MailboxNextAttemptAt, at.Add(seconds(3600)));
  // With 8 attempts made, a maximum of 8 excludes the offer and 9 admits it: the count must be
  // below the maximum.
  EXPECT_EQ(list(at.Add(hours(2)), 8), Ids{});
  EXPECT_EQ(list(at.Add(hours(2)), 9), Ids{"o"});

  ASSERT_TRUE(s.MarkMailboxDeposited(kCtx, "offer-o", "mb2", at));
  t = get("o");
  EXPECT_EQ(t.MailboxState, "deposited");
  // A successful deposit counts as an attempt too, and clears the next attempt time and the last
  // error. The state then keeps the offer off the list even with a maximum of 100.
  EXPECT_EQ(t.MailboxAttemptCount, 9);
  EXPECT_TRUE(t.MailboxNextAttemptAt.IsZero());
  EXPECT_EQ(t.MailboxDepositedAt, at);
  EXPECT_EQ(t.MailboxLastError, "");
  EXPECT_EQ(list(at.Add(hours(2)), 100), Ids{});

  EXPECT_TRUE(
      IsError(s.MarkMailboxWaitingDiscovery(kCtx, "nope", "x", at).error(), ErrTransferNotFound));
  EXPECT_TRUE(IsError(s.MarkMailboxDeposited(kCtx, "nope", "x", at).error(), ErrTransferNotFound));
}

TEST_F(Fallback, OfferListDropsPrunedEnvelopesAfterTheLimit) {
  const Time t0 = clock_.Now();
  insert("a", t0.Add(-seconds(3)));
  insert("b", t0.Add(-seconds(2)));
  insert("c", t0.Add(-seconds(1)));
  insert("delivered", t0.Add(-seconds(1)));
  set("delivered", "status", "transport_delivered");
  set("a", "envelope_json", nullptr);
  using Ids = std::vector<std::string>;
  // The limit of 2 picks the two oldest, "a" and "b", and only then is "a" dropped for its missing
  // envelope. A caller can therefore get fewer rows than the limit while more are waiting, here
  // "c".
  EXPECT_EQ(ids(files().ListMailboxRetryableOffers(kCtx, t0, 8, 2)), Ids{"b"});
  // A zero due time still lists offers that have no next attempt time, and a limit of 0 returns
  // both that have an envelope. The delivered one stays out by its status.
  EXPECT_EQ(ids(files().ListMailboxRetryableOffers(kCtx, Time(), 8, 0)), (Ids{"b", "c"}));
}

// Besides "p", each row fails one condition of the payload list: wrong direction, empty source
// path, or a recipient who already has the file.
TEST_F(Fallback, PayloadAttemptsAndTheDueList) {
  const Time t0 = clock_.Now();
  insert("p", t0.Add(-seconds(5)));
  insert("inbound", t0.Add(-seconds(5)), kMiB, "inbound");
  insert("nopath", t0.Add(-seconds(5)));
  set("nopath", "local_path", "");
  insert("confirmed", t0.Add(-seconds(5)));
  set("confirmed", "recipient_status", "downloaded");
  Service s = files();
  using Ids = std::vector<std::string>;
  auto list = [&](Time due) { return ids(s.ListPayloadMailboxRetryable(kCtx, due, 8, 0)); };
  EXPECT_EQ(list(t0), Ids{"p"});

  ASSERT_TRUE(s.MarkPayloadMailboxFailed(kCtx, "p", "mb1", " deposit refused ", t0));
  Transfer t = get("p");
  EXPECT_EQ(t.PayloadMailboxState, "failed");
  EXPECT_EQ(t.PayloadMailboxFailureCount, 1);
  EXPECT_EQ(t.PayloadMailboxNextAttemptAt, t0.Add(seconds(60)));
  EXPECT_EQ(t.PayloadMailboxLastError, "deposit refused");
  EXPECT_EQ(lastEvent("p"), "payload_mailbox_failed");

  // A mailbox not found keeps the failures and the fingerprint: 60 s after one failure is the
  // delay for the second.
  const Time t1 = t0.Add(minutes(5));
  ASSERT_TRUE(s.MarkPayloadMailboxWaitingDiscovery(kCtx, "p", "not found", t1));
  t = get("p");
  EXPECT_EQ(t.PayloadMailboxState, "waiting_discovery");
  EXPECT_EQ(t.PayloadMailboxFailureCount, 1);
  EXPECT_EQ(t.PayloadMailboxFingerprint, "mb1");
  EXPECT_EQ(t.PayloadMailboxNextAttemptAt, t1.Add(seconds(120)));
  EXPECT_EQ(lastEvent("p"), "payload_mailbox_waiting_discovery");

  // A deposited chunk is due again 15 s later, whatever the failures.
  set("p", "payload_mailbox_hold_reason", "quota_limit");
  const Time t2 = t1.Add(minutes(5));
  // Index and offset are stored as given and mark where the next deposit resumes. Progress also
  // lifts the quota hold and clears the error of the earlier failure.
  ASSERT_TRUE(s.MarkPayloadMailboxProgress(kCtx, "p", "mb2", 4, 4 * kChunkSize, t2));
  t = get("p");
  EXPECT_EQ(t.PayloadMailboxState, "in_progress");
  EXPECT_EQ(t.PayloadMailboxNextIndex, 4);
  EXPECT_EQ(t.PayloadMailboxNextOffset, 4 * kChunkSize);
  EXPECT_EQ(t.PayloadMailboxNextAttemptAt, t2.Add(seconds(15)));
  EXPECT_EQ(t.PayloadMailboxHoldReason, "");
  EXPECT_EQ(t.PayloadMailboxLastError, "");
  EXPECT_EQ(lastEvent("p"), "payload_mailbox_progress");
  EXPECT_EQ(list(t2.Add(seconds(14))), Ids{});
  EXPECT_EQ(list(t2.Add(seconds(15))), Ids{"p"});
  // After a failure the progress stays where it was.
  ASSERT_TRUE(s.MarkPayloadMailboxFailed(kCtx, "p", "mb2", "x", t2));
  EXPECT_EQ(get("p").PayloadMailboxNextOffset, 4 * kChunkSize);
  // 120 s is the delay of a second failure, so the progress in between did not reset the count of
  // 1; a reset would have given 60 s here.
  EXPECT_EQ(get("p").PayloadMailboxNextAttemptAt, t2.Add(seconds(120)));

  ASSERT_TRUE(s.MarkPayloadMailboxCompleted(kCtx, "p", "mb2", 16, kMiB, t2));
  t = get("p");
  EXPECT_EQ(t.PayloadMailboxState, "completed");
  EXPECT_EQ(t.PayloadMailboxCompletedAt, t2);
  EXPECT_TRUE(t.PayloadMailboxNextAttemptAt.IsZero());
  EXPECT_EQ(lastEvent("p"), "payload_mailbox_completed");
  EXPECT_EQ(list(t2.Add(hours(5))), Ids{});
  EXPECT_TRUE(IsError(s.MarkPayloadMailboxWaitingDiscovery(kCtx, "nope", "x", t2).error(),
                      ErrTransferNotFound));
  EXPECT_TRUE(IsError(s.MarkPayloadMailboxProgress(kCtx, "nope", "x", 1, 1, t2).error(),
                      ErrTransferNotFound));
}

// A mailbox pass's mark clears the hold it worked under, but a user's Discard, Purge or Prune
// that landed while the pass ran stays.
TEST_F(Fallback, AMarkKeepsTheUsersHold) {
  const Time t0 = clock_.Now();
  Service s = files();
  using Mark = std::function<Result<void>(const std::string& id)>;
  // Pairs each mark with the hold column it may clear. The offer marks take the message id, hence
  // the "offer-" prefix, while the payload marks take the transfer id.
  const std::vector<std::tuple<std::string, std::string, Mark>> marks = {
      {"offer waiting", "mailbox_hold_reason",
       [&](auto& id) { return s.MarkMailboxWaitingDiscovery(kCtx, "offer-" + id, "none", t0); }},
      {"offer deposited", "mailbox_hold_reason",
       [&](auto& id) { return s.MarkMailboxDeposited(kCtx, "offer-" + id, "mb", t0); }},
      {"payload failed", "payload_mailbox_hold_reason",
       [&](auto& id) { return s.MarkPayloadMailboxFailed(kCtx, id, "mb", "x", t0); }},
      {"payload progress", "payload_mailbox_hold_reason",
       [&](auto& id) { return s.MarkPayloadMailboxProgress(kCtx, id, "mb", 1, kChunkSize, t0); }},
      {"payload completed", "payload_mailbox_hold_reason",
       [&](auto& id) { return s.MarkPayloadMailboxCompleted(kCtx, id, "mb", 16, kMiB, t0); }},
  };
  // Numbers the rows across both loops, so each of the 5 * 4 = 20 combinations works on a transfer
  // of its own.
  int n = 0;
  for (const auto& [name, column, mark] : marks) {
    for (const std::string hold : {"discarded", "purged", "pruned", "quota_limit"}) {
      SCOPED_TRACE(name + " over " + hold);
      const std::string id = "h" + std::to_string(n++);
      insert(id, t0.Add(-seconds(5)));
      set(id, column, hold);
      ASSERT_TRUE(mark(id));
      const Transfer t = get(id);
      const std::string& kept =
          column == "mailbox_hold_reason" ? t.MailboxHoldReason : t.PayloadMailboxHoldReason;
      // Only the automatic quota_limit is cleared. Losing one of the other three would put a
      // transfer the user had given up back in line for retries.
      EXPECT_EQ(kept, hold == "quota_limit" ? "" : hold);
    }
  }
}

// Downloads count as incomplete when they are inbound and either downloading or failed: "a", "b"
// and "c". "done" and "new" drop out by status, "out" by direction.
TEST_F(Fallback, IncompleteInboundCounts) {
  const Time t0 = clock_.Now();
  insert("a", t0, 10 * kMiB, "inbound");
  insert("b", t0, 10 * kMiB, "inbound");
  insert("c", t0, 5 * kMiB, "inbound");
  insert("done", t0, 7 * kMiB, "inbound");
  insert("new", t0, 7 * kMiB, "inbound");
  insert("out", t0, 7 * kMiB);
  set("a", "status", "downloading");
  set("b", "status", "download_failed");
  set("c", "status", "downloading");
  set("c", "conversation_id", "cat");
  set("done", "status", "downloaded");
  set("new", "status", "received_offer");
  set("out", "status", "downloading");
  Service s = files();
  EXPECT_EQ(*s.CountIncompleteInboundDownloads(kCtx), 3);
  EXPECT_EQ(*s.CountIncompleteInboundDownloadsForConversation(kCtx, " bob "), 2);
  // Counts distinct conversations: "a" and "b" share bob and "c" belongs to cat, so three
  // downloads make two contacts.
  EXPECT_EQ(*s.CountIncompleteInboundDownloadContacts(kCtx), 2);
  // File sizes are summed: 10 + 10 + 5 = 25 MiB, of which bob's two make 20.
  EXPECT_EQ(*s.CountIncompleteInboundDownloadBytes(kCtx), 25 * kMiB);
  EXPECT_EQ(*s.CountIncompleteInboundDownloadBytesForConversation(kCtx, "bob"), 20 * kMiB);
  EXPECT_EQ(*s.CountIncompleteInboundDownloadBytesForConversation(kCtx, "nobody"), 0);
}

// The reconciliation of the payload backlog: each case lists rows oldest first as
// (file size, bytes sent, failures, age, hold reason before) and the reasons after.
TEST_F(Fallback, PayloadReconciliation) {
  struct Row {
    // The defaults let a case stop after the last value it cares about; {5 * kMiB} is an unsent,
    // fresh row with no failures and no hold.
    Row(int64_t size = kMiB, int64_t sent = 0, int64_t failures = 0, Duration age = Duration(0),
        std::string before = "")
        : size(size), sent(sent), failures(failures), age(age), before(std::move(before)) {}
    int64_t size, sent, failures;
    Duration age;
    std::string before;
  };
  struct Case {
    std::string name;
    std::vector<Row> rows;
    exchange::MailboxBacklogLimits limits;
    std::vector<std::string> want;
  };
  // In order: 64 pending rows, 256 MiB pending, 1024 MiB stored, stale after 7 days, archived
  // after 30 days, not paused, 8 failures.
  const exchange::MailboxBacklogLimits defaults{
      64, 256 * kMiB, 1024 * kMiB, hours(168), hours(720), false, 8};
  // Changes a copy, so one case's limits do not leak into another.
  auto with = [&](auto change) {
    exchange::MailboxBacklogLimits l = defaults;
    change(l);
    return l;
  };
  const Case cases[] = {
      {"bytes still to send count",
       {{10 * kMiB, 4 * kMiB}, {3 * kMiB}},
       with([](auto& l) { l.MaxPendingBytes = 9 * kMiB; }),
       {"", ""}},
      {"quota skips a row, a smaller one still fits",
       {{5 * kMiB}, {5 * kMiB}, {2 * kMiB}},
       with([](auto& l) { l.MaxPendingBytes = 8 * kMiB; }),
       {"", "quota_limit", ""}},
      {"stored bytes: the oldest always counts",
       {{300 * kMiB}, {300 * kMiB}, {1 * kMiB}},
       with([](auto& l) {
         l.MaxStoredBytes = 310 * kMiB;
         l.MaxPendingBytes = 1024 * kMiB;
       }),
       {"", "storage_limit", ""}},
      {"failures and ages",
       {{kMiB, 0, 8}, {kMiB, 0, 0, hours(720)}, {kMiB, 0, 0, hours(168)}, {kMiB, 0, 7}},
       defaults,
       {"failure_limit", "archived_limit", "stale_limit", ""}},
      {"paused",
       {{kMiB},
        {kMiB, 0, 0, hours(800)},
        {kMiB, 0, 0, hours(200)},
        {kMiB, 0, 0, Duration(0), "quota_limit"}},
       with([](auto& l) { l.Paused = true; }),
       {"paused", "archived_limit", "stale_limit", "paused"}},
      {"user holds are left alone",
       {{kMiB, 0, 0, hours(800), "discarded"},
        {kMiB, 0, 0, Duration(0), "purged"},
        {kMiB, 0, 0, Duration(0), "pruned"}},
       defaults,
       {"discarded", "purged", "pruned"}},
      {"a limit of zero changes nothing",
       {{kMiB, 0, 0, Duration(0), "paused"}, {kMiB, 0, 9, Duration(0), "quota_limit"}},
       with([](auto& l) { l.ArchiveAge = Duration(0); }),
       {"paused", "quota_limit"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Limits are summed over the rows in the table, so leftovers of the previous case would use up
    // this one's quota.
    ASSERT_TRUE(ann_->Store->Exec(kCtx, "DELETE FROM file_transfers"));
    std::vector<std::string> names;
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const Row& r = c.rows[i];
      const std::string id = Sprintf("c%d-%d", n, i);
      names.push_back(id);
      // The extra 100 - i seconds make rows of equal age differ: the first is 100 s older than its
      // age says, the second 99 s. Case order thus becomes age order and the first row claims
      // quota first.
      insert(id, clock_.Now().Add(-r.age).Add(-seconds(100 - static_cast<int64_t>(i))), r.size);
      set(id, "payload_mailbox_next_offset", r.sent);
      set(id, "payload_mailbox_failure_count", r.failures);
      set(id, "payload_mailbox_hold_reason", r.before);
    }
    ++n;
    const auto& l = c.limits;
    ASSERT_TRUE(files().ReconcilePayloadMailboxBacklog(kCtx, l.MaxPending, l.MaxPendingBytes,
                                                       l.MaxStoredBytes, l.MaxPendingAge,
                                                       l.ArchiveAge, l.Paused, l.FailureLimit));
    std::vector<std::string> got;
    for (const auto& id : names) got.push_back(get(id).PayloadMailboxHoldReason);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(Fallback, SeventyPayloadsAndAForce) {
  const Time t0 = clock_.Now();
  for (int i = 0; i < 70; ++i) {
    const std::string id = Sprintf("p%02d", i);
    // "p00" is the oldest at 70 minutes and "p69" the newest at 1 minute. Their 70 MiB stay below
    // the byte limits, so only the count of 64 can hold rows.
    insert(id, t0.Add(-minutes(70 - i)));
    set(id, "payload_mailbox_state", "failed");
  }
  // A row that left the backlog keeps its reason.
  insert("confirmed", t0.Add(-hours(1)));
  set("confirmed", "recipient_status", "downloaded");
  set("confirmed", "payload_mailbox_hold_reason", "quota_limit");
  Service s = files();
  auto reconcile = [&] {
    ASSERT_TRUE(s.ReconcilePayloadMailboxBacklog(kCtx, 64, 256 * kMiB, 1024 * kMiB, hours(168),
                                                 hours(720), false, 8));
  };
  // Collects held ids in id order, not in order of age, so "p00" comes first once it is held.
  auto held = [&] {
    std::vector<std::string> out;
    for (int i = 0; i < 70; ++i) {
      const std::string id = Sprintf("p%02d", i);
      if (!get(id).PayloadMailboxHoldReason.empty()) out.push_back(id);
    }
    return out;
  };
  reconcile();
  // The 64 oldest keep their place and the six newest are held. The confirmed row is an hour old;
  // had it taken a slot, "p63" would be held as well.
  EXPECT_EQ(held(), (std::vector<std::string>{"p64", "p65", "p66", "p67", "p68", "p69"}));
  EXPECT_EQ(get("p64").PayloadMailboxHoldReason, "backlog_limit");
  EXPECT_EQ(get("confirmed").PayloadMailboxHoldReason, "quota_limit");
  clock_.Advance(seconds(1));
  // A zero time means the clock's current time. Forcing makes "p00" the newest row, so the next
  // reconciliation admits "p01" to "p64" and holds "p00" itself: a force starts a new attempt but
  // gives no lasting priority in the backlog.
  ASSERT_TRUE(s.ForcePayloadMailboxRetryNow(kCtx, "p00", Time()));
  EXPECT_EQ(get("p00").UpdatedAt, clock_.Now());
  reconcile();
  EXPECT_EQ(held(), (std::vector<std::string>{"p00", "p65", "p66", "p67", "p68", "p69"}));
}

TEST_F(Fallback, OfferReconciliationMeasuresTheEnvelope) {
  const Time t0 = clock_.Now();
  insert("a", t0.Add(-seconds(3)));
  insert("b", t0.Add(-seconds(2)));
  insert("deposited", t0.Add(-seconds(1)));
  set("deposited", "mailbox_state", "deposited");
  set("deposited", "mailbox_hold_reason", "quota_limit");
  // The size is read from the stored JSON because it depends on how the envelope is serialized.
  // "a" and "b" hold identical envelopes, so one length serves for both.
  auto length = ann_->Store->QueryRow(
      kCtx, "SELECT LENGTH(envelope_json) FROM file_transfers WHERE transfer_id = 'a'");
  int64_t bytes = 0;
  ASSERT_TRUE(length && length->Scan(bytes));
  // Room for one envelope and a bit: the second passes the pending bytes.
  ASSERT_TRUE(files().ReconcileOfferMailboxBacklog(kCtx, 256, bytes + 1, 64 * kMiB, hours(168),
                                                   hours(720), false, 8));
  EXPECT_EQ(get("a").MailboxHoldReason, "");
  EXPECT_EQ(get("b").MailboxHoldReason, "quota_limit");
  // A deposited offer is no longer part of the backlog, so its old hold is neither lifted nor
  // counted.
  EXPECT_EQ(get("deposited").MailboxHoldReason, "quota_limit");
}

TEST_F(Fallback, AnAnchorThatDoesNotParseWritesNothing) {
  insert("a", clock_.Now());
  insert("b", clock_.Now());
  set("a", "payload_mailbox_hold_reason", "paused");
  set("b", "payload_mailbox_last_attempt_at", "yesterday");
  // The run is not paused, so a completed one would lift the "paused" hold of "a". That it remains
  // shows that the bad time on "b" stopped the run before a write to "a" took effect.
  auto r = files().ReconcilePayloadMailboxBacklog(kCtx, 64, kMiB, 8 * kMiB, hours(1), hours(2),
                                                  false, 8);
  EXPECT_TRUE(errorText(r).starts_with("parse file mailbox backlog age anchor: ")) << errorText(r);
  EXPECT_EQ(get("a").PayloadMailboxHoldReason, "paused");
}

// The user's operations: each case sets the columns of one transfer, runs one operation and
// expects a refusal or the columns after.
TEST_F(Fallback, UserOperations) {
  using Op = Result<void> (Service::*)(const Context&, std::string_view, Time) const;
  struct Case {
    std::string name;
    std::map<std::string, sqlite::Value> columns;
    Op op;
    std::string want;  // the refusal, with %s for the id; "" when it succeeds
    // Keys are SQL expressions, not only column names. "NOW" stands for the clock's time at the
    // call and "NULL" for a null column.
    std::map<std::string, std::string> after;
    std::string direction = "outbound";
  };
  const Case cases[] = {
      {"inbound before any state",
       {{"mailbox_state", "failed"}},
       &Service::ForceOfferMailboxRetryNow,
       "transfer %s is not outbound",
       {},
       "inbound"},
      {"inbound payload",
       {},
       &Service::PrunePayloadMailboxRetry,
       "transfer %s is not outbound",
       {},
       "inbound"},
      {"deposited offer",
       {{"mailbox_state", "deposited"}},
       &Service::DiscardOfferMailboxRetry,
       "transfer %s offer mailbox fallback is not pending",
       {}},
      {"payload never tried",
       {},
       &Service::ForcePayloadMailboxRetryNow,
       "transfer %s payload mailbox fallback is not pending",
       {}},
      {"offer in progress is no offer state",
       {{"mailbox_state", "in_progress"}},
       &Service::DiscardOfferMailboxRetry,
       "transfer %s offer mailbox fallback is not pending",
       {}},
      {"force a failure limit",
       {{"mailbox_state", "failed"},
        {"mailbox_hold_reason", "failure_limit"},
        {"mailbox_attempt_count", 8}},
       &Service::ForceOfferMailboxRetryNow,
       "",
       {{"mailbox_hold_reason", ""},
        {"mailbox_attempt_count", "0"},
        {"mailbox_next_attempt_at", "NOW"},
        {"mailbox_last_attempt_at", "NOW"},
        {"updated_at", "NOW"}}},
      {"force a purged offer",
       {{"mailbox_state", "failed"}, {"mailbox_hold_reason", "purged"}},
       &Service::ForceOfferMailboxRetryNow,
       "transfer %s offer mailbox backlog was purged",
       {}},
      {"force a pruned payload",
       {{"payload_mailbox_state", "in_progress"}, {"payload_mailbox_hold_reason", "pruned"}},
       &Service::ForcePayloadMailboxRetryNow,
       "transfer %s payload mailbox backlog was pruned",
       {}},
      {"discard a payload in progress",
       {{"payload_mailbox_state", "in_progress"}, {"payload_mailbox_failure_count", 3}},
       &Service::DiscardPayloadMailboxRetry,
       "",
       {{"payload_mailbox_hold_reason", "discarded"},
        {"payload_mailbox_next_attempt_at", "NULL"},
        {"payload_mailbox_failure_count", "3"}}},
      {"purge a stale offer",
       {{"mailbox_state", "waiting_discovery"}, {"mailbox_hold_reason", "stale_limit"}},
       &Service::PurgeOfferMailboxRetry,
       "transfer %s offer mailbox backlog is not archived or discarded",
       {}},
      {"purge a discarded offer",
       {{"mailbox_state", "waiting_discovery"}, {"mailbox_hold_reason", "discarded"}},
       &Service::PurgeOfferMailboxRetry,
       "",
       {{"mailbox_hold_reason", "purged"}, {"envelope_json IS NULL", "0"}}},
      {"purge an archived payload",
       {{"payload_mailbox_state", "failed"}, {"payload_mailbox_hold_reason", "archived_limit"}},
       &Service::PurgePayloadMailboxRetry,
       "",
       {{"payload_mailbox_hold_reason", "purged"}}},
      {"prune before purge",
       {{"payload_mailbox_state", "failed"}, {"payload_mailbox_hold_reason", "discarded"}},
       &Service::PrunePayloadMailboxRetry,
       "transfer %s payload mailbox backlog is not purged",
       {}},
      {"prune a purged offer",
       {{"mailbox_state", "failed"}, {"mailbox_hold_reason", "purged"}},
       &Service::PruneOfferMailboxRetry,
       "",
       {{"mailbox_hold_reason", "pruned"}, {"envelope_json IS NULL", "1"}}},
      {"prune a purged payload",
       {{"payload_mailbox_state", "in_progress"},
        {"payload_mailbox_hold_reason", "purged"},
        {"payload_mailbox_next_index", 4},
        {"payload_mailbox_next_offset", 4 * kMiB}},
       &Service::PrunePayloadMailboxRetry,
       "",
       {{"payload_mailbox_hold_reason", "pruned"},
        {"payload_mailbox_next_index", "0"},
        {"payload_mailbox_next_offset", "0"},
        {"updated_at", "NOW"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = Sprintf("op%d", n++);
    insert(id, clock_.Now().Add(-hours(1)), kMiB, c.direction);
    for (const auto& [column, value] : c.columns) set(id, column, value);
    // Separates the insert from the operation, so an UpdatedAt equal to the new time can only come
    // from the operation.
    clock_.Advance(seconds(1));
    // The spaces around the id check trimming, and the zero time makes the operation use the
    // clock.
    auto r = (files().*c.op)(kCtx, " " + id + " ", Time());
    if (!c.want.empty()) {
      EXPECT_EQ(errorText(r), Sprintf(c.want, id));
      // A refusal must leave the row as it was: the clock has moved 1 s since the insert, so the
      // old time is one hour and one second back.
      EXPECT_EQ(get(id).UpdatedAt, clock_.Now().Add(-hours(1)).Add(-seconds(1)));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    for (const auto& [column, want] : c.after) {
      // COALESCE turns a null into the text 'NULL', so a single string scan covers nulls, numbers
      // and times.
      auto row = ann_->Store->QueryRow(
          kCtx,
          Sprintf("SELECT COALESCE(%s, 'NULL') FROM file_transfers WHERE transfer_id = ?", column),
          id);
      ASSERT_TRUE(row);
      std::string got;
      ASSERT_TRUE(row->Scan(got));
      EXPECT_EQ(got, want == "NOW" ? clock_.Now().FormatRFC3339Nano() : want) << column;
    }
  }
  EXPECT_TRUE(IsError(files().DiscardOfferMailboxRetry(kCtx, "missing", Time()).error(),
                      ErrTransferNotFound));
}

TEST_F(Fallback, AutomaticPrunes) {
  const Time t0 = clock_.Now();
  // By age: purged offers at, before and after the cut-off.
  const Time cutoff = t0.Add(-hours(2160));
  const std::pair<std::string, Time> offers[] = {
      {"before", cutoff.Add(-seconds(1))}, {"at", cutoff}, {"after", cutoff.Add(seconds(1))}};
  for (const auto& [id, anchor] : offers) {
    // The rows themselves are dated t0, well after the cut-off, so the two expected prunes show
    // that age is taken from the last attempt. A row exactly at the cut-off is pruned too.
    insert(id, t0);
    set(id, "mailbox_state", "failed");
    set(id, "mailbox_hold_reason", "purged");
    set(id, "mailbox_last_attempt_at", anchor.FormatRFC3339Nano());
  }
  auto aged = files().AutoPruneOfferMailboxBacklog(kCtx, cutoff);
  ASSERT_TRUE(aged.Status) << aged.Status.error().Text();
  EXPECT_EQ(aged.Pruned, 2);
  EXPECT_EQ(get("before").MailboxHoldReason, "pruned");
  EXPECT_EQ(get("at").MailboxHoldReason, "pruned");
  EXPECT_TRUE(get("at").Envelope.Type.empty());
  EXPECT_EQ(get("after").MailboxHoldReason, "purged");

  // By retention: purged payloads owing 40, 30 and 20 MiB, newest first.
  const std::pair<std::string, int64_t> payloads[] = {{"p40", 40}, {"p30", 30}, {"p20", 20}};
  int i = 0;
  // With 100 MiB files, an offset of 100 - mib leaves mib still owed. The growing i dates the last
  // attempts 1, 2 and 3 minutes back, which makes "p40" the newest.
  for (const auto& [id, mib] : payloads) {
    insert(id, t0, 100 * kMiB);
    set(id, "payload_mailbox_state", "in_progress");
    set(id, "payload_mailbox_hold_reason", "purged");
    set(id, "payload_mailbox_next_offset", (100 - mib) * kMiB);
    set(id, "payload_mailbox_last_attempt_at", t0.Add(-minutes(++i)).FormatRFC3339Nano());
  }
  // A retention of zero bytes turns the prune off and does not mean "keep nothing".
  EXPECT_EQ(files().AutoPrunePayloadMailboxRetention(kCtx, 0).Pruned, 0);
  auto kept = files().AutoPrunePayloadMailboxRetention(kCtx, 64 * kMiB);
  ASSERT_TRUE(kept.Status) << kept.Status.error().Text();
  // Newest first, 40 MiB fits in 64, 40 + 30 = 70 does not, and 40 + 20 = 60 does. Only "p30"
  // goes, and an older but smaller payload can outlast it.
  EXPECT_EQ(kept.Pruned, 1);
  EXPECT_EQ(get("p40").PayloadMailboxHoldReason, "purged");
  EXPECT_EQ(get("p30").PayloadMailboxHoldReason, "pruned");
  EXPECT_EQ(get("p30").PayloadMailboxNextOffset, 0);
  EXPECT_EQ(get("p20").PayloadMailboxHoldReason, "purged");
}

}  // namespace
}  // namespace norvex::files
