/*
 * Checks what the connectivity service keeps in SQLite about its own traffic and what a later
 * start reads back. The tests work on one store from two sides: through the service's note
 * methods, whose rows they then count with SQL, and through rows planted by hand, which a reopened
 * service must turn into its State. Three tables take part: a single counter row, a capped list of
 * outcomes and a capped list of file progress. Time moves only when a test advances the manual
 * clock, so stored times are exact. Planted rows reach State only after reopen(), since the
 * history is restored at start.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "norvex/base/test_util.h"
#include "norvex/connectivity/connectivity_test_util.h"
#include "norvex/connectivity/notes_internal.h"
#include "p2p/host/host_test_util.h"

namespace norvex::connectivity {
namespace {

using namespace std::chrono_literals;

// A store and a service over it without a host, on a manual clock; reopen() starts a new
// service over the same store, as a restart does.
struct HistoryFixture : ::testing::Test {
  void SetUp() override {
    auto opened = sqlite::Store::Open(kCtx, (dir.path() / "norvex.sqlite").string());
    // A failed ASSERT in SetUp keeps the test body from running, so tests can rely on the store
    // and the service being there.
    ASSERT_TRUE(opened) << opened.error().Text();
    store = std::move(*opened);
    reopen();
  }
  // Closes the old service first, so that its workers have stopped before the new one reads the
  // store. Some tests close the service themselves and then call this, so Close() has to bear a
  // second call.
  void reopen() {
    if (svc) svc->Close();
    svc = Service::Start(store.get(), nullptr, nullptr, nullptr, fixtures::localIdentity("me"),
                         clock);
  }
  // The argument goes into the SQL as it stands, so callers can put a WHERE clause after the table
  // name.
  int64_t count(std::string_view table) {
    auto row = store->QueryRow(kCtx, "SELECT COUNT(*) FROM " + std::string(table));
    EXPECT_TRUE(row);
    int64_t n = 0;
    EXPECT_TRUE(row->Scan(n));
    return n;
  }
  // A failed ASSERT leaves this helper only; the calling test goes on.
  void exec(std::string_view sql) {
    auto done = store->Exec(kCtx, sql);
    ASSERT_TRUE(done) << done.error().Text();
  }
  // Plants an outcome row without going through the service. The result "failed" brings the error
  // text "refused" with it, other results an empty one.
  void outcome(std::string_view at, std::string_view kind, std::string_view target,
               std::string_view result, std::string_view strategy = "") {
    auto done =
        store->Exec(kCtx,
                    "INSERT INTO connectivity_outcome_history (at, kind, target, result, "
                    "strategy, error_text) VALUES (?, ?, ?, ?, ?, ?)",
                    at, kind, target, result, strategy, result == "failed" ? "refused" : "");
    ASSERT_TRUE(done) << done.error().Text();
  }
  // Transfer, peer, chunk index 3 and resume offset 4096 are the same in each row, so a test can
  // tell whether the restore took them over or dropped them.
  void progress(std::string_view at, std::string_view stage, int64_t bytes, int64_t size) {
    auto done = store->Exec(kCtx,
                            "INSERT INTO connectivity_file_progress_history (at, transfer_id, "
                            "stage, peer_id, bytes, file_size, chunk_index, resume_offset) "
                            "VALUES (?, 't-1', ?, 'peer-1', ?, ?, 3, 4096)",
                            at, stage, bytes, size);
    ASSERT_TRUE(done) << done.error().Text();
  }

  // Members are destroyed in reverse order: the service goes before the store and clock it uses,
  // and the store before the directory that holds its file.
  TempDir dir;
  ManualClock clock{Time::FromUnix(1'800'000'000)};
  std::unique_ptr<sqlite::Store> store;
  std::shared_ptr<Service> svc;
  p2p::host::PeerID peer = p2p::host::PeerIDFromKey(p2p::host::fixtures::key(9).Public());
};

TEST(RuntimeHistoryText, TimesAndProgress) {
  // The zero Time and blank text stand for each other. Blanks around a time are ignored, while
  // text that is no time gives an error rather than zero.
  EXPECT_EQ(nullableTimeString(Time()), "");
  const Time t = Time::FromUnix(1'714'558'830).Add(500ms);
  // 1714558830 seconds is the 10:20:30 of the text, and the added 500 ms appear as .5 without
  // trailing zeros.
  EXPECT_EQ(nullableTimeString(t), "2024-05-01T10:20:30.5Z");
  EXPECT_EQ(*parseNullableTimeString(" 2024-05-01T10:20:30.5Z "), t);
  EXPECT_TRUE(parseNullableTimeString("  ")->IsZero());
  EXPECT_FALSE(parseNullableTimeString("yesterday"));
  // A percentage needs a size above zero: 0 and -1 both leave the byte count alone. Bytes are held
  // between zero and a known size, so 5000 of 4000 reads as 4000 and 100%.
  EXPECT_EQ(fileProgressSummary(1000, 4000), "1000/4000B (25%)");
  EXPECT_EQ(fileProgressSummary(1000, 0), "1000B");
  EXPECT_EQ(fileProgressSummary(-5, 0), "0B");
  EXPECT_EQ(fileProgressSummary(5000, 4000), "4000/4000B (100%)");
  EXPECT_EQ(fileProgressSummary(500, -1), "500B");
  EXPECT_EQ(fileProgressSummary(1, 3), "1/3B (33%)");
}

TEST_F(HistoryFixture, AnEmptyDatabaseRestoresNothing) {
  const State s = svc->State();
  EXPECT_EQ(s.DeliveryAttempts, 0);
  EXPECT_TRUE(s.RecentOutcomes.empty());
  EXPECT_TRUE(s.RecentFileProgress.empty());
  // Starting on an empty store must not itself write a counter row.
  EXPECT_EQ(count("connectivity_runtime_counters"), 0);
}

TEST_F(HistoryFixture, ARestartRestoresCountersAndListsAsWritten) {
  svc->noteDeliveryAttempt("fp-1");
  // The step brings fractions of a second into what has to survive the store, and gives the
  // reopened service a start time of its own.
  clock.Advance(250ms);
  svc->noteDeliverySuccessAt(peer, "direct", Time());
  svc->noteChannelDeliveryAttempt("fp-2");
  svc->noteChannelDeliveryFailure(NewError("no route"));
  svc->noteReceiptAttempt("fp-3");
  svc->noteReceiptMailboxSuccess("fp-3");
  svc->noteHolePunchAttemptWithPolicy(peer, "udp", 3s, 2, 100ms);
  svc->noteHolePunchFailureAt(peer, "udp", "/relay", NewError("punch failed"), Time());
  svc->noteReceive("fp-9", clock.Now());
  State before = svc->State();
  // The notes above update one row between them rather than adding one each.
  EXPECT_EQ(count("connectivity_runtime_counters"), 1);
  reopen();
  State after = svc->State();
  // Not kept: the start and the arrivals' last sender and time.
  after.StartedAt = before.StartedAt;
  after.LastReceivedFrom = before.LastReceivedFrom;
  after.LastReceivedAt = before.LastReceivedAt;
  // Comparing the whole dump also catches a field that a note sets and ToJSON writes but the store
  // does not keep.
  EXPECT_EQ(ToJSON(after).dump(2), ToJSON(before).dump(2));
}

TEST_F(HistoryFixture, TheListsKeepTheirNewestRows) {
  // Seventeen outcomes against a cap of 16: the attempt adds no row, the failure adds one, and
  // fp-0 falls out.
  for (int i = 0; i < 17; ++i) {
    svc->noteDeliveryAttempt("fp-" + std::to_string(i));
    svc->noteDeliveryFailure(NewError("down"));
    clock.Advance(1s);
  }
  EXPECT_EQ(count("connectivity_outcome_history"), 16);
  // MIN over no matching rows still yields one row, holding NULL, so the query succeeds and the
  // NULL shows that fp-0 is gone.
  auto oldest = store->QueryRow(kCtx,
                                "SELECT MIN(target) FROM connectivity_outcome_history "
                                "WHERE target = 'fp-0'");
  ASSERT_TRUE(oldest);
  EXPECT_TRUE(oldest->Column(0).IsNull());
  // Notes t-0 to t-24, one more than the 24 kept, so t-0 has to go.
  for (int i = 0; i < 25; ++i) {
    svc->appendFileProgress({.At = clock.Now(),
                             .TransferID = "t-" + std::to_string(i),
                             .Direction = "",
                             .Stage = "receiving",
                             .PeerID = "",
                             .Bytes = i,
                             .FileSize = 0,
                             .ChunkIndex = 0,
                             .ResumeOffset = 0,
                             .Path = "",
                             .Error = ""});
    clock.Advance(1ms);
  }
  EXPECT_EQ(count("connectivity_file_progress_history"), 24);
  EXPECT_EQ(count("connectivity_file_progress_history WHERE transfer_id = 't-0'"), 0);
  // An outcome never acknowledged is stored with an empty ack_at and read back as zero.
  EXPECT_EQ(count("connectivity_outcome_history WHERE ack_at = ''"), 16);
  reopen();
  const State s = svc->State();
  ASSERT_EQ(s.RecentOutcomes.size(), 16u);
  // Restored lists run from oldest to newest: the front is the oldest outcome kept, the back the
  // latest progress.
  EXPECT_EQ(s.RecentOutcomes.front().Target, "fp-1");
  EXPECT_TRUE(s.RecentOutcomes.front().AckAt.IsZero());
  ASSERT_EQ(s.RecentFileProgress.size(), 24u);
  EXPECT_EQ(s.RecentFileProgress.back().TransferID, "t-24");
}

// A download notes a run of chunks in one commit: the records, the counters and what a restart
// restores are those of the same notes made one by one.
TEST_F(HistoryFixture, ARunOfProgressNotesStoresWhatTheNotesOneByOneWould) {
  TempDir otherDir;
  auto opened = sqlite::Store::Open(kCtx, (otherDir.path() / "norvex.sqlite").string());
  ASSERT_TRUE(opened) << opened.error().Text();
  std::unique_ptr<sqlite::Store> otherStore = std::move(*opened);
  // The second service has its own store but shares the clock, so rows can be compared with their
  // times included.
  auto start = [&] {
    return Service::Start(otherStore.get(), nullptr, nullptr, nullptr,
                          fixtures::localIdentity("me"), clock);
  };
  std::shared_ptr<Service> other = start();
  const std::vector<Service::FileProgressStep> steps = {{.bytes = 65536, .chunkIndex = 3},
                                                        {.bytes = 131072, .chunkIndex = 4},
                                                        {.bytes = 150000, .chunkIndex = 5}};
  // Both services note the same three steps before the clock moves, so a round's rows carry the
  // same time in both stores. Two rounds of three steps give the six rows counted below.
  for (int round = 0; round < 2; ++round) {
    svc->noteFileTransferProgressRun("t-1", "serving", "outbound", steps, 150000, " /src/f.bin ",
                                     196608);
    for (const auto& step : steps) {
      other->noteFileTransferProgress("t-1", "serving", "outbound", step.bytes, 150000,
                                      " /src/f.bin ", step.chunkIndex, 196608, "");
    }
    clock.Advance(1s);
  }
  // An empty run must leave no trace. Only svc gets it, so a row or a changed counter would break
  // the comparisons below.
  svc->noteFileTransferProgressRun("t-1", "serving", "outbound", {}, 150000, "/src/f.bin", 0);
  // Joins the rows into one string in id order, so that a single comparison covers both their
  // values and their sequence. The id itself is left out.
  auto rows = [](sqlite::Store& db) {
    auto row = db.QueryRow(kCtx,
                           "SELECT group_concat(at || '|' || transfer_id || '|' || direction || "
                           "'|' || stage || '|' || bytes || '|' || file_size || '|' || "
                           "chunk_index || '|' || resume_offset || '|' || path, ';') FROM "
                           "(SELECT * FROM connectivity_file_progress_history ORDER BY id)");
    EXPECT_TRUE(row);
    std::string text;
    EXPECT_TRUE(row->Scan(text));
    return text;
  };
  EXPECT_EQ(rows(*store), rows(*otherStore));
  EXPECT_EQ(count("connectivity_file_progress_history"), 6);
  EXPECT_EQ(ToJSON(svc->State()).dump(2), ToJSON(other->State()).dump(2));
  reopen();
  other->Close();
  other = start();
  const State s = svc->State();
  ASSERT_EQ(s.RecentFileProgress.size(), 6u);
  EXPECT_EQ(s.RecentFileProgress.back().Bytes, 150000);
  // Chunk 5 is the last step of the last run, so the restored fields describe the newest note.
  EXPECT_EQ(s.LastFileTransferChunkIndex, 5);
  EXPECT_EQ(ToJSON(s).dump(2), ToJSON(other->State()).dump(2));
  other->Close();
}

TEST_F(HistoryFixture, EmptyGroupsAreFilledFromTheNewestOutcomeOfTheirKind) {
  // The rows below stand for those of an earlier run, so the service is closed before they are
  // written and the next start reads them.
  svc->Close();
  // This row has a count but no last delivery, receipt or file transfer, so those groups have to
  // come from the history tables.
  exec("INSERT INTO connectivity_runtime_counters (id, delivery_attempts) VALUES (1, 2)");
  outcome("2026-01-01T10:00:00Z", "dm", "fp-old", "direct");
  outcome("2026-01-01T10:00:01.5Z", "dm", "fp-new", "failed");
  // Within one second the whole second comes first in time, last as text.
  outcome("2026-01-01T10:00:01Z", "receipt", "fp-r-old", "direct");
  // A '.' sorts before 'Z', so as text 01.25Z comes before 01Z and fp-r-old would look newest.
  // Only comparing them as times picks fp-r-new.
  outcome("2026-01-01T10:00:01.25Z", "receipt", "fp-r-new", "relay", "udp");
  progress("2026-01-01T10:00:02Z", "receiving", 10, 4000);
  progress("2026-01-01T10:00:03Z", "downloaded", 1000, 4000);
  reopen();
  State s = svc->State();
  EXPECT_EQ(s.DeliveryAttempts, 2);
  EXPECT_EQ(s.LastDeliveryTo, "fp-new");
  EXPECT_FALSE(s.LastDeliverySucceeded);
  EXPECT_EQ(s.LastDeliveryError, "refused");
  EXPECT_EQ(s.LastDeliveryAt, *ParseRFC3339("2026-01-01T10:00:01.5Z"));
  EXPECT_EQ(s.LastReceiptTarget, "fp-r-new");
  // The receipt row is the only one planted with a strategy, and the hole punch fields follow it.
  // Its result is "relay", so the punch does not read as a success.
  EXPECT_EQ(s.LastHolePunchStrategy, "udp");
  EXPECT_FALSE(s.LastHolePunchSucceeded);
  EXPECT_TRUE(s.LastChannelDeliveryTo.empty());
  // The stored stage "downloaded" reads back as "completed", and the row's chunk index 3 and
  // resume offset 4096 then become 0. The "receiving" row planted further down keeps both.
  EXPECT_EQ(s.LastFileTransferStage, "completed");
  EXPECT_EQ(s.LastFileTransferProgress, "1000/4000B (25%)");
  EXPECT_EQ(s.LastFileTransferChunkIndex, 0);
  EXPECT_EQ(s.LastFileTransferResumeOffset, 0);
  EXPECT_EQ(s.LastFileTransferPeerID, "peer-1");

  svc->Close();
  exec("DELETE FROM connectivity_file_progress_history");
  progress("2026-01-01T10:00:04Z", "receiving", 1000, 0);
  reopen();
  s = svc->State();
  EXPECT_EQ(s.LastFileTransferProgress, "1000B");
  EXPECT_EQ(s.LastFileTransferStage, "receiving");
  EXPECT_EQ(s.LastFileTransferChunkIndex, 3);
  EXPECT_EQ(s.LastFileTransferResumeOffset, 4096);

  // A group the counter row filled keeps its own fields.
  svc->Close();
  // The newest dm row is still fp-new, which would appear here if the fallback overrode a filled
  // group.
  exec("UPDATE connectivity_runtime_counters SET last_delivery_to = 'fp-kept'");
  reopen();
  EXPECT_EQ(svc->State().LastDeliveryTo, "fp-kept");
}

TEST_F(HistoryFixture, ATimeThatDoesNotParseStopsTheRestoreWhereItIs) {
  svc->Close();
  // The restore takes delivery and file transfer before it meets the bad receipt time. The hole
  // punch values are valid but come after it, so they stay at false and zero, and the planted
  // outcome is not loaded either.
  exec(
      "INSERT INTO connectivity_runtime_counters (id, delivery_attempts, last_delivery_to, "
      "last_delivery_at, last_delivery_succeeded, last_file_transfer_at, last_receipt_at, "
      "last_hole_punch_succeeded, last_hole_punch_at) VALUES (1, 7, 'fp-1', "
      "'2026-01-01T10:00:00Z', 1, '2026-01-01T11:00:00Z', 'not a time', 1, "
      "'2026-01-01T12:00:00Z')");
  outcome("2026-01-01T10:00:00Z", "dm", "fp", "direct");
  reopen();
  State s = svc->State();
  EXPECT_EQ(s.DeliveryAttempts, 7);
  EXPECT_EQ(s.LastDeliveryTo, "fp-1");
  EXPECT_TRUE(s.LastDeliverySucceeded);
  EXPECT_EQ(s.LastDeliveryAt, *ParseRFC3339("2026-01-01T10:00:00Z"));
  EXPECT_EQ(s.LastFileTransferAt, *ParseRFC3339("2026-01-01T11:00:00Z"));
  EXPECT_TRUE(s.LastReceiptAt.IsZero());
  EXPECT_FALSE(s.LastHolePunchSucceeded);
  EXPECT_TRUE(s.LastHolePunchAt.IsZero());
  EXPECT_TRUE(s.RecentOutcomes.empty());
  // Start() drops the load error, so the test calls the loader itself to see it. The text names
  // the column that did not parse.
  auto again = svc->loadPersistedHistory(kCtx);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Text().starts_with(
      "parse connectivity runtime counters last_receipt_at: parsing time \"not a time\""))
      << again.error().Text();
  // The service runs and writes on.
  svc->noteDeliveryAttempt("fp-2");
  // Seven restored plus one: later notes build on what was read before the error.
  EXPECT_EQ(count("connectivity_runtime_counters WHERE delivery_attempts = 8"), 1);

  svc->Close();
  // With the receipt time emptied the counter row parses, and the outcomes become the part that
  // fails. The progress row is valid, yet it is not restored, as it comes after them.
  exec("UPDATE connectivity_runtime_counters SET last_receipt_at = ''");
  exec("UPDATE connectivity_outcome_history SET at = 'later'");
  progress("2026-01-01T10:00:04Z", "receiving", 1, 0);
  reopen();
  s = svc->State();
  EXPECT_EQ(s.DeliveryAttempts, 8);
  EXPECT_TRUE(s.RecentOutcomes.empty());
  EXPECT_TRUE(s.RecentFileProgress.empty());
  again = svc->loadPersistedHistory(kCtx);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Text().starts_with("parse connectivity outcome history at: "));
}

TEST_F(HistoryFixture, ARewriteTouchesOnlyARowNotOlderThanTheAttempt) {
  // The clock stands still here, so the stored row has the same time as the attempt. Equal counts
  // as not older, and the row is rewritten.
  svc->noteDeliveryAttempt("fp-1");
  svc->noteDeliveryFailure(NewError("relay failed"));
  svc->rewriteRecentOutcomeForKind("dm", "holepunched", "udp", "/r", "");
  EXPECT_EQ(count("connectivity_outcome_history WHERE result = 'holepunched'"), 1);
  // The stored row dated before the next attempt's start: no row matches, nothing changes.
  svc->noteDeliveryAttempt("fp-1");
  svc->noteDeliveryFailure(NewError("relay failed"));
  exec("UPDATE connectivity_outcome_history SET at = '2020-01-01T00:00:00Z'");
  clock.Advance(1s);
  svc->rewriteRecentOutcomeForKind("dm", "relay", "", "/r", "");
  EXPECT_EQ(count("connectivity_outcome_history WHERE result = 'relay'"), 0);
}

TEST_F(HistoryFixture, AFailingWriterLeavesStateChanged) {
  // RAISE(FAIL) turns each insert into an SQLite error, so neither table can take a row.
  exec(
      "CREATE TRIGGER test_refuse_outcomes BEFORE INSERT ON connectivity_outcome_history "
      "BEGIN SELECT RAISE(FAIL, 'refused by test'); END");
  exec(
      "CREATE TRIGGER test_refuse_counters BEFORE INSERT ON connectivity_runtime_counters "
      "BEGIN SELECT RAISE(FAIL, 'refused by test'); END");
  svc->noteDeliveryAttempt("fp-1");
  svc->noteDeliveryFailure(NewError("down"));
  // The notes give the caller no sign of the failed writes; the state in memory holds the failure
  // and its outcome although neither reached the store.
  const State s = svc->State();
  EXPECT_EQ(s.DeliveryFailures, 1);
  EXPECT_EQ(s.RecentOutcomes.size(), 1u);
  EXPECT_EQ(count("connectivity_outcome_history"), 0);
  EXPECT_EQ(count("connectivity_runtime_counters"), 0);
}

}  // namespace
}  // namespace norvex::connectivity
