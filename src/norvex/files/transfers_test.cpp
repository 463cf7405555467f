/*
 * Exercises the stored file transfer records and their event log through Service, against a real
 * SQLite store and a clock that moves only when a test advances it. Tests put rows in with
 * insertTransfer, change them through the Mark, Advance and Complete calls or with plain SQL where
 * a state is easier to force, then read back through the lookups and lists. The store carries the
 * state between calls, so it does not matter whether a test keeps one Service or builds a new one
 * for each call. Expected lists are written in result order, which is part of what is checked.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/files/files_test_util.h"
#include "norvex/files/service.h"
#include "norvex/messages/messages_test_util.h"

namespace norvex::files {
namespace {

using messages::testing::CountRows;

// The outcome of any call, without its value.
template <class T>
Result<void> outcome(const Result<T>& r) {
  // The error is passed on unchanged, so IsError and Text see what the call itself returned.
  // Dropping the value lets calls with different result types share one array of Result<void>.
  if (!r) return Fail(r.error());
  return {};
}

// GoogleTest builds a new fixture for each test, so rows, event ids and clock movements do not
// carry over from one test to the next.
class TransferRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = messages::testing::OpenProfile("records", 7);
    // A fatal failure in SetUp keeps GoogleTest from running the test body, which would otherwise
    // dereference a null profile_.
    ASSERT_TRUE(p) << p.error().Text();
    profile_ = std::move(*p);
  }

  Service service() { return Service(*profile_->Store, profile_->StorageKey, clock_); }
  sqlite::Store& store() { return *profile_->Store; }

  // A complete row; id picks the transfer id and the offer message id.
  Transfer sample(const std::string& id, Time at, std::string conversation = "peer-a") {
    Transfer t;
    t.TransferID = id;
    t.OfferMessageID = "offer-" + id;
    t.ConversationID = conversation;
    t.Direction = std::string(kDirectionInbound);
    t.SenderFingerprint = conversation;
    t.RecipientFingerprint = "me";
    t.FileName = "f.txt";
    t.FileSize = 100;
    t.ContentType = "text/plain; charset=utf-8";
    t.SHA256Hex = "ab";
    t.ChunkSize = kChunkSize;
    t.ChunkCount = 1;
    t.Envelope = {.Version = 1,
                  .Type = "file_offer",
                  .SenderFingerprint = conversation,
                  .SenderDeviceID = "dev",
                  .SenderIdentityKey = "",
                  .SenderDeviceKey = "",
                  .RecipientFingerprint = "me",
                  .CreatedAtUnix = 1700000000,
                  .Nonce = "n",
                  .Ciphertext = "c",
                  .Signature = "s"};
    // Five seconds before the creation time, as durations count nanoseconds. The last attempt thus
    // differs from CreatedAt and UpdatedAt, and a mix-up of those columns would show in the
    // comparisons.
    t.LastAttemptAt = at.Add(Duration(-5'000'000'000));
    t.AttemptCount = 2;
    t.Status = std::string(kStatusReceivedOffer);
    t.CreatedAt = at;
    t.UpdatedAt = at;
    return t;
  }

  // The product is taken in 64 bits because 3 seconds in nanoseconds already exceed a 32-bit int.
  // The result counts from the clock's present reading, so after clock_.Advance the same argument
  // names a later instant; the tests that advance the clock take their at() values first.
  Time at(int seconds) { return clock_.Now().Add(Duration(int64_t{seconds} * 1'000'000'000)); }

  void exec(const std::string& sql) {
    // A failed ASSERT leaves only this helper, not the test that called it. The test is marked as
    // failed but runs on with the row unchanged, so later failures may just follow from this one.
    auto r = store().Exec(kCtx, sql);
    ASSERT_TRUE(r) << r.error().Text();
  }

  std::vector<std::string> ids(const Result<std::vector<Transfer>>& list) {
    std::vector<std::string> out;
    if (!list) {
      // ASSERT macros need a function returning void, so a failed list is reported with
      // ADD_FAILURE and yields an empty vector. The caller's comparison then usually fails as
      // well, but the error text is already in the log.
      ADD_FAILURE() << list.error().Text();
      return out;
    }
    for (const Transfer& t : *list) out.push_back(t.TransferID);
    return out;
  }

  // The quarter second makes sure that fractions survive storage: at(0) is written as 15:06:40.25Z
  // and at(1) as 15:06:41.25Z.
  ManualClock clock_{Time::FromUnix(1'750'000'000, 250'000'000)};
  std::unique_ptr<messages::testing::Profile> profile_;
};

TEST_F(TransferRecords, InsertAndReadBack) {
  Transfer t = sample("aa11", at(0));
  t.PayloadMailboxCompletedAt = at(3);
  t.MailboxState = "deposited";
  ASSERT_TRUE(service().insertTransfer(kCtx, t));

  // The lookup trims the id, so the padded form finds the row stored as "aa11".
  auto byID = service().LookupByTransferID(kCtx, " aa11 ");
  // Two separate checks: the first says that the read succeeded, the second that it found a row.
  // Both must hold before the double dereference below.
  ASSERT_TRUE(byID && *byID);
  const Transfer& got = **byID;
  EXPECT_EQ(got.OfferMessageID, "offer-aa11");
  EXPECT_EQ(got.Envelope.Signature, "s");
  EXPECT_EQ(got.Envelope.CreatedAtUnix, 1700000000);
  EXPECT_EQ(got.LastAttemptAt, t.LastAttemptAt);
  EXPECT_EQ(got.PayloadMailboxCompletedAt, at(3));
  // MailboxNextAttemptAt was never set. It goes in as NULL and must come back as the zero time
  // rather than as a parse error.
  EXPECT_TRUE(got.MailboxNextAttemptAt.IsZero());
  EXPECT_EQ(got.AttemptCount, 2);
  EXPECT_EQ(got.MailboxState, "deposited");
  EXPECT_EQ(got.CreatedAt, at(0));
  auto byOffer = service().LookupByOfferMessageID(kCtx, "offer-aa11");
  ASSERT_TRUE(byOffer && *byOffer);
  EXPECT_EQ((*byOffer)->TransferID, "aa11");
  // An unknown id is a successful read with no value, so the result can be dereferenced here. The
  // calls that change a transfer treat the same case as ErrTransferNotFound instead.
  EXPECT_FALSE(*service().LookupByTransferID(kCtx, "bb"));
  EXPECT_FALSE(*service().LookupByOfferMessageID(kCtx, "offer-bb"));

  // The envelope is stored as bytes, the unset times as NULL.
  auto kinds = store().QueryRow(
      kCtx,
      "SELECT typeof(envelope_json), typeof(mailbox_next_attempt_at), created_at FROM "
      "file_transfers");
  ASSERT_TRUE(kinds);
  std::string envelopeType, nextType, created;
  ASSERT_TRUE(kinds->Scan(envelopeType, nextType, created));
  EXPECT_EQ(envelopeType, "blob");
  EXPECT_EQ(nextType, "null");
  EXPECT_EQ(created, "2025-06-15T15:06:40.25Z");

  // A row without an envelope reads back with an empty one.
  exec("UPDATE file_transfers SET envelope_json = NULL");
  auto bare = service().LookupByTransferID(kCtx, "aa11");
  ASSERT_TRUE(bare && *bare) << errorText(bare);
  EXPECT_TRUE((*bare)->Envelope.Type.empty());
  // The writing side of the same rule: an empty envelope is stored as NULL, not as a blob holding
  // an empty object, so both ways of having no envelope look alike in the table.
  Transfer none = sample("cc", at(0));
  none.Envelope = {};
  ASSERT_TRUE(service().insertTransfer(kCtx, none));
  auto nullEnvelope = store().QueryRow(kCtx,
                                       "SELECT typeof(envelope_json) FROM file_transfers WHERE "
                                       "transfer_id = 'cc'");
  std::string nullType;
  ASSERT_TRUE(nullEnvelope && nullEnvelope->Scan(nullType));
  EXPECT_EQ(nullType, "null");
}

TEST_F(TransferRecords, ReusedKeysAndUnknownIdsRecordNothing) {
  ASSERT_TRUE(service().insertTransfer(kCtx, sample("aa", at(0))));
  // The transfer id and the offer message id are each unique on their own. The first copy reuses
  // only the transfer id and the second only the offer id, so each insert can fail for one reason
  // alone, and the count of 1 shows that neither left a row behind.
  Transfer sameID = sample("aa", at(0));
  sameID.OfferMessageID = "another";
  auto dup = service().insertTransfer(kCtx, sameID);
  EXPECT_TRUE(errorText(dup).starts_with("insert file transfer: ")) << errorText(dup);
  Transfer sameOffer = sample("bb", at(0));
  sameOffer.OfferMessageID = "offer-aa";
  EXPECT_TRUE(
      errorText(service().insertTransfer(kCtx, sameOffer)).starts_with("insert file transfer: "));
  EXPECT_EQ(*CountRows(store(), "file_transfers"), 1);

  const Service s = service();
  // Each call gets an id that matches no row, whether it looks for a transfer id or an offer
  // message id. A new call that changes or requires a transfer belongs in this list if it is to
  // keep the same not-found result.
  const Result<void> marks[] = {
      s.MarkTransportDelivered(kCtx, "nope", Time()),
      s.MarkTransportFailed(kCtx, "nope", "x", Time()),
      s.MarkDownloadStarted(kCtx, "nope", "/tmp/x", 0, Time()),
      s.MarkDownloadProgress(kCtx, "nope", "/tmp/x", 1, Time()),
      s.MarkDownloaded(kCtx, "nope", "/tmp/x", 1, Time()),
      s.MarkDownloadFailed(kCtx, "nope", "/tmp/x", "x", 1, Time()),
      s.MarkRecipientDownloaded(kCtx, "nope", Time(), "file_receipt"),
      outcome(s.AdvanceDownload(kCtx, "nope", "", 1, Time())),
      outcome(s.CompleteDownload(kCtx, "nope", "", 1, Time())),
      s.recordPayloadMailboxProgressEvent(kCtx, "nope", Time()),
      s.recordTransferEventByTransferID(kCtx, "nope", "x", Time()),
      s.recordTransferEventByOfferMessageID(kCtx, "nope", "x", Time()),
      outcome(s.lookupRequiredTransfer(kCtx, "nope")),
  };
  for (const auto& r : marks) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsError(r.error(), ErrTransferNotFound)) << r.error().Text();
    // Comparing the whole text shows that none of these calls puts its own context in front of the
    // error, unlike the failed inserts above.
    EXPECT_EQ(r.error().Text(), "file transfer not found");
  }
  // The Mark calls normally write an event along with the row. With no row to change, the event
  // must be left out too, or the log would hold entries for transfers that do not exist.
  EXPECT_EQ(*CountRows(store(), "file_transfer_events"), 0);
}

TEST_F(TransferRecords, MarksWriteTheirColumnsAndEvents) {
  ASSERT_TRUE(service().insertTransfer(kCtx, sample("in1", at(0))));
  Transfer out = sample("out1", at(0));
  out.Direction = std::string(kDirectionOutbound);
  out.Status = std::string(kStatusOffered);
  ASSERT_TRUE(service().insertTransfer(kCtx, out));
  const Service s = service();

  // The transport marks find the row by offer message id, not by transfer id. That id is trimmed,
  // while the error text is kept with its spaces, as the check on LastError shows.
  ASSERT_TRUE(s.MarkTransportFailed(kCtx, " offer-out1 ", "  dial failed ", at(1)));
  auto t = *s.LookupByTransferID(kCtx, "out1");
  EXPECT_EQ(t->Status, "transport_failed");
  EXPECT_EQ(t->LastError, "  dial failed ");
  EXPECT_EQ(t->UpdatedAt, at(1));
  ASSERT_TRUE(s.MarkTransportDelivered(kCtx, "offer-out1", at(2)));
  t = *s.LookupByTransferID(kCtx, "out1");
  EXPECT_EQ(t->Status, "transport_delivered");
  // A delivery after a failure clears the old error, so LastError describes the present state and
  // not the history; the failure stays readable in the event log.
  EXPECT_EQ(t->LastError, "");
  ASSERT_TRUE(s.MarkRecipientDownloaded(kCtx, "offer-out1", at(3), " file_receipt "));
  t = *s.LookupByTransferID(kCtx, "out1");
  // The recipient's download is kept in columns of its own and leaves Status as the transport set
  // it. Code that wants to know whether the peer has the file must read RecipientStatus.
  EXPECT_EQ(t->Status, "transport_delivered");
  EXPECT_EQ(t->RecipientStatus, "downloaded");
  EXPECT_EQ(t->RecipientDownloadedAt, at(3));
  EXPECT_EQ(t->RecipientDownloadedVia, "file_receipt");

  // The path is normalised before it is stored: "." is dropped and "x/.." cancels out, which
  // leaves /dl/f.txt. Starting also counts an attempt, from the sample's 2 to 3, and stamps
  // LastAttemptAt.
  ASSERT_TRUE(s.MarkDownloadStarted(kCtx, "in1", "/dl/./x/../f.txt", 10, at(4)));
  t = *s.LookupByTransferID(kCtx, "in1");
  EXPECT_EQ(t->Status, "downloading");
  EXPECT_EQ(t->LocalPath, "/dl/f.txt");
  EXPECT_EQ(t->AttemptCount, 3);
  EXPECT_EQ(t->LastAttemptAt, at(4));
  // AdvanceDownload hands back the row as changed, so a caller needs no second lookup to see the
  // new byte count and update time.
  auto advanced = s.AdvanceDownload(kCtx, "in1", "/dl/f.txt", 50, at(5));
  ASSERT_TRUE(advanced);
  EXPECT_EQ(advanced->BytesTransferred, 50);
  EXPECT_EQ(advanced->UpdatedAt, at(5));
  ASSERT_TRUE(s.MarkDownloadFailed(kCtx, "in1", "/dl/f.txt", " disk full ", 50, at(6)));
  t = *s.LookupByTransferID(kCtx, "in1");
  EXPECT_EQ(t->Status, "download_failed");
  EXPECT_EQ(t->LastError, " disk full ");
  auto done = s.CompleteDownload(kCtx, "in1", "/dl/f.txt", 100, at(7));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Status, "downloaded");
  EXPECT_EQ(done->LastError, "");
  EXPECT_EQ(done->BytesTransferred, 100);
  // No guard: progress after the end sets the state back, as the callers know.
  ASSERT_TRUE(s.MarkDownloadProgress(kCtx, "in1", "", 0, at(8)));
  EXPECT_EQ((*s.LookupByTransferID(kCtx, "in1"))->Status, "downloading");
  EXPECT_EQ((*s.LookupByTransferID(kCtx, "in1"))->LocalPath, "");

  // A limit of 0 does not mean no rows: all six events come back. Eight calls changed the rows,
  // but AdvanceDownload and MarkDownloadProgress add no event, which keeps the log from growing
  // with every piece of progress.
  auto events = s.ListEvents(kCtx, "", 0);
  ASSERT_TRUE(events) << events.error().Text();
  std::vector<std::string> kinds;
  for (const auto& e : *events) kinds.push_back(e.EventKind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"transport_failed", "transport_delivered",
                                             "recipient_downloaded", "download_started",
                                             "download_failed", "downloaded"}));
  // Each event carries the row as it stood right after its change.
  const TransferEvent& failed = (*events)[4];
  EXPECT_EQ(failed.OccurredAt, at(6));
  // OccurredAt is the time the caller passed, at(6), while CreatedAt is the service clock's
  // reading when the event was written. The clock stands still in this test, so the two differ by
  // six seconds.
  EXPECT_EQ(failed.CreatedAt, clock_.Now());
  EXPECT_EQ(failed.Transfer.Status, "download_failed");
  EXPECT_EQ(failed.Transfer.LastError, " disk full ");
  EXPECT_EQ(failed.Transfer.UpdatedAt, at(6));
  // Only the start of a download stamped the attempt time, so the failure at second 6 still shows
  // the attempt of second 4.
  EXPECT_EQ(failed.Transfer.LastAttemptAt, at(4));
  EXPECT_TRUE(failed.Transfer.MailboxNextAttemptAt.IsZero());
  EXPECT_EQ(failed.Transfer.Envelope.Signature, "s");
  EXPECT_EQ(failed.ConversationID, "peer-a");

  // The snapshot keys are the field names in field order; unset times are the zero instant.
  auto raw = store().QueryRow(kCtx,
                              "SELECT snapshot_json, typeof(snapshot_json) FROM "
                              "file_transfer_events ORDER BY id LIMIT 1");
  // The lowest event id belongs to out1's transport failure at at(1), which is why the snapshot
  // must end with an update time of 15:06:41.25Z.
  std::string json, type;
  ASSERT_TRUE(raw && raw->Scan(json, type));
  EXPECT_EQ(type, "blob");
  EXPECT_TRUE(json.starts_with("{\"TransferID\":\"out1\",\"OfferMessageID\":\"offer-out1\","))
      << json;
  EXPECT_NE(json.find("\"RecipientDownloadedAt\":\"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_TRUE(json.ends_with(",\"UpdatedAt\":\"2025-06-15T15:06:41.25Z\"}")) << json;
}

TEST_F(TransferRecords, PrefixLookup) {
  Transfer a = sample("abc123", at(0));
  Transfer b = sample("abc123ff", at(1));
  Transfer c = sample("abd000", at(2));
  for (const auto& t : {a, b, c}) ASSERT_TRUE(service().insertTransfer(kCtx, t));
  const Service s = service();
  // A full id wins over longer ids that begin with it: "abc123" is also a prefix of "abc123ff" but
  // is not reported as ambiguous. One more character, "abc123f", leaves only the longer id.
  EXPECT_EQ((*s.LookupByTransferPrefix(kCtx, "abc123"))->TransferID, "abc123");
  EXPECT_EQ((*s.LookupByTransferPrefix(kCtx, "abc123f"))->TransferID, "abc123ff");
  // Upper-case input finds the lower-case id.
  EXPECT_EQ((*s.LookupByTransferPrefix(kCtx, "ABD"))->TransferID, "abd000");
  // The prefix is trimmed before matching and appears trimmed in the message. All three ids begin
  // with "ab", so the call fails instead of picking one.
  EXPECT_EQ(errorText(s.LookupByTransferPrefix(kCtx, " ab ")),
            "file transfer prefix \"ab\" is ambiguous");
  // An empty prefix would match every id, yet it yields no transfer and no error, just like a
  // prefix that matches nothing.
  EXPECT_FALSE(*s.LookupByTransferPrefix(kCtx, ""));
  EXPECT_FALSE(*s.LookupByTransferPrefix(kCtx, "ff"));
}

TEST_F(TransferRecords, ListsReturnTheNewestRowsInAscendingOrder) {
  const Service s = service();
  // Inserted out of time order, in two conversations.
  const std::pair<const char*, int> rows[] = {
      {"t3", 30}, {"t1", 10}, {"t4", 40}, {"t2", 20}, {"t5", 50}};
  for (const auto& [id, second] : rows) {
    // Seconds 20 and 40 go to peer-b, the others to peer-a, so t2 and t4 form one conversation and
    // t1, t3 and t5 the other.
    Transfer t = sample(id, at(second), second % 20 == 0 ? "peer-b" : "peer-a");
    ASSERT_TRUE(s.insertTransfer(kCtx, t));
    ASSERT_TRUE(s.recordTransferEvent(kCtx, "offered", at(second), t));
  }
  // The limit is applied from the newest end and the result is then turned round: of five rows the
  // newest three are t5, t4 and t3, returned as t3, t4, t5. Sorting ascending before limiting
  // would give t1, t2, t3.
  EXPECT_EQ(ids(s.ListTransfers(kCtx, "", 3)), (std::vector<std::string>{"t3", "t4", "t5"}));
  EXPECT_EQ(ids(s.ListTransfers(kCtx, "", 0)),
            (std::vector<std::string>{"t1", "t2", "t3", "t4", "t5"}));
  EXPECT_EQ(ids(s.ListTransfers(kCtx, " peer-a ", 2)), (std::vector<std::string>{"t3", "t5"}));
  EXPECT_EQ(ids(s.ListTransfers(kCtx, "peer-b", 5)), (std::vector<std::string>{"t2", "t4"}));
  // Equal times fall back to the transfer id.
  ASSERT_TRUE(s.insertTransfer(kCtx, sample("t0", at(50))));
  // t0 and t5 now share second 50. The id decides between them, with t5 counting as newer, and
  // together they push t4 out of the two places.
  EXPECT_EQ(ids(s.ListTransfers(kCtx, "", 2)), (std::vector<std::string>{"t0", "t5"}));

  auto events = s.ListEvents(kCtx, "", 2);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  // t0 has no entry here because insertTransfer writes no event; the log holds only the five
  // recorded in the loop.
  EXPECT_EQ((*events)[0].TransferID, "t4");
  EXPECT_EQ((*events)[1].TransferID, "t5");
  auto peerB = s.ListEvents(kCtx, "peer-b", 1);
  ASSERT_TRUE(peerB);
  ASSERT_EQ(peerB->size(), 1u);
  EXPECT_EQ((*peerB)[0].TransferID, "t4");

  // The reads stop after the limit on their indexes instead of sorting the tables.
  const std::pair<const char*, const char*> plans[] = {
      {"EXPLAIN QUERY PLAN SELECT * FROM file_transfers ORDER BY julianday(updated_at) DESC, "
       "transfer_id DESC LIMIT 3",
       "idx_file_transfers_updated_instant"},
      {"EXPLAIN QUERY PLAN SELECT * FROM file_transfer_events ORDER BY julianday(occurred_at) "
       "DESC, id DESC LIMIT 3",
       "idx_file_transfer_events_occurred_instant"},
      // The payload due list's own text: it walks the index of the payloads still owed.
      {"EXPLAIN QUERY PLAN SELECT transfer_id FROM file_transfers WHERE direction = 'outbound' "
       "AND +status IN ('offered', 'transport_delivered', 'transport_failed') "
       "AND COALESCE(local_path, '') <> '' AND COALESCE(recipient_status, '') <> 'downloaded' "
       "AND COALESCE(payload_mailbox_state, '') <> 'completed' "
       "AND COALESCE(payload_mailbox_hold_reason, '') = '' "
       "AND COALESCE(payload_mailbox_failure_count, 0) < 8 "
       "AND (payload_mailbox_next_attempt_at IS NULL OR payload_mailbox_next_attempt_at = '' OR "
       "julianday(payload_mailbox_next_attempt_at) <= julianday('2026-01-01T00:00:00Z')) "
       "ORDER BY julianday(updated_at), transfer_id LIMIT 8",
       "idx_file_transfers_payload_due"},
  };
  for (const auto& [sql, index] : plans) {
    // SQLite can use an index on an expression only if the query repeats that expression, so the
    // ORDER BY terms must stay in step with the schema. In the payload query the unary plus before
    // status keeps that term from steering SQLite towards another index.
    auto plan = store().Query(kCtx, sql);
    ASSERT_TRUE(plan);
    std::string text;
    ASSERT_TRUE(sqlite::ForEachRow(*plan, "plan: %w", [&](const sqlite::Rows& r) -> Result<void> {
      // EXPLAIN QUERY PLAN returns four columns for each step; only the last one, the description,
      // is of use here.
      int64_t id = 0, parent = 0, unused = 0;
      std::string detail;
      if (auto x = r.Scan(id, parent, unused, detail); !x) return x;
      text += detail + ";";
      return {};
    }));
    // SQLite reports a separate sorting step as a temporary B-tree. Without one, the rows come off
    // the index already in order and the LIMIT can end the read early.
    EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << text;
    EXPECT_NE(text.find(index), std::string::npos) << text;
  }
}

TEST_F(TransferRecords, ABadTimeFailsTheReadsThatMeetIt) {
  ASSERT_TRUE(service().insertTransfer(kCtx, sample("good", at(0))));
  ASSERT_TRUE(service().insertTransfer(kCtx, sample("bad", at(1))));
  exec("UPDATE file_transfers SET updated_at = 'yesterday' WHERE transfer_id = 'bad'");
  auto list = service().ListTransfers(kCtx, "", 0);
  // One unreadable row fails the whole list; it is not skipped, even though "good" could be read.
  // The list returns the bare parse error, while the lookup below puts its own context in front.
  EXPECT_TRUE(errorText(list).starts_with("parse file transfer updated_at: ")) << errorText(list);
  EXPECT_TRUE(errorText(service().LookupByTransferID(kCtx, "bad"))
                  .starts_with("lookup file transfer by id: parse file transfer updated_at: "));
  // Repairs updated_at first, so that the optional column is now the only one that can fail. A
  // time that may be unset must still parse when it holds text.
  exec(
      "UPDATE file_transfers SET updated_at = created_at, mailbox_deposited_at = 'x' WHERE "
      "transfer_id = 'bad'");
  EXPECT_TRUE(errorText(service().ListTransfers(kCtx, "", 0))
                  .starts_with("parse file transfer mailbox_deposited_at: "));
  // Empty text counts as unset, the same as NULL, so the row becomes readable again.
  exec("UPDATE file_transfers SET mailbox_deposited_at = '' WHERE transfer_id = 'bad'");
  EXPECT_EQ(ids(service().ListTransfers(kCtx, "", 0)), (std::vector<std::string>{"good", "bad"}));

  // The event log fails the same way on a row it cannot read.
  auto t = *service().LookupByTransferID(kCtx, "good");
  // The log is empty before these two calls, so the events get the ids 1 and 2 that the SQL below
  // relies on.
  ASSERT_TRUE(service().recordTransferEvent(kCtx, "offered", at(1), *t));
  ASSERT_TRUE(service().recordTransferEvent(kCtx, "offered", at(2), *t));
  exec("UPDATE file_transfer_events SET occurred_at = 'soon' WHERE id = 2");
  EXPECT_TRUE(errorText(service().ListEvents(kCtx, "", 0))
                  .starts_with("parse file transfer event occurred_at: "));
  exec(
      "UPDATE file_transfer_events SET occurred_at = created_at, snapshot_json = "
      "'{\"FileSize\":\"big\"}' WHERE id = 2");
  EXPECT_EQ(errorText(service().ListEvents(kCtx, "", 0)),
            "decode file transfer event snapshot: snapshot key FileSize is not an integer");
  exec("UPDATE file_transfer_events SET snapshot_json = 'x' WHERE id = 1");
  // Event 2 was moved back to its creation time, at(0), so event 1 at at(1) is the latest and its
  // undecodable snapshot is the one met. The error carries the lookup's context before the
  // decoder's.
  EXPECT_TRUE(errorText(service().lookupLatestEvent(kCtx, "good", "offered"))
                  .starts_with("lookup file transfer event: decode file transfer event snapshot: "))
      << errorText(service().lookupLatestEvent(kCtx, "good", "offered"));
}

// Progress is logged when the offset reaches a new quarter of the file size. With 100 bytes, 10 is
// recorded as the first progress, 24 is still in the same quarter, 25 opens the next, and the jump
// from 49 to 75 gives a single event. Offset 0 records nothing, nor does 150, which lies beyond
// the file size, nor a repeated 100.
TEST_F(TransferRecords, PayloadProgressIsThrottledToQuarters) {
  Transfer t = sample("p", at(0));
  t.FileSize = 100;
  ASSERT_TRUE(service().insertTransfer(kCtx, t));
  const Service s = service();
  struct Step {
    int64_t offset;
    bool recorded;
  } steps[] = {{0, false}, {10, true},  {24, false}, {25, true},   {49, false},
               {75, true}, {99, false}, {100, true}, {150, false}, {100, false}};
  int64_t want = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.offset);
    // The method takes no offset; it reads the one stored in the row, so each step sets the column
    // first.
    exec(Sprintf("UPDATE file_transfers SET payload_mailbox_next_offset = %d", step.offset));
    ASSERT_TRUE(s.recordPayloadMailboxProgressEvent(kCtx, "p", Time()));
    if (step.recorded) ++want;
    EXPECT_EQ(*CountRows(store(), "file_transfer_events"), want);
  }
  // With a file size of 0 there are no quarters to measure, so a positive offset adds no event.
  exec("UPDATE file_transfers SET file_size = 0, payload_mailbox_next_offset = 10");
  ASSERT_TRUE(s.recordPayloadMailboxProgressEvent(kCtx, "p", Time()));
  EXPECT_EQ(*CountRows(store(), "file_transfer_events"), want);
  auto latest = s.lookupLatestEvent(kCtx, "p", "payload_mailbox_progress");
  ASSERT_TRUE(latest && *latest);
  // The snapshot holds the offset at the time of recording. It is still 100, so neither the 150
  // nor the 10 written later reached the log.
  EXPECT_EQ((*latest)->Transfer.PayloadMailboxNextOffset, 100);
}

TEST_F(TransferRecords, RetryableDownloads) {
  const Service s = service();
  struct Row {
    const char* id;
    std::string direction;
    std::string status;
    int attempts;
    int lastAttempt;  // seconds from the start; -1 for none
    int updated;
  } rows[] = {
      {"failed-old", "inbound", "download_failed", 0, 0, 1},
      {"stale", "inbound", "downloading", 0, -1, 2},
      {"fresh", "inbound", "download_failed", 0, 0, 100},
      {"recent-attempt", "inbound", "download_failed", 0, 95, 5},
      {"too-many", "inbound", "download_failed", 3, 0, 3},
      {"outbound", "outbound", "download_failed", 0, 0, 3},
      {"done", "inbound", "downloaded", 0, 0, 3},
  };
  for (const auto& r : rows) {
    Transfer t = sample(r.id, at(r.updated));
    t.Direction = r.direction;
    t.Status = r.status;
    t.AttemptCount = r.attempts;
    // "stale" has no attempt time at all, which must not keep it out of the list.
    t.LastAttemptAt = r.lastAttempt < 0 ? Time() : at(r.lastAttempt);
    ASSERT_TRUE(s.insertTransfer(kCtx, t));
  }
  // "fresh" was updated after the cut-off and "recent-attempt" was last tried after it; either is
  // enough to be left out. A maximum of 0 attempts still admits rows with none and drops
  // "too-many" at 3, and a limit of 0 still returns rows.
  EXPECT_EQ(ids(s.ListRetryableDownloads(kCtx, at(90), 0, 0)),
            (std::vector<std::string>{"failed-old", "stale"}));
  EXPECT_EQ(ids(s.ListRetryableDownloads(kCtx, at(90), 4, 1)),
            (std::vector<std::string>{"failed-old"}));
  // Attempts must be below the maximum, so 3 passes against 4. The order is by update time:
  // seconds 1, 2 and 3.
  EXPECT_EQ(ids(s.ListRetryableDownloads(kCtx, at(90), 4, 8)),
            (std::vector<std::string>{"failed-old", "stale", "too-many"}));
  clock_.Advance(Duration(200'000'000'000));
  // A zero cut-off means the clock's present reading, now 200 seconds on, so the updates and
  // attempts at 95 and 100 are old enough. "too-many" stays out with its 3 attempts against a
  // maximum of 1.
  EXPECT_EQ(ids(s.ListRetryableDownloads(kCtx, Time(), 1, 8)),
            (std::vector<std::string>{"failed-old", "stale", "recent-attempt", "fresh"}));
}

TEST_F(TransferRecords, DirectlyRetryableOffers) {
  const Service s = service();
  struct Row {
    const char* id;
    std::string direction;
    std::string status;
    int updated;
    int failures;  // "transport_failed" events recorded
    std::string recipientStatus = "";
    std::string holdReason = "";
    std::string envelopeType = "file_offer";
  } rows[] = {
      {"failed-old", "outbound", "transport_failed", 1, 1},
      {"failed-now", "outbound", "transport_failed", 100, 1},
      {"offered-old", "outbound", "offered", 2, 0},
      {"offered-now", "outbound", "offered", 95, 0},
      {"delivered", "outbound", "transport_delivered", 3, 0},
      {"inbound", "inbound", "transport_failed", 3, 1},
      {"spent", "outbound", "transport_failed", 3, 3},
      {"downloaded", "outbound", "transport_failed", 3, 1, "downloaded"},
      {"held-by-limit", "outbound", "transport_failed", 4, 1, "", "backlog_limit"},
      {"discarded", "outbound", "transport_failed", 4, 1, "", "discarded"},
      {"purged", "outbound", "transport_failed", 4, 1, "", "purged"},
      {"pruned", "outbound", "transport_failed", 4, 1, "", "pruned"},
      {"no-envelope", "outbound", "transport_failed", 4, 1, "", "", ""},
  };
  for (const auto& r : rows) {
    Transfer t = sample(r.id, at(r.updated));
    t.Direction = r.direction;
    t.Status = r.status;
    t.RecipientStatus = r.recipientStatus;
    t.Envelope.Type = r.envelopeType;
    ASSERT_TRUE(s.insertTransfer(kCtx, t));
    // The failure limit counts these events and not AttemptCount, which sample sets to 2 on every
    // row. Recording an event leaves the transfer's own row as it was inserted.
    for (int i = 0; i < r.failures; ++i) {
      ASSERT_TRUE(s.recordTransferEvent(kCtx, "transport_failed", at(r.updated), t));
    }
    if (!r.holdReason.empty()) {
      exec(Sprintf("UPDATE file_transfers SET mailbox_hold_reason = '%s' WHERE transfer_id = '%s'",
                   r.holdReason, r.id));
    }
  }
  using V = std::vector<std::string>;
  // The cut-off holds back only offers still in "offered": "offered-now" at 95 waits, while
  // "failed-now" at 100 is returned. "spent" has used up its 3 failures. Of the hold reasons,
  // "backlog_limit" does not prevent a direct retry, but "discarded", "purged" and "pruned" do,
  // and a row without an envelope type is left out too.
  EXPECT_EQ(ids(s.ListDirectRetryableOffers(kCtx, at(90), 3, 0)),
            (V{"failed-old", "offered-old", "held-by-limit", "failed-now"}));
  EXPECT_EQ(ids(s.ListDirectRetryableOffers(kCtx, at(90), 4, 0)),
            (V{"failed-old", "offered-old", "spent", "held-by-limit", "failed-now"}));
  EXPECT_EQ(ids(s.ListDirectRetryableOffers(kCtx, at(90), 3, 1)), (V{"failed-old"}));
  // A zero cut-off is now; a limit below 1 of failures is 1.
  clock_.Advance(Duration(200'000'000'000));
  // A maximum of 0 is raised to 1, so one recorded failure is already too many and only the two
  // offers without failures remain. With the clock moved on, "offered-now" has passed the cut-off.
  EXPECT_EQ(ids(s.ListDirectRetryableOffers(kCtx, Time(), 0, 8)),
            (V{"offered-old", "offered-now"}));
}

// Stored times drop the fraction's trailing zeros, so their text sorts ".12Z" before ".1Z" and
// ".5Z" before "Z": every list orders the instants, whatever digits a time keeps.
TEST_F(TransferRecords, TimesWithinOneSecondAreListedInTimeOrder) {
  const Service s = service();
  // Row k of each kind is stored at kSuffixes[k]; in time order the rows are 2, 3, 1, 0.
  const char* kSuffixes[] = {".999999999Z", ".12Z", "Z", ".1Z"};
  for (int k = 0; k < 4; ++k) {
    Transfer in = sample(Sprintf("in%d", k), at(k), "peer-in");
    in.Status = std::string(kStatusDownloadFailed);
    Transfer out = sample(Sprintf("out%d", k), at(k), "peer-out");
    out.Direction = std::string(kDirectionOutbound);
    out.Status = std::string(kStatusOffered);
    // The payload due list skips transfers without a local path, so the outbound rows need one to
    // appear in it.
    out.LocalPath = "/src/f.txt";
    for (const Transfer& t : {in, out}) {
      ASSERT_TRUE(s.insertTransfer(kCtx, t));
      ASSERT_TRUE(s.recordTransferEvent(kCtx, "offered", at(k), t));
      ASSERT_TRUE(s.recordTransferEvent(kCtx, "failed", at(k), t));
    }
    const std::string time = std::string("2026-05-22T20:36:14") + kSuffixes[k];
    exec(
        Sprintf("UPDATE file_transfers SET updated_at = '%s' WHERE transfer_id IN ('in%d', "
                "'out%d')",
                time, k, k));
    // The two events of a transfer: "offered" stored later than "failed" in time, not in row.
    exec(
        Sprintf("UPDATE file_transfer_events SET occurred_at = '%s' WHERE transfer_id IN "
                "('in%d', 'out%d') AND event_kind = 'failed'",
                time, k, k));
    // The suffixes are shifted by two, so the "offered" events run 0, 1, 3, 2 in time, unlike both
    // the row ids and the "failed" events. All fall in second 15, after every "failed" event.
    exec(
        Sprintf("UPDATE file_transfer_events SET occurred_at = '2026-05-22T20:36:15%s' WHERE "
                "transfer_id IN ('in%d', 'out%d') AND event_kind = 'offered'",
                kSuffixes[(k + 2) % 4], k, k));
  }
  // A second "failed" event of in1, recorded later but stored earlier within the second.
  auto in1 = s.LookupByTransferID(kCtx, "in1");
  ASSERT_TRUE(in1 && *in1);
  // in1 now has "failed" events at .12 and .1 of the same second. The second has the higher id and
  // also the greater text, so choosing by either would return .1Z; only comparing instants gives
  // .12Z.
  ASSERT_TRUE(s.recordTransferEvent(kCtx, "failed", at(9), **in1));
  exec(
      "UPDATE file_transfer_events SET occurred_at = '2026-05-22T20:36:14.1Z' WHERE id = "
      "(SELECT max(id) FROM file_transfer_events)");
  // Lies after every stored time, so the cut-off excludes nothing and the retry lists are told
  // apart by order and limit alone.
  const Time later = Time::FromUnix(2'000'000'000);
  auto eventIDs = [](const Result<std::vector<TransferEvent>>& list) {
    std::vector<std::string> out;
    if (!list) {
      ADD_FAILURE() << list.error().Text();
      return out;
    }
    for (const TransferEvent& e : *list) out.push_back(e.TransferID + "/" + e.EventKind);
    return out;
  };
  // Returns a text in each case, so a missing event or a failed read shows up in the comparison's
  // output instead of being dereferenced.
  auto latest = [&](const std::string& id) {
    auto e = s.lookupLatestEvent(kCtx, id, "failed");
    if (!e || !*e) return std::string(e ? "none" : e.error().Text());
    return (*e)->OccurredAt.FormatRFC3339Nano();
  };
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V got;
    V want;
  } cases[] = {
      {"a conversation's transfers", ids(s.ListTransfers(kCtx, "peer-in", 0)),
       V{"in2", "in3", "in1", "in0"}},
      {"its newest two", ids(s.ListTransfers(kCtx, "peer-in", 2)), V{"in1", "in0"}},
      {"retryable downloads", ids(s.ListRetryableDownloads(kCtx, later, 8, 0)),
       V{"in2", "in3", "in1", "in0"}},
      {"the first retryable download", ids(s.ListRetryableDownloads(kCtx, later, 8, 1)), V{"in2"}},
      {"offers due", ids(s.ListMailboxRetryableOffers(kCtx, later, 8, 0)),
       V{"out2", "out3", "out1", "out0"}},
      {"payloads due", ids(s.ListPayloadMailboxRetryable(kCtx, later, 8, 0)),
       V{"out2", "out3", "out1", "out0"}},
      {"the first payload due", ids(s.ListPayloadMailboxRetryable(kCtx, later, 8, 1)), V{"out2"}},
      {"a conversation's newest events", eventIDs(s.ListEvents(kCtx, "peer-in", 3)),
       V{"in1/offered", "in3/offered", "in2/offered"}},
      {"the newest events", eventIDs(s.ListEvents(kCtx, "", 2)), V{"in2/offered", "out2/offered"}},
      {"a transfer's latest event", V{latest("in1")}, V{"2026-05-22T20:36:14.12Z"}},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the name tells which list was out of
  // order.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace norvex::files
