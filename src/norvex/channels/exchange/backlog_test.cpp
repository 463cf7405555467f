/*
 * Runs the backlog operations against a real ledger table and checks the hold reason each row ends
 * with. The fixture makes rows through the ledger's own calls on a manual clock: make() creates
 * and marks them, reconcile() moves the clock to at() and runs one pass, and reason() reads the
 * result back. Creation order matters, since older rows take up the limits first. Some tests write
 * SQL directly to reach states such as an unreadable time or a change in the middle of a pass.
 */
#include "norvex/channels/exchange/backlog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/format.h"
#include "norvex/channels/channels_test_util.h"
#include "norvex/channels/exchange/delivery.h"
#include "norvex/storage/sqlite/tx.h"

namespace norvex::exchange {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;

// Defaults wide enough that a handful of small, recent rows is accepted; a test overrides just the
// limit it is about.
struct Limits {
  int maxPending = 256;
  int64_t maxPendingBytes = 8 * kMiB;
  int64_t maxStoredBytes = 64 * kMiB;
  Duration maxPendingAge = 168h;
  Duration archiveAge = 720h;
  bool paused = false;
  int failureLimit = 8;
};

// Rows made the way the ledger makes them: TrackOutbound with a body of the given length, then
// the mailbox marks, so sizes and ages come from the real columns.
class BacklogTest : public channels::testing::RosterTest {
 protected:
  void SetUp() override {
    RosterTest::SetUp();
    auto created = svc().Create(kCtx, "dev", "", ann_);
    ASSERT_TRUE(created) << errorText(created);
    channel_ = *created;
  }

  // Built anew on each call, so the same helpers write into the bulk transaction while one is open
  // and straight to the store otherwise.
  channels::Service svc() const {
    return tx_ ? channels::Service(*tx_, channels::testing::storageKey(), clock_)
               : channels::Service(*store_, channels::testing::storageKey(), clock_);
  }
  // Rows made in one transaction, for the cases with hundreds of them.
  void beginBulk() {
    auto tx = store_->Begin(kCtx);
    ASSERT_TRUE(tx) << errorText(tx);
    tx_.emplace(std::move(*tx));
  }
  void endBulk() {
    // Commit comes before the reset: after it svc() goes back to the store, where the
    // reconciliation has to find the rows.
    ASSERT_TRUE(tx_->Commit());
    tx_.reset();
  }

  // A row whose payload carries bytes of body, with marks mailbox failures, the last one ago
  // before the reconciliation time; no marks leaves it outside the fallback, aged from its
  // creation just before that time.
  std::string make(int64_t bytes, int marks = 1, Duration ago = 1min) {
    protocol::ChannelTransportMessage m;
    m.Version = 1;
    m.Kind = "channel_message";
    // The counter runs on across the cases of a table test, so message IDs stay distinct even
    // after the rows are deleted.
    m.MessageID = Sprintf("m%04d", next_++);
    m.ChannelID = channel_.ID;
    m.ChannelName = channel_.Name;
    m.SenderFingerprint = ann_.Fingerprint;
    m.BodyPlaintext = std::string(static_cast<size_t>(bytes), 'a');
    auto rows = TrackOutbound(svc(), kCtx, {recipient()}, m);
    EXPECT_TRUE(rows && rows->size() == 1) << errorText(rows);
    clock_.Advance(1ms);  // distinct created_at for a stable order
    const std::string id = rows && !rows->empty() ? rows->front().DeliveryID : "";
    for (int i = 0; i < marks; ++i) {
      // Counted back from at(), not from the clock's present time, so the age is exactly ago when
      // the pass runs. Repeated marks share that time and only raise the failure count.
      EXPECT_TRUE(MarkMailboxFailed(svc(), kCtx, id, "", "offline", at().Add(-ago)));
    }
    return id;
  }

  static records::Contact recipient() {
    records::Contact c;
    c.Fingerprint = "00112233445566778899aabbccddeeff";
    return c;
  }

  // The time the reconciliations run at.
  Time at() const { return start_.Add(1h); }

  Result<void> reconcile(const Limits& l) {
    // The reconciliation takes no time argument, so the clock has to stand at at() for the ages
    // given to make() to hold.
    clock_.AdvanceTo(at());
    return ReconcileMailboxBacklog(svc(), kCtx, l.maxPending, l.maxPendingBytes, l.maxStoredBytes,
                                   l.maxPendingAge, l.archiveAge, l.paused, l.failureLimit);
  }

  // A missing row is reported here and yields a blank Delivery, so the test goes on without
  // dereferencing nothing.
  Delivery load(const std::string& id) {
    auto d = LookupDelivery(svc(), kCtx, id);
    EXPECT_TRUE(d && *d) << errorText(d);
    return d && *d ? **d : Delivery{};
  }
  std::string reason(const std::string& id) { return load(id).MailboxHoldReason; }
  std::vector<std::string> reasons(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(reason(id));
    return out;
  }

  // Declared before clock_, which is initialised from it. The trigger in
  // RowChangedDuringThePassKeepsItsChange spells out the time five seconds after at() as text, so
  // the two belong together.
  const Time start_ = Time::FromUnix(1'767'225'600);
  // Mutable, like tx_, because the const svc() hands it to the Service.
  mutable ManualClock clock_{start_};
  channels::Channel channel_;
  int next_ = 0;
  mutable std::optional<sqlite::Tx> tx_;
};

TEST_F(BacklogTest, ReconciliationRules) {
  // A run of count equal rows, each of which is to end with the reason in expect.
  struct Make {
    int count;
    int64_t bytes;
    int marks;
    Duration ago;
    std::string expect;
  };
  struct Case {
    const char* name;
    Limits limits;
    std::vector<Make> rows;
  };
  // The first case makes 300 rows against a count of 256, which leaves 44 over, while their bytes
  // stay far below 8 MiB. In the second the bodies taken add up to 6.5 KiB, so 1.5 KiB remain for
  // the other payload bytes of two rows. In the age case 200h lies between the limits of 168h and
  // 720h and 800h is past both; 8 failures reach the limit and 7 do not. Pausing replaces only the
  // reason of rows that pass the age tests.
  const std::vector<Case> cases = {
      {"count limit", {}, {{256, kKiB, 1, 1min, ""}, {44, kKiB, 1, 1min, "backlog_limit"}}},
      // The rule of 5, 5 and 2 MiB under 8 MiB, in KiB to keep the test fast.
      {"pending bytes: a row that does not fit is skipped",
       {.maxPendingBytes = 8 * kKiB},
       {{1, 5 * kKiB, 1, 1min, ""},
        {1, 5 * kKiB, 1, 1min, "quota_limit"},
        {1, 2 * kKiB - 512, 1, 1min, ""}}},
      {"the oldest row counts whatever its size",
       {.maxPendingBytes = kKiB, .maxStoredBytes = kKiB},
       {{1, 4 * kKiB, 1, 1min, ""}, {1, 4 * kKiB, 1, 1min, "storage_limit"}}},
      {"ages, failures and rows outside the fallback",
       {},
       {{1, 10, 0, 0s, ""},
        {1, 10, 1, 200h, "stale_limit"},
        {1, 10, 1, 800h, "archived_limit"},
        {1, 10, 8, 1min, "failure_limit"},
        {1, 10, 7, 1min, ""}}},
      {"paused",
       {.paused = true},
       {{1, 10, 1, 1min, "paused"},
        {1, 10, 1, 200h, "stale_limit"},
        {1, 10, 1, 800h, "archived_limit"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, and rows left from the last case would use up the limits of
    // this one.
    exec("DELETE FROM channel_delivery");
    std::vector<std::string> ids, want;
    beginBulk();
    for (const Make& m : c.rows) {
      for (int i = 0; i < m.count; ++i) {
        ids.push_back(make(m.bytes, m.marks, m.ago));
        want.push_back(m.expect);
      }
    }
    endBulk();
    ASSERT_TRUE(reconcile(c.limits));
    EXPECT_EQ(reasons(ids), want);
  }
}

// Each of the first five limits at 0 leaves every reason as it is; un-pausing frees the paused.
TEST_F(BacklogTest, ZeroLimitsChangeNothingAndUnpausingFrees) {
  // The rows start out paused and the limits tried below are not, so a pass that ran in spite of a
  // zero limit would show by clearing the reason.
  const std::vector<std::string> ids = {make(10), make(10), make(10)};
  ASSERT_TRUE(reconcile({.paused = true}));
  const std::vector<std::string> paused(3, "paused");
  ASSERT_EQ(reasons(ids), paused);
  for (Limits l :
       {Limits{.maxPending = 0}, Limits{.maxPendingBytes = 0}, Limits{.maxStoredBytes = 0},
        Limits{.maxPendingAge = 0s}, Limits{.archiveAge = 0s}}) {
    ASSERT_TRUE(reconcile(l));
    EXPECT_EQ(reasons(ids), paused);
  }
  // All limits are positive again, so the pass runs: two rows fill the count and the third is over
  // it.
  ASSERT_TRUE(reconcile({.maxPending = 2}));
  EXPECT_EQ(reasons(ids), (std::vector<std::string>{"", "", "backlog_limit"}));
}

TEST_F(BacklogTest, UserOperationsRefuseInOrder) {
  const std::string fresh = make(10, 0);
  const std::string delivered = make(10, 0);
  ASSERT_TRUE(MarkDeliveredVia(svc(), kCtx, delivered, at(), kDeliveredViaDirectAck));
  // 200h is past the stale limit but short of the archive limit, so purging it is refused until it
  // has been discarded.
  const std::string stale = make(10, 1, 200h);
  ASSERT_TRUE(reconcile({}));
  ASSERT_EQ(reason(stale), "stale_limit");
  using Op = Result<void> (*)(const channels::Service&, const Context&, std::string_view, Time);
  struct Row {
    const char* name;
    Op op;
    std::string id;
    std::string err;
  };
  // The order is part of the test: the steps on the stale row build on each other, taking it from
  // stale_limit through discarded, purged, pruned and discarded again to free. An empty err means
  // the step succeeds.
  const std::vector<Row> rows = {
      {"unknown", ForceMailboxRetryNow, "nope", ErrDeliveryNotFound.Text()},
      {"delivered comes first", ForceMailboxRetryNow, delivered,
       Sprintf("channel delivery %s is already delivered", delivered)},
      {"outside the fallback", DiscardMailboxRetry, fresh,
       Sprintf("channel delivery %s is not in mailbox fallback", fresh)},
      {"purge of a stale row", PurgeMailboxRetry, stale,
       Sprintf("channel delivery %s is not archived or discarded mailbox backlog", stale)},
      {"prune before purge", PruneMailboxRetry, stale,
       Sprintf("channel delivery %s is not purged mailbox backlog", stale)},
      {"discard", DiscardMailboxRetry, stale, ""},
      {"prune of a discarded row", PruneMailboxRetry, stale,
       Sprintf("channel delivery %s is not purged mailbox backlog", stale)},
      {"purge", PurgeMailboxRetry, stale, ""},
      {"force of a purged row", ForceMailboxRetryNow, stale,
       Sprintf("channel delivery %s mailbox backlog was purged", stale)},
      {"prune", PruneMailboxRetry, stale, ""},
      {"force of a pruned row", ForceMailboxRetryNow, stale,
       Sprintf("channel delivery %s mailbox backlog was pruned", stale)},
      {"discard of a pruned row", DiscardMailboxRetry, stale, ""},
      {"force of a discarded row", ForceMailboxRetryNow, stale, ""},
  };
  Time when = at();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each step gets its own time, so the checks at the end can tell the last force from the
    // earlier steps.
    when = when.Add(1s);
    // The blanks round the ID check that the operations trim it, as the expected messages carry it
    // without them.
    EXPECT_EQ(errorText(row.op(svc(), kCtx, " " + row.id + " ", when)),
              row.err.empty() ? "<no error>" : row.err);
  }
  // Checks the error's identity, where the table compares only text, and passes the zero time.
  EXPECT_TRUE(IsError(ForceMailboxRetryNow(svc(), kCtx, "nope", {}).error(), ErrDeliveryNotFound));
  // The last force: due at once, with a fresh count; the payload stays the pruned one.
  const Delivery d = load(stale);
  EXPECT_EQ(d.MailboxHoldReason, "");
  EXPECT_EQ(d.MailboxAttemptCount, 0);
  EXPECT_EQ(d.MailboxLastAttemptAt, when);
  EXPECT_EQ(d.MailboxNextAttemptAt, when);
  EXPECT_EQ(d.Payload, protocol::ChannelTransportMessage{});
  // Measures the stored text itself, so it also shows that the column shrank to the empty message
  // and not just that it decodes to one.
  EXPECT_EQ(count("SELECT LENGTH(payload_json) FROM channel_delivery WHERE delivery_id = '" +
                  stale + "'"),
            static_cast<int64_t>(
                CanonicalJSON(protocol::ToJSON(protocol::ChannelTransportMessage{}))->size()));
}

TEST_F(BacklogTest, AutomaticPrunes) {
  // Purged rows, oldest first: each purge dates the row.
  auto purged = [&](int64_t bytes, Time when) {
    // The row must be discarded first, since a purge refuses a row with a merely automatic hold
    // other than the archived one.
    const std::string id = make(bytes);
    EXPECT_TRUE(DiscardMailboxRetry(svc(), kCtx, id, when));
    EXPECT_TRUE(PurgeMailboxRetry(svc(), kCtx, id, when));
    return id;
  };
  const Time t = at();
  // Payload bytes beyond the body are the same for every row.
  const std::string a = purged(3 * kKiB, t.Add(1s)), b = purged(6 * kKiB, t.Add(2s)),
                    c = purged(6 * kKiB, t.Add(3s));
  auto none = AutoPruneMailboxRetention(svc(), kCtx, 0);
  EXPECT_TRUE(none.Status);
  EXPECT_EQ(none.Pruned, 0);
  // Newest first: c takes 6 KiB, b would make 12 and is pruned, and a brings the sum to 9, with 1
  // KiB left for the payload bytes beyond the two bodies.
  auto kept = AutoPruneMailboxRetention(svc(), kCtx, 10 * kKiB);
  ASSERT_TRUE(kept.Status) << errorText(kept.Status);
  EXPECT_EQ(kept.Pruned, 1);
  EXPECT_EQ(reasons({c, b, a}), (std::vector<std::string>{"purged", "pruned", "purged"}));

  // By age: an anchor that equals the cut-off is pruned, a later one is not.
  auto aged = AutoPruneMailboxBacklog(svc(), kCtx, t.Add(1s));
  ASSERT_TRUE(aged.Status) << errorText(aged.Status);
  EXPECT_EQ(aged.Pruned, 1);
  EXPECT_EQ(reasons({a, c}), (std::vector<std::string>{"pruned", "purged"}));
}

// A user's discard that lands while the reconciliation writes is not undone by it.
TEST_F(BacklogTest, RowChangedDuringThePassKeepsItsChange) {
  const std::string first = make(10), other = make(10);
  ASSERT_TRUE(reconcile({.maxPending = 1}));
  ASSERT_EQ(reasons({first, other}), (std::vector<std::string>{"", "backlog_limit"}));
  // The trigger fires when the pass writes the first row's reason, even if the value stays empty,
  // because SQLite goes by the column being set. Accepted rows are written before those over the
  // count, so the discard lands after the other row was read and before its own write.
  exec(
      Sprintf("CREATE TRIGGER discard_other AFTER UPDATE OF mailbox_hold_reason ON "
              "channel_delivery WHEN NEW.delivery_id = '%s' BEGIN UPDATE channel_delivery SET "
              "mailbox_hold_reason = 'discarded', mailbox_last_attempt_at = "
              "'2026-01-01T01:00:05Z' WHERE delivery_id = '%s'; END",
              first, other));
  // The limits are the same as before, so the pass still plans backlog_limit for the other row;
  // only the check against what was read keeps the discard.
  ASSERT_TRUE(reconcile({.maxPending = 1}));
  exec("DROP TRIGGER discard_other");
  EXPECT_EQ(reasons({first, other}), (std::vector<std::string>{"", "discarded"}));
}

TEST_F(BacklogTest, UnreadableAnchorWritesNothing) {
  const std::string first = make(10), other = make(10);
  exec("UPDATE channel_delivery SET mailbox_last_attempt_at = 'soon' WHERE delivery_id = '" +
       other + "'");
  // Paused, so that a write made before the failure would show: the first row is readable and
  // would carry "paused" instead of no reason.
  auto r = reconcile({.maxPending = 1, .paused = true});
  ASSERT_FALSE(r);
  // Only the prefix is compared, as the rest is the time parser's own text.
  EXPECT_TRUE(r.error().Text().starts_with("parse mailbox-backed channel backlog age anchor: "))
      << r.error().Text();
  EXPECT_EQ(reasons({first}), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace norvex::exchange
