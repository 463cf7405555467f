/*
 * Checks how a mailbox service records, trims, lists and reloads its fetch, publish and auto-prune
 * histories. Each test gets its own service from the fixture, writes through the Note calls or
 * ServiceInternals, then compares three views: the in-memory State, the typed lists and raw SQL on
 * the tables. Raw SQL also plants rows, times and triggers that the service would not produce by
 * itself. Expected times follow from the fixture's clock, which starts at Unix second
 * 1'700'000'000 and moves when a test advances it. Starting a second service on the same store
 * shows what State can be rebuilt from the rows alone.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/connectivity/mailbox/mailbox_test_util.h"
#include "norvex/connectivity/mailbox/service.h"

namespace norvex::mailbox {
namespace {

// The row limit the tests expect after a trim. The fetch and publish tables come down to exactly
// this many rows; the auto-prune table may hold a few more, because trimmed counts are carried in
// extra rows.
constexpr int kKept = 1000;

class HistoryTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the accessors below can dereference
  // p_ without checking it.
  void SetUp() override {
    auto p = testing::OpenPeers();
    ASSERT_TRUE(p) << p.error().Text();
    p_ = std::move(*p);
  }

  Service& mailbox() { return *p_->mailbox; }
  // The owner the service writes into its own rows, in normalised form, so it can be compared
  // directly with what the lists return.
  const std::string& local() const { return p_->ann->Identity.Fingerprint; }

  // ASSERT only leaves this helper, not the calling test: after a refused statement the test is
  // marked as failed but its body runs on.
  void exec(const std::string& sql) {
    auto r = p_->ann->Store->Exec(kCtx, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }

  // Runs a query for a single integer. ASSERT needs a void function, so failures are reported with
  // EXPECT and the result stays at -1, a value no caller expects.
  int64_t scalar(const std::string& sql) {
    auto row = p_->ann->Store->QueryRow(kCtx, sql);
    EXPECT_TRUE(row) << sql << ": " << row.error().Text();
    int64_t n = -1;
    if (row) {
      EXPECT_TRUE(row->Scan(n));
    }
    return n;
  }

  // Builds a varied attempt from i, with padding and capitals left in the fingerprints so that the
  // stored row shows the normalising. For i = 7: delegate "Delegate-1", mailbox "MAILBOX", 3
  // consecutive failures, 7 fetched, 3 deleted, status failure with "fetch 7 failed". When i is a
  // multiple of 4 the attempt is a success with no failures and no error text.
  DelegateFetchAttempt fetchAttempt(int i, Time at) {
    DelegateFetchAttempt a;
    a.OwnerFingerprint = " " + local() + " ";
    a.DelegateFingerprint = Sprintf("Delegate-%d", i % 3);
    a.MailboxFingerprint = i % 2 ? "MAILBOX" : "";
    a.AttemptedAt = at;
    a.ConsecutiveFailures = i % 4;
    a.FetchedCount = i;
    a.DeletedCount = i / 2;
    a.Status = std::string(i % 4 ? kAttemptFailure : kAttemptSuccess);
    if (i % 4) a.ErrorText = Sprintf("fetch %d failed", i);
    return a;
  }

  std::unique_ptr<testing::Peers> p_;
};

TEST_F(HistoryTest, FetchHistoryOrderLimitsAndTrim) {
  // Ten attempts share each second, so the order within a second is by id.
  const Time t0 = p_->clock.Now();
  for (int i = 0; i < kKept + 5; ++i) {
    DelegateFetchAttempt a = fetchAttempt(i, t0.Add(std::chrono::seconds(i / 10)));
    // NextAttemptAt is set on this one attempt. It gets id 8, which is past the five trimmed rows,
    // so it can still be read back at the end of the test.
    if (i == 7) a.NextAttemptAt = t0.Add(std::chrono::minutes(2));
    ASSERT_TRUE(ServiceInternals::persistDelegateFetchAttempt(mailbox(), a));
  }
  // The five oldest are gone, the newest thousand stay.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mailbox_delegate_fetch_history"), kKept);
  // Ids run from 1 to 1005 and the limit is 1000, so ids 1 to 5 go and 6 is the lowest left.
  EXPECT_EQ(scalar("SELECT MIN(id) FROM mailbox_delegate_fetch_history"), 6);
  EXPECT_EQ(mailbox().State().LastError, "");

  auto listed = mailbox().ListDelegateFetchHistory(kCtx, 0);
  ASSERT_TRUE(listed) << listed.error().Text();
  // A limit of 0 selects the default of 32 rows rather than none or all of them.
  ASSERT_EQ(listed->size(), 32u);
  for (size_t k = 0; k < listed->size(); ++k) {
    // Newest first: ids 1005 down to 974. Rows 1001 to 1005 share one second, so there the id
    // alone decides the order.
    EXPECT_EQ((*listed)[k].ID, kKept + 5 - static_cast<int64_t>(k));
  }
  EXPECT_EQ(mailbox().ListDelegateFetchHistory(kCtx, 3)->size(), 3u);

  // The newest row read back whole: fingerprints normalised, no next attempt as the zero time
  // (stored as an empty text, not NULL).
  const int last = kKept + 4;
  // The last attempt is i = 1004: 1004 % 3 gives "delegate-2", an even i leaves the mailbox empty,
  // and 1004 / 10 puts it 100 seconds after t0, which is 22:15:00 in the JSON below.
  DelegateFetchAttempt want = fetchAttempt(last, t0.Add(std::chrono::seconds(last / 10)));
  want.ID = last + 1;
  want.OwnerFingerprint = local();
  want.DelegateFingerprint = "delegate-2";
  want.MailboxFingerprint = "";
  EXPECT_EQ(listed->front(), want);
  EXPECT_EQ(scalar(Sprintf("SELECT COUNT(*) FROM mailbox_delegate_fetch_history WHERE id = %d "
                           "AND next_attempt_at = ''",
                           last + 1)),
            1);
  // The exact text also fixes the key order. The empty mailbox fingerprint and error text are left
  // out, while a zero next attempt is still written, as year 1.
  EXPECT_EQ(ToJSON(listed->front()).dump(),
            Sprintf(R"({"id":1005,"owner_fingerprint":"%s","delegate_fingerprint":"delegate-2",)"
                    R"("attempted_at":"2023-11-14T22:15:00Z",)"
                    R"("next_attempt_at":"0001-01-01T00:00:00Z","consecutive_failures":0,)"
                    R"("fetched_count":1004,"deleted_count":502,"status":"success"})",
                    local()));
  // Row 8 (attempt 7) carries a next attempt time and outlived the trim of rows 1 to 5.
  exec(
      "UPDATE mailbox_delegate_fetch_history SET attempted_at = '2099-01-01T00:00:00Z' "
      "WHERE id = 8");
  // The time moved to 2099 puts row 8 ahead of rows with higher ids, so time is compared first and
  // the id only breaks ties.
  auto top = mailbox().ListDelegateFetchHistory(kCtx, 1);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->front().NextAttemptAt, t0.Add(std::chrono::minutes(2)));
  EXPECT_EQ(top->front().MailboxFingerprint, "mailbox");
}

// Stored times drop the fraction's trailing zeros, so their text sorts ".12Z" before ".1Z" and
// ".5Z" before "Z": the histories and the queue order the instants.
TEST_F(HistoryTest, TimesWithinOneSecondAreListedInTimeOrder) {
  // Row k is stored at kSuffixes[k]; in time order the rows are 2, 3, 1, 0.
  const char* kSuffixes[] = {".999999999Z", ".12Z", "Z", ".1Z"};
  const Time t0 = p_->clock.Now();
  for (int k = 0; k < 4; ++k) {
    const std::string time = std::string("2026-05-22T20:36:14") + kSuffixes[k];
    ASSERT_TRUE(ServiceInternals::persistDelegateFetchAttempt(mailbox(), fetchAttempt(k, t0)));
    // Overwrites the time with the exact text under test. The id is k + 1 because the table starts
    // empty.
    exec(Sprintf("UPDATE mailbox_delegate_fetch_history SET attempted_at = '%s' WHERE id = %d",
                 time, k + 1));
    // Both time columns get the same text, so the expected order holds whichever of them a queue
    // list sorts by.
    exec(
        Sprintf("INSERT INTO mailbox_queue (message_id, conversation_id, recipient_fingerprint, "
                "state, queued_at, updated_at) VALUES ('q%d', 'c', 'r', '%s', '%s', '%s')",
                k, kQueueStateReady, time, time));
  }
  // Turns rows back into the k they were made from (id 2 becomes "f1"), so fetch and queue orders
  // can be compared as plain strings.
  auto fetches = [](const Result<std::vector<DelegateFetchAttempt>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r) << r.error().Text();
    if (r) {
      for (const auto& a : *r) out.push_back(Sprintf("f%d", a.ID - 1));
    }
    return out;
  };
  auto items = [](const Result<std::vector<QueueItem>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r) << r.error().Text();
    if (r) {
      for (const auto& q : *r) out.push_back(q.MessageID);
    }
    return out;
  };
  using V = std::vector<std::string>;
  // Sorted as text, "Z" would come last and row 2, really the oldest, would be listed as the
  // newest. The cases with a limit of 1 show that the order is applied before the limit cuts the
  // list.
  struct Case {
    const char* name;
    V got;
    V want;
  } cases[] = {
      {"fetch history, newest first", fetches(mailbox().ListDelegateFetchHistory(kCtx, 0)),
       V{"f0", "f1", "f3", "f2"}},
      {"its newest", fetches(mailbox().ListDelegateFetchHistory(kCtx, 1)), V{"f0"}},
      {"queue, most recent first", items(mailbox().ListQueue(kCtx, 0)), V{"q0", "q1", "q3", "q2"}},
      {"depositable, least recent first", items(mailbox().ListDepositable(kCtx, 0)),
       V{"q2", "q3", "q1", "q0"}},
      {"the first depositable", items(mailbox().ListDepositable(kCtx, 1)), V{"q2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST_F(HistoryTest, DelegatePublishCountsAndRecords) {
  // A quarter second gives the first row a fractional time, which the JSON further down must show
  // as ".25Z" without trailing zeros.
  p_->clock.Advance(std::chrono::milliseconds(250));
  const Time t1 = p_->clock.Now();
  mailbox().NoteDelegatePublish(" Delegate-A ", NewError("put value: no peers"));
  State s = mailbox().State();
  EXPECT_EQ(s.DelegatePublishAttempts, 1);
  EXPECT_EQ(s.DelegatePublishFailures, 1);
  EXPECT_EQ(s.LastDelegatePublishFingerprint, " Delegate-A ");  // as given
  EXPECT_EQ(s.LastDelegatePublishAt, t1);
  EXPECT_EQ(s.LastDelegatePublishError, "put value: no peers");
  EXPECT_EQ(s.LastError, "put value: no peers");

  p_->clock.Advance(std::chrono::seconds(1));
  // A publication without an error adds to the attempts, leaves the failure count alone, and
  // clears both the publish error and LastError.
  mailbox().NoteDelegatePublish("delegate-b", std::nullopt);
  s = mailbox().State();
  EXPECT_EQ(s.DelegatePublishAttempts, 2);
  EXPECT_EQ(s.DelegatePublishFailures, 1);
  EXPECT_EQ(s.LastDelegatePublishError, "");
  EXPECT_EQ(s.LastError, "");

  auto listed = mailbox().ListDelegatePublishHistory(kCtx, 0);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 2u);
  // The row differs from State: its fingerprint is trimmed and lower-cased, and the same value
  // fills the mailbox column as well.
  EXPECT_EQ(listed->at(0), (DelegatePublishAttempt{2, local(), "delegate-b", "delegate-b",
                                                   p_->clock.Now(), "success", ""}));
  EXPECT_EQ(listed->at(1), (DelegatePublishAttempt{1, local(), "delegate-a", "delegate-a", t1,
                                                   "failure", "put value: no peers"}));
  EXPECT_EQ(
      ToJSON(listed->at(1)).dump(),
      Sprintf(R"({"id":1,"owner_fingerprint":"%s","delegate_fingerprint":"delegate-a",)"
              R"("mailbox_fingerprint":"delegate-a","attempted_at":"2023-11-14T22:13:20.25Z",)"
              R"("status":"failure","error_text":"put value: no peers"})",
              local()));

  // The table keeps the newest thousand.
  for (int i = 0; i < kKept; ++i) mailbox().NoteDelegatePublish("delegate-c", std::nullopt);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mailbox_delegate_publish_history"), kKept);
  // The thousand new rows have pushed out the two earlier ones, so all that remain are for
  // delegate-c.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mailbox_delegate_publish_history "
                   "WHERE delegate_fingerprint = 'delegate-c'"),
            kKept);
}

TEST_F(HistoryTest, AutoPruneNotes) {
  mailbox().NoteAutoPrune("  channel ", "Age", 3, Time());
  State s = mailbox().State();
  EXPECT_EQ(s.AutoPruneAgeCount, 3);
  EXPECT_EQ(s.LastAutoPruneClass, "channel");
  EXPECT_EQ(s.LastAutoPruneReason, "age");
  EXPECT_EQ(s.LastAutoPruneCount, 3);
  EXPECT_EQ(s.LastAutoPruneAt, p_->clock.Now());  // zero time: now

  // Plants an error so that the ignored notes below can be caught if they clear LastError, as a
  // recorded note does.
  ServiceInternals::recordError(mailbox(), NewError("earlier"));
  mailbox().NoteAutoPrune("file_offer", "retention", 0, Time());
  mailbox().NoteAutoPrune("file_offer", "retention", -2, Time());
  EXPECT_EQ(mailbox().State(), [&] {
    State want = s;
    want.LastError = "earlier";
    return want;
  }());  // nothing at all for a count not above zero
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mailbox_auto_prune_history"), 1);

  const Time at = Time::FromUnix(1'700'000'100);
  // A reason other than age or retention adds to neither total, yet it is stored in lower case and
  // becomes the last prune.
  mailbox().NoteAutoPrune("file_payload", "Backlog", 5, at);
  s = mailbox().State();
  EXPECT_EQ(s.AutoPruneAgeCount, 3);
  EXPECT_EQ(s.AutoPruneRetentionCount, 0);
  EXPECT_EQ(s.LastAutoPruneReason, "backlog");
  EXPECT_EQ(s.LastAutoPruneClass, "file_payload");
  EXPECT_EQ(s.LastAutoPruneCount, 5);
  EXPECT_EQ(s.LastAutoPruneAt, at);
  EXPECT_EQ(s.LastError, "");

  auto listed = mailbox().ListAutoPruneHistory(kCtx, 0);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at(0), (AutoPruneAttempt{2, local(), "file_payload", "backlog", 5, at}));
  EXPECT_EQ(listed->at(1),
            (AutoPruneAttempt{1, local(), "channel", "age", 3, Time::FromUnix(1'700'000'000)}));
  EXPECT_EQ(ToJSON(listed->at(0)).dump(),
            Sprintf(R"({"id":2,"owner_fingerprint":"%s","backlog_class":"file_payload",)"
                    R"("reason":"backlog","pruned_count":5,"attempted_at":"2023-11-14T22:15:00Z"})",
                    local()));
}

// Trimming must not change what a restart rebuilds: the totals are sums over the rows and the
// newest row names the last prune.
TEST_F(HistoryTest, AutoPruneTotalsSurviveTrimAndRestart) {
  // Another owner's rows never count for this one.
  exec(
      "INSERT INTO mailbox_auto_prune_history (owner_fingerprint, backlog_class, reason, "
      "pruned_count, attempted_at) VALUES ('someone-else', 'channel', 'age', 1000, "
      "'2023-11-14T22:13:20Z')");
  // With reasons[i % 3] and classes[(i / 3) % 3], any nine consecutive values of i cover all nine
  // pairs, so the trimmed rows include every class and reason.
  const char* classes[] = {"channel", "file_offer", "file_payload"};
  const char* reasons[] = {"age", "retention", "other"};
  int64_t age = 0, retention = 0;
  const Time t0 = p_->clock.Now();
  // The newest thousand prunes begin at i = 250. With twenty prunes a second, that falls inside
  // second 12, so the cut splits rows of equal time.
  const int total = kKept + 250;
  for (int i = 0; i < total; ++i) {
    const int64_t count = i % 7 + 1;
    const char* reason = reasons[i % 3];
    if (i % 3 == 0) age += count;
    if (i % 3 == 1) retention += count;
    // Many prunes share a second, so rows of equal time are trimmed and kept alike.
    mailbox().NoteAutoPrune(classes[(i / 3) % 3], reason, count,
                            t0.Add(std::chrono::seconds(i / 20)));
  }
  const State s = mailbox().State();
  EXPECT_EQ(s.AutoPruneAgeCount, age);
  EXPECT_EQ(s.AutoPruneRetentionCount, retention);
  EXPECT_EQ(s.LastError, "");

  // Bounded: the newest thousand and one carried row per owner, class and reason at most.
  const int64_t rows = scalar("SELECT COUNT(*) FROM mailbox_auto_prune_history");
  EXPECT_GE(rows, kKept);
  // Nine class and reason pairs for the local owner plus one for the other owner: at most 1010
  // rows.
  EXPECT_LE(rows, kKept + 3 * 3 + 1);
  EXPECT_EQ(scalar(Sprintf("SELECT SUM(pruned_count) FROM mailbox_auto_prune_history WHERE "
                           "owner_fingerprint = '%s' AND reason = 'age'",
                           local())),
            age);
  EXPECT_EQ(scalar(Sprintf("SELECT SUM(pruned_count) FROM mailbox_auto_prune_history WHERE "
                           "owner_fingerprint = '%s' AND reason = 'retention'",
                           local())),
            retention);
  // The other owner's row is the oldest in the table, so it is due for trimming, and its count
  // must survive under its own owner.
  EXPECT_EQ(scalar("SELECT SUM(pruned_count) FROM mailbox_auto_prune_history WHERE "
                   "owner_fingerprint = 'someone-else'"),
            1000);

  // The list still starts with the newest prunes.
  auto listed = mailbox().ListAutoPruneHistory(kCtx, 1);
  ASSERT_TRUE(listed);
  // For the last prune, i = 1249: 1249 % 7 + 1 gives a count of 4, and 1249 % 3 = 1 gives
  // "retention".
  EXPECT_EQ(listed->front().PrunedCount, (total - 1) % 7 + 1);
  EXPECT_EQ(listed->front().Reason, reasons[(total - 1) % 3]);

  // A second start on the same store rebuilds the same totals and last prune.
  auto again = p_->start();
  ASSERT_TRUE(again) << again.error().Text();
  const State r = (*again)->State();
  EXPECT_EQ(r.AutoPruneAgeCount, age);
  EXPECT_EQ(r.AutoPruneRetentionCount, retention);
  EXPECT_EQ(r.LastAutoPruneClass, s.LastAutoPruneClass);
  EXPECT_EQ(r.LastAutoPruneReason, s.LastAutoPruneReason);
  EXPECT_EQ(r.LastAutoPruneCount, s.LastAutoPruneCount);
  EXPECT_EQ(r.LastAutoPruneAt, s.LastAutoPruneAt);
}

// With one time for every row, only the id can tell which is newest. A carried row must not take
// that place in the list or after a restart, so the last prune has a class, reason and count of
// its own.
TEST_F(HistoryTest, AutoPruneTrimKeepsTheNewestWhenEveryTimeIsEqual) {
  const Time at = p_->clock.Now();
  for (int i = 0; i < kKept + 3; ++i) {
    mailbox().NoteAutoPrune(i % 2 ? "channel" : "file_offer", "age", 1, at);
  }
  mailbox().NoteAutoPrune("file_payload", "retention", 9, at);
  auto listed = mailbox().ListAutoPruneHistory(kCtx, 1);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->front().BacklogClass, "file_payload");
  auto again = p_->start();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)->State().LastAutoPruneClass, "file_payload");
  EXPECT_EQ((*again)->State().LastAutoPruneCount, 9);
  EXPECT_EQ((*again)->State().AutoPruneAgeCount, kKept + 3);
  EXPECT_EQ((*again)->State().AutoPruneRetentionCount, 9);
}

TEST_F(HistoryTest, WriteFailuresGoToLastError) {
  // The row is kept when only the trim fails; the next insert trims again.
  exec(
      "CREATE TRIGGER refuse_trim BEFORE DELETE ON mailbox_delegate_publish_history "
      "BEGIN SELECT RAISE(ABORT, 'trim refused'); END");
  // SQLite fires the trigger per deleted row, so the first thousand inserts pass and the one after
  // them is the first whose trim is refused.
  for (int i = 0; i < kKept + 1; ++i) mailbox().NoteDelegatePublish("d", std::nullopt);
  EXPECT_EQ(mailbox().State().LastError, "trim delegate publish history: trim refused");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mailbox_delegate_publish_history"), kKept + 1);
  exec("DROP TRIGGER refuse_trim");
  mailbox().NoteDelegatePublish("d", std::nullopt);
  EXPECT_EQ(mailbox().State().LastError, "");
  // This insert brings the table to 1002 rows and its trim removes two, making up for the refused
  // one.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mailbox_delegate_publish_history"), kKept);

  exec(
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON mailbox_auto_prune_history "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  mailbox().NoteAutoPrune("channel", "age", 4, Time());
  EXPECT_EQ(mailbox().State().LastError, "insert auto-prune history: disk full");
  EXPECT_EQ(mailbox().State().AutoPruneAgeCount, 4);  // counted all the same
  exec("DROP TRIGGER refuse_insert");

  DelegateFetchAttempt a;
  a.OwnerFingerprint = "o";
  a.DelegateFingerprint = "d";
  a.AttemptedAt = p_->clock.Now();
  a.Status = "success";
  exec(
      "CREATE TRIGGER refuse_fetch BEFORE INSERT ON mailbox_delegate_fetch_history "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  // Here the failure comes back to the caller as the result, whereas the Note calls return nothing
  // and report through LastError.
  auto r = ServiceInternals::persistDelegateFetchAttempt(mailbox(), a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "insert delegate fetch history: disk full");
}

TEST_F(HistoryTest, UnreadableTimesEndTheList) {
  exec(
      "INSERT INTO mailbox_delegate_fetch_history (owner_fingerprint, delegate_fingerprint, "
      "attempted_at, status) VALUES ('o', 'd', '2023-11-14T22:13:20Z', 'success'), "
      "('o', 'd', 'yesterday', 'success')");
  exec(
      "INSERT INTO mailbox_delegate_publish_history (owner_fingerprint, delegate_fingerprint, "
      "attempted_at, status) VALUES ('o', 'd', 'yesterday', 'success')");
  exec(
      "INSERT INTO mailbox_auto_prune_history (owner_fingerprint, backlog_class, reason, "
      "pruned_count, attempted_at) VALUES ('o', 'c', 'age', 1, 'yesterday')");
  // The parse error quotes Go's layout notation, in which "2006" stands for the year, the first
  // element that "yesterday" fails to match.
  const std::string cause =
      R"(parsing time "yesterday" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse )"
      R"("yesterday" as "2006")";
  auto fetch = mailbox().ListDelegateFetchHistory(kCtx, 0);
  // One readable row does not give a partial list: the whole call fails. The rows belong to owner
  // 'o', so the lists are not confined to the local owner.
  ASSERT_FALSE(fetch);
  EXPECT_EQ(fetch.error().Text(), "parse delegate fetch attempted_at: " + cause);
  auto publish = mailbox().ListDelegatePublishHistory(kCtx, 0);
  ASSERT_FALSE(publish);
  EXPECT_EQ(publish.error().Text(), "parse delegate publish attempted_at: " + cause);
  auto prune = mailbox().ListAutoPruneHistory(kCtx, 0);
  ASSERT_FALSE(prune);
  EXPECT_EQ(prune.error().Text(), "parse auto-prune attempted_at: " + cause);

  exec(
      "UPDATE mailbox_delegate_fetch_history SET attempted_at = '2023-11-14T22:13:20Z', "
      "next_attempt_at = 'later'");
  fetch = mailbox().ListDelegateFetchHistory(kCtx, 0);
  ASSERT_FALSE(fetch);
  // The attempted times are valid again, so parsing now gets as far as next_attempt_at. rfind from
  // position 0 can only match at the start, which makes this a prefix check.
  EXPECT_EQ(fetch.error().Text().rfind("parse delegate fetch next_attempt_at: ", 0), 0u);

  // The local owner's newest row is read at start; one that does not parse fails the start,
  // unwrapped.
  exec(Sprintf("UPDATE mailbox_auto_prune_history SET owner_fingerprint = '%s'", local()));
  auto start = p_->start();
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Text(), "parse latest auto-prune attempted_at: " + cause);
}

}  // namespace
}  // namespace norvex::mailbox
