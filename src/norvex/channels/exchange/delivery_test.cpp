/*
 * Runs the delivery ledger's operations against a SQLite store and reads the rows back, so what is
 * checked is what was stored and not only what a call returned. The fixture makes one channel, a
 * clock that moves only when told to, and helpers that track a message for one recipient and load
 * a row by its id. A typical test tracks rows, applies marks, then compares whole Delivery values
 * or the ids of a list. States that the tests do not reach through an operation, such as holds,
 * odd times and broken payloads, are written with plain SQL. Row ids are the message id, a colon
 * and the folded fingerprint, so the expected lists can be read off the names given to track.
 */
#include "norvex/channels/exchange/delivery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/format.h"
#include "norvex/channels/channels_test_util.h"

namespace norvex::exchange {
namespace {

using namespace std::chrono_literals;

// The fingerprint is the one contact field these tests fill in: together with the message id it
// makes the row's id.
records::Contact recipient(const std::string& fingerprint) {
  records::Contact c;
  c.Fingerprint = fingerprint;
  return c;
}

// The base fixture's SetUp has to run first, because creating the channel uses its store and ann_.
// Rows are tracked under channel_, which the queue and history tests then look up by name or id.
class DeliveryTest : public channels::testing::RosterTest {
 protected:
  void SetUp() override {
    RosterTest::SetUp();
    auto created = svc().Create(kCtx, "dev", "", ann_);
    ASSERT_TRUE(created) << errorText(created);
    channel_ = *created;
  }

  // A new Service for each call, over the same store and clock. What one call leaves for the next
  // is therefore in the database, and the threads of the concurrency test do not share a Service
  // object.
  channels::Service svc() const {
    return channels::Service(*store_, channels::testing::storageKey(), clock_);
  }

  protocol::ChannelTransportMessage message(const std::string& id) const {
    protocol::ChannelTransportMessage m;
    m.Version = 1;
    m.Kind = "channel_message";
    // The blanks around the id are deliberate: rows must come out as "m1:abcdef", which holds only
    // if the id is trimmed before it is joined to the fingerprint.
    m.MessageID = " " + id + " ";
    m.ChannelID = channel_.ID;
    m.ChannelName = channel_.Name;
    m.SenderFingerprint = ann_.Fingerprint;
    m.BodyPlaintext = "body of " + id;
    m.CreatedAtUnix = 1'700'000'000;
    return m;
  }

  // Tracks one message for one recipient and returns its new row. The clock moves on after the row
  // is made, so clock_.Now() is a second past the CreatedAt of the row returned.
  Delivery track(const std::string& messageID, const std::string& fingerprint) {
    auto rows = TrackOutbound(svc(), kCtx, {recipient(fingerprint)}, message(messageID));
    EXPECT_TRUE(rows) << errorText(rows);
    EXPECT_EQ(rows ? rows->size() : 0, 1u);
    clock_.Advance(1s);  // distinct created_at for a stable order
    return rows && !rows->empty() ? rows->front() : Delivery{};
  }

  // A failed lookup and an absent row both fail the test. The empty Delivery returned then lets
  // the caller go on to its comparison without dereferencing nothing.
  Delivery load(const std::string& id) {
    auto d = LookupDelivery(svc(), kCtx, id);
    EXPECT_TRUE(d && *d) << errorText(d);
    return d && *d ? **d : Delivery{};
  }

  static std::vector<std::string> ids(const std::vector<Delivery>& rows) {
    std::vector<std::string> out;
    for (const Delivery& d : rows) out.push_back(d.DeliveryID);
    return out;
  }

  // Mutable because svc() is const and still hands the clock to the Service it builds.
  mutable ManualClock clock_{Time::FromUnix(1'767'225'600)};
  channels::Channel channel_;
};

// Four recipients give three results and two rows: the blank fingerprint is skipped, while "
// ABCDEF " and "abcdef" fold to one id, whose row is returned once for each of them.
TEST_F(DeliveryTest, TrackOutboundFoldsRecipientsAndKeepsRows) {
  auto rows = TrackOutbound(
      svc(), kCtx, {recipient(" ABCDEF "), recipient("  "), recipient("abcdef"), recipient("0123")},
      message("m1"));
  ASSERT_TRUE(rows) << errorText(rows);
  EXPECT_EQ(ids(*rows), (std::vector<std::string>{"m1:abcdef", "m1:abcdef", "m1:0123"}));
  const Delivery& d = rows->front();
  EXPECT_EQ(d.ChannelMessageID, "m1");
  EXPECT_EQ(d.ChannelID, channel_.ID);
  EXPECT_EQ(d.State, "pending");
  // The payload keeps the message as it was given, blanks around its id included; only the row's
  // own id columns are trimmed.
  EXPECT_EQ(d.Payload, message("m1"));
  EXPECT_EQ(d.CreatedAt, clock_.Now());
  EXPECT_EQ(text("SELECT typeof(payload_json) FROM channel_delivery LIMIT 1"), "blob");

  // The marks move the row away from its initial values, so a second tracking that reset or
  // rewrote it would show in the comparison below.
  ASSERT_TRUE(RecordDeliveryAttempt(svc(), kCtx, "m1:abcdef", clock_.Now()));
  ASSERT_TRUE(MarkMailboxFailed(svc(), kCtx, "m1:abcdef", "", "no route", clock_.Now()));
  const Delivery marked = load("m1:abcdef");
  clock_.Advance(1min);
  auto again = TrackOutbound(svc(), kCtx, {recipient("abcdef")}, message("m1"));
  ASSERT_TRUE(again) << errorText(again);
  // The clock is a minute further on, so equality also proves that CreatedAt was not renewed.
  EXPECT_EQ(again->front(), marked);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_delivery"), 2);
}

// A relay and a retry may deliver one row at once: the one that fails after the other was
// acknowledged neither counts on the row nor marks it failed.
TEST_F(DeliveryTest, ADeliveredRowStaysDelivered) {
  ASSERT_TRUE(TrackOutbound(svc(), kCtx, {recipient("abcdef")}, message("m1")));
  ASSERT_TRUE(RecordDeliveryAttempt(svc(), kCtx, "m1:abcdef", clock_.Now()));
  ASSERT_TRUE(MarkDeliveredVia(svc(), kCtx, "m1:abcdef", clock_.Now(), "direct_ack"));
  // Snapshot taken after the acknowledgement. Comparing the whole row with it at the end shows
  // that the refused calls left the attempt count at 1 and wrote no error text.
  const Delivery delivered = load("m1:abcdef");
  auto attempt = RecordDeliveryAttempt(svc(), kCtx, "m1:abcdef", clock_.Now());
  ASSERT_FALSE(attempt);
  EXPECT_TRUE(IsError(attempt.error(), ErrDeliveryNotFound));
  auto failed = MarkDeliveryFailed(svc(), kCtx, "m1:abcdef", "dial timeout");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(IsError(failed.error(), ErrDeliveryNotFound));
  EXPECT_EQ(load("m1:abcdef"), delivered);
}

// The state lookup is the full row without its payload, and a payload it cannot decode does not
// hide the row's state.
TEST_F(DeliveryTest, TheStateLookupIsTheRowWithoutItsPayload) {
  track("m1", "abcdef");
  ASSERT_TRUE(RecordDeliveryAttempt(svc(), kCtx, "m1:abcdef", clock_.Now()));
  ASSERT_TRUE(MarkMailboxFailed(svc(), kCtx, "m1:abcdef", "", "no route", clock_.Now()));
  // The marks above give the row counts, times and an error text, so the comparison covers more
  // than default values.
  Delivery want = load("m1:abcdef");
  want.Payload = {};
  auto got = LookupDeliveryState(svc(), kCtx, " m1:abcdef ");
  ASSERT_TRUE(got && *got) << errorText(got);
  EXPECT_EQ(**got, want);

  // X'7B' is a single opening brace, which is not complete JSON. The state lookup still answers
  // with the same row, while the full lookup has to decode the payload and fails.
  exec("UPDATE channel_delivery SET payload_json = X'7B' WHERE delivery_id = 'm1:abcdef'");
  got = LookupDeliveryState(svc(), kCtx, "m1:abcdef");
  ASSERT_TRUE(got && *got) << errorText(got);
  EXPECT_EQ(**got, want);
  EXPECT_FALSE(LookupDelivery(svc(), kCtx, "m1:abcdef"));

  // An absent row is not an error: the result succeeds and holds an empty optional.
  got = LookupDeliveryState(svc(), kCtx, "m2:abcdef");
  ASSERT_TRUE(got) << errorText(got);
  EXPECT_FALSE(*got);
}

// Each operation against the row it changes: every other column keeps its value.
TEST_F(DeliveryTest, MarksSetTheirColumns) {
  // A mark that used the clock in place of its argument would be noticed: case number i, from 0,
  // runs with the clock i+1 seconds on, and t is 5 seconds on. The two meet only at i = 4, the
  // case that passes the zero time.
  const Time t = clock_.Now().Add(5s);
  const Time zero;
  using Op = std::function<Result<void>(const std::string& id)>;
  using Edit = std::function<void(Delivery&)>;
  // The op changes the stored row and expect makes the same change to the copy that track
  // returned. The two are then compared as a whole, so a column that op touched and expect does
  // not name fails the case.
  struct Case {
    std::string name;
    Op op;
    Edit expect;
  };
  const std::vector<Case> cases = {
      {"attempt", [&](auto& id) { return RecordDeliveryAttempt(svc(), kCtx, id, t); },
       [&](Delivery& d) {
         d.AttemptCount = 1;
         d.LastAttemptAt = t;
         d.State = "delivering";
       }},
      {"transport id",
       [&](auto& id) { return SetTransportMessageID(svc(), kCtx, " " + id, " env "); },
       [&](Delivery& d) { d.TransportMessageID = "env"; }},
      {"delivered", [&](auto& id) { return MarkDeliveredVia(svc(), kCtx, id, t, " direct_ack "); },
       [&](Delivery& d) {
         // The argument was " direct_ack ", so the way of delivery is stored trimmed.
         d.State = "delivered";
         d.AckedAt = t;
         d.DeliveredVia = "direct_ack";
       }},
      {"failed", [&](auto& id) { return MarkDeliveryFailed(svc(), kCtx, id, " boom "); },
       [&](Delivery& d) {
         d.State = "failed";
         // Unlike the ids and the way of delivery, the error text is stored as given, blanks
         // included.
         d.LastError = " boom ";
       }},
      {"waiting discovery, zero time is now",
       [&](auto& id) { return MarkMailboxWaitingDiscovery(svc(), kCtx, id, "no mailbox", zero); },
       [&](Delivery& d) {
         d.MailboxState = "waiting_discovery";
         d.MailboxAttemptCount = 1;
         d.MailboxLastAttemptAt = clock_.Now();
         // The mark raises the mailbox count from 0 to 1, and the delay after attempt 1 is one
         // minute.
         d.MailboxNextAttemptAt = clock_.Now().Add(1min);
         d.MailboxLastError = "no mailbox";
       }},
      {"deposited",
       [&](auto& id) { return MarkMailboxDeposited(svc(), kCtx, id, " DELEGATE ", t); },
       [&](Delivery& d) {
         // No next attempt is named here, so a deposit must leave that time as it was on the new
         // row. The delegate's fingerprint is stored trimmed and in lower case.
         d.MailboxState = "deposited";
         d.MailboxAttemptCount = 1;
         d.MailboxLastAttemptAt = t;
         d.MailboxDepositedAt = t;
         d.MailboxFingerprint = "delegate";
       }},
      {"mailbox failed",
       [&](auto& id) { return MarkMailboxFailed(svc(), kCtx, id, "Dele", "refused", t); },
       [&](Delivery& d) {
         d.MailboxState = "failed";
         d.MailboxAttemptCount = 1;
         d.MailboxLastAttemptAt = t;
         d.MailboxNextAttemptAt = t.Add(1min);
         d.MailboxFingerprint = "dele";
         d.MailboxLastError = "refused";
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a message id of its own, so marks from an earlier case cannot show up in its
    // row.
    Delivery expected = track("msg" + std::to_string(n++), "ff00");
    ASSERT_TRUE(c.op(expected.DeliveryID)) << c.name;
    c.expect(expected);
    EXPECT_EQ(load(expected.DeliveryID), expected);
    // The same operation on an id without a row must say so; an update that matched nothing may
    // not pass for success.
    auto missing = c.op("missing:ff00");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(IsError(missing.error(), ErrDeliveryNotFound)) << missing.error().Text();
  }

  // A receipt closes the row its envelope last carried, and only that one.
  Delivery d = track("receipt", "ff00");
  ASSERT_TRUE(SetTransportMessageID(svc(), kCtx, d.DeliveryID, "env-1"));
  ASSERT_TRUE(MarkMailboxDeposited(svc(), kCtx, d.DeliveryID, "dd", t));
  // Replaces "env-1" on the row, so a receipt for the first envelope no longer finds it, even
  // though the deposit was marked while that envelope was current.
  ASSERT_TRUE(SetTransportMessageID(svc(), kCtx, d.DeliveryID, "env-2"));
  // Blank ids matter because most rows made by the cases above never got a transport id. If a
  // blank text were compared with their empty column, a receipt without an id would close a row it
  // has nothing to do with.
  for (std::string_view stale : {"env-1", "", " "}) {
    EXPECT_TRUE(
        IsError(MarkDeliveredByTransportMessageID(svc(), kCtx, stale, t, "mailbox_receipt").error(),
                ErrDeliveryNotFound));
    EXPECT_FALSE(*LookupDeliveryByTransportMessageID(svc(), kCtx, stale));
  }
  ASSERT_TRUE(MarkDeliveredByTransportMessageID(svc(), kCtx, " env-2 ", t, " mailbox_receipt "));
  Delivery closed = load(d.DeliveryID);
  EXPECT_EQ(closed.State, "delivered");
  EXPECT_EQ(closed.MailboxState, "imported");
  EXPECT_EQ(closed.DeliveredVia, "mailbox_receipt");
  EXPECT_EQ(closed.AckedAt, t);
  EXPECT_TRUE(closed.MailboxNextAttemptAt.IsZero());
  EXPECT_EQ(LookupDeliveryByTransportMessageID(svc(), kCtx, "env-2")->value(), closed);
  // Two rows: the one from the "delivered" case and the one just closed by its receipt.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_delivery WHERE state = 'delivered'"), 2);
}

// A mailbox pass's mark clears the hold it worked under, but a user's Discard, Purge or Prune
// that landed while the pass ran stays: the pass must not undo it.
TEST_F(DeliveryTest, AMarkKeepsTheUsersHold) {
  const Time t = clock_.Now().Add(5s);
  const std::vector<std::pair<std::string, std::function<Result<void>(const std::string&)>>> marks =
      {
          {"waiting discovery",
           [&](auto& id) { return MarkMailboxWaitingDiscovery(svc(), kCtx, id, "none", t); }},
          {"deposited", [&](auto& id) { return MarkMailboxDeposited(svc(), kCtx, id, "dd", t); }},
          {"mailbox failed",
           [&](auto& id) { return MarkMailboxFailed(svc(), kCtx, id, "dd", "refused", t); }},
      };
  int n = 0;
  for (const auto& [name, mark] : marks) {
    // The first three holds must outlive every mark. "backlog_limit" is the contrast: it is a hold
    // the pass itself works under, so the mark clears it.
    for (const std::string hold : {"discarded", "purged", "pruned", "backlog_limit"}) {
      SCOPED_TRACE(name + " over " + hold);
      const Delivery d = track("hold" + std::to_string(n++), "ff00");
      // Written after tracking and before the mark, which is the order of events when a user acts
      // while a pass is under way.
      exec("UPDATE channel_delivery SET mailbox_hold_reason = '" + hold +
           "' WHERE delivery_id = '" + d.DeliveryID + "'");
      ASSERT_TRUE(mark(d.DeliveryID));
      EXPECT_EQ(load(d.DeliveryID).MailboxHoldReason, hold == "backlog_limit" ? "" : hold);
    }
  }
}

// The delay doubles from one minute: attempt 6 waits 2^5 = 32 minutes, and attempt 7 would wait 64
// but is cut to 60. The counts 64 and INT64_MAX are there because doubling that many times would
// overflow if the cap were applied only at the end.
TEST_F(DeliveryTest, MailboxBackOff) {
  const std::vector<std::pair<int64_t, Duration>> delays = {
      {-3, 1min}, {0, 1min},  {1, 1min},  {2, 2min},  {3, 4min},   {4, 8min},
      {5, 16min}, {6, 32min}, {7, 60min}, {8, 60min}, {64, 60min}, {INT64_MAX, 60min}};
  for (const auto& [n, delay] : delays) EXPECT_EQ(mailboxRetryDelay(n), delay) << n;

  Delivery d = track("m", "aa");
  // The stored count is the attempt just recorded, so the delay is taken after the raise: the
  // seventh failure, at seven hours, is due again at eight.
  for (int attempt = 1; attempt <= 8; ++attempt) {
    const Time at = clock_.Now().Add(Duration(std::chrono::hours(attempt)));
    ASSERT_TRUE(MarkMailboxFailed(svc(), kCtx, d.DeliveryID, "", "x", at));
    Delivery row = load(d.DeliveryID);
    EXPECT_EQ(row.MailboxAttemptCount, attempt);
    EXPECT_EQ(row.MailboxNextAttemptAt, at.Add(mailboxRetryDelay(attempt))) << attempt;
  }
  EXPECT_TRUE(IsError(deliveryMailboxNextAttempt(svc(), kCtx, "nope", clock_.Now()).error(),
                      ErrDeliveryNotFound));
}

// Each row is put into one situation and each case names the rows a list must return. The message
// id is the row's index in the table, so "6:aa" is the seventh entry; inserting an entry shifts
// the expected ids after it.
TEST_F(DeliveryTest, RetryLists) {
  // Taken before the rows are made; the nine calls to track then move the clock nine seconds past
  // it. The hour-sized offsets below are wide enough that this does not change which rows are due.
  const Time now = clock_.Now();
  struct Row {
    std::string name;
    std::function<void(const std::string& id)> setup;
  };
  const std::vector<Row> rows = {
      {"fresh", [](auto&) {}},
      {"tried long ago",
       [&](auto& id) { ASSERT_TRUE(RecordDeliveryAttempt(svc(), kCtx, id, now.Add(-1h))); }},
      {"tried just now",
       [&](auto& id) { ASSERT_TRUE(RecordDeliveryAttempt(svc(), kCtx, id, now.Add(1h))); }},
      {"delivered",
       [&](auto& id) { ASSERT_TRUE(MarkDeliveredVia(svc(), kCtx, id, now, "direct_ack")); }},
      {"deposited and failed",
       [&](auto& id) {
         // The deposit alone has to keep this row out of both lists: its direct state is "failed"
         // and it has no attempts counted, so nothing else would.
         ASSERT_TRUE(MarkMailboxDeposited(svc(), kCtx, id, "dd", now));
         ASSERT_TRUE(MarkDeliveryFailed(svc(), kCtx, id, "x"));
       }},
      {"held",
       [&](auto& id) {
         exec("UPDATE channel_delivery SET mailbox_hold_reason = 'cap' WHERE delivery_id = '" + id +
              "'");
       }},
      {"mailbox failed, due later",
       [&](auto& id) { ASSERT_TRUE(MarkMailboxFailed(svc(), kCtx, id, "", "x", now.Add(1h))); }},
      {"mailbox failed, due",
       [&](auto& id) { ASSERT_TRUE(MarkMailboxFailed(svc(), kCtx, id, "", "x", now.Add(-1h))); }},
      {"null mailbox columns",
       [&](auto& id) {
         // An empty text for the next mailbox attempt reads as a time never set, so the row is due
         // at once.
         exec("UPDATE channel_delivery SET mailbox_next_attempt_at = '' WHERE delivery_id = '" +
              id + "'");
       }},
  };
  // Rows are made in index order a second apart, which is why the expected lists are in rising
  // order.
  for (size_t i = 0; i < rows.size(); ++i) rows[i].setup(track(std::to_string(i), "aa").DeliveryID);

  struct Case {
    std::string name;
    bool mailbox;
    Time due;
    int attemptLimit, batchLimit;
    std::vector<std::string> want;
  };
  // Direct and mailbox attempts are counted and spaced apart. Row 2, tried directly an hour ahead,
  // is missing from the direct list but due for the mailbox. Row 6 is the reverse: its next
  // mailbox attempt is at now plus 61 minutes. With a mailbox limit of 1, rows 6 and 7 drop out on
  // their count of 1, although both are due by then.
  const std::vector<Case> cases = {
      {"direct due now", false, now, 8, 16, {"0:aa", "1:aa", "6:aa", "7:aa", "8:aa"}},
      {"direct, zero time is now", false, Time(), 8, 16, {"0:aa", "1:aa", "6:aa", "7:aa", "8:aa"}},
      {"attempt limit 0 counts as 1", false, now.Add(2h), 0, 16, {"0:aa", "6:aa", "7:aa", "8:aa"}},
      {"batch limit", false, now, 8, 2, {"0:aa", "1:aa"}},
      {"mailbox due now", true, now, 8, 0, {"0:aa", "1:aa", "2:aa", "7:aa", "8:aa"}},
      {"mailbox attempt limit 1", true, now.Add(2h), 1, 16, {"0:aa", "1:aa", "2:aa", "8:aa"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got =
        c.mailbox ? ListMailboxRetryableDeliveries(svc(), kCtx, c.due, c.attemptLimit, c.batchLimit)
                  : ListRetryableDeliveries(svc(), kCtx, c.due, c.attemptLimit, c.batchLimit);
    ASSERT_TRUE(got) << errorText(got);
    EXPECT_EQ(ids(*got), c.want);
  }
  // With the five rows still due from above, 45 qualify, so a batch limit of 0 has to be cut to
  // the default 32. The new rows were created after now, but due is compared with the last
  // attempt, and they have none.
  for (int i = 0; i < 40; ++i) track("bulk" + std::to_string(i), "bb");
  EXPECT_EQ(ListRetryableDeliveries(svc(), kCtx, now, 8, 0)->size(), 32u);
}

// After a recipient showed it can take them: its failed rows, whatever their spacing, deposited
// ones too (its mailbox copy waits for its next fetch), but none held, past the attempt limit,
// of another recipient, or not failed.
TEST_F(DeliveryTest, FailedRowsToOneRecipient) {
  const Time now = clock_.Now();
  // One full failed try: the attempt raises the count and sets the time, then the mark turns
  // "delivering" into "failed". Without the attempt the count would stay 0 and the limit could not
  // be tested.
  auto failedAt = [&](const std::string& id, Time at) {
    ASSERT_TRUE(RecordDeliveryAttempt(svc(), kCtx, id, at));
    ASSERT_TRUE(MarkDeliveryFailed(svc(), kCtx, id, "behind"));
  };
  failedAt(track("tried just now", "aa").DeliveryID, now);
  failedAt(track("tried long ago", "aa").DeliveryID, now.Add(-1h));
  track("never tried", "aa");
  {
    const std::string id = track("tried on its way", "aa").DeliveryID;
    ASSERT_TRUE(RecordDeliveryAttempt(svc(), kCtx, id, now));
  }
  {
    const std::string id = track("delivered", "aa").DeliveryID;
    // Failed first and acknowledged after, so the row has a count and an attempt time like the
    // listed ones and is left out for its state alone.
    failedAt(id, now);
    ASSERT_TRUE(MarkDeliveredVia(svc(), kCtx, id, now, "direct_ack"));
  }
  {
    const std::string id = track("deposited", "aa").DeliveryID;
    failedAt(id, now);
    // A deposit changes the mailbox state and leaves the direct state "failed", so this row is
    // still listed, whereas ListRetryableDeliveries passes deposited rows over.
    ASSERT_TRUE(MarkMailboxDeposited(svc(), kCtx, id, "dd", now));
  }
  {
    const std::string id = track("held", "aa").DeliveryID;
    failedAt(id, now);
    exec("UPDATE channel_delivery SET mailbox_hold_reason = 'cap' WHERE delivery_id = '" + id +
         "'");
  }
  {
    const std::string id = track("used up", "aa").DeliveryID;
    // Three tries reach the limit of 3 used below, and a row must be under the limit to be listed.
    for (int i = 0; i < 3; ++i) failedAt(id, now);
  }
  failedAt(track("to another", "bb").DeliveryID, now);

  // The fingerprint is trimmed and folded before it is compared, and a batch limit of 0 means the
  // default.
  auto got = ListFailedDeliveriesTo(svc(), kCtx, " AA ", 3, 0);
  ASSERT_TRUE(got) << errorText(got);
  EXPECT_EQ(ids(*got),
            (std::vector<std::string>{"tried just now:aa", "tried long ago:aa", "deposited:aa"}));
  // A limit of 8 lets "used up" back in, but with room for one row the oldest is the one returned.
  auto first = ListFailedDeliveriesTo(svc(), kCtx, "aa", 8, 1);
  ASSERT_TRUE(first) << errorText(first);
  EXPECT_EQ(ids(*first), (std::vector<std::string>{"tried just now:aa"}));
}

TEST_F(DeliveryTest, PrefixQueueAndHistory) {
  track("abc1", "aa");
  track("abc2", "aa");
  track("abc", "aa");
  track("xyz", "bb");
  // A delivered row leaves the queue but stays in the history, which is what the two lists below
  // show.
  ASSERT_TRUE(MarkDeliveredVia(svc(), kCtx, "xyz:bb", clock_.Now(), "direct_ack"));
  struct Case {
    std::string text;
    std::string want;  // the id found, "" for none, or the error
  };
  // "abc" begins three ids and is none of them, hence the error. In "a_c2" the underscore is
  // LIKE's wildcard for any one character, so it matches "abc2:aa".
  const std::vector<Case> cases = {
      {"abc:aa", "abc:aa"},  // exact beats the longer ids that begin with it
      {" abc1 ", "abc1:aa"},
      {"ABC2", "abc2:aa"},  // LIKE folds ASCII case
      {"abc", "channel delivery prefix \"abc\" is ambiguous"},
      {"a_c2", "abc2:aa"},
      {"  ", ""},
      {"nope", ""},
  };
  for (const Case& c : cases) {
    auto got = LookupDeliveryByPrefix(svc(), kCtx, c.text);
    // Folds the three outcomes into one string: the id found, nothing for no row, or the error's
    // text.
    EXPECT_EQ(got ? (*got ? (*got)->DeliveryID : "") : got.error().Text(), c.want) << c.text;
  }

  // The channel was created as "dev", so a leading "#" and the letter case are ignored when it is
  // looked up.
  auto queue = DeliveryQueue(svc(), kCtx, "#DEV", 0);
  ASSERT_TRUE(queue) << errorText(queue);
  EXPECT_EQ(queue->first.ID, channel_.ID);
  EXPECT_EQ(ids(queue->second), (std::vector<std::string>{"abc1:aa", "abc2:aa", "abc:aa"}));
  // Newest first with room for three of the four rows, so the oldest, "abc1:aa", is cut off.
  auto history = DeliveryHistory(svc(), kCtx, channel_.ID, 3);
  ASSERT_TRUE(history) << errorText(history);
  EXPECT_EQ(ids(history->second), (std::vector<std::string>{"xyz:bb", "abc:aa", "abc2:aa"}));
  EXPECT_EQ(errorText(DeliveryQueue(svc(), kCtx, "other", 0)), "unknown channel other");
}

// Stored times drop the fraction's trailing zeros, so their text sorts ".12Z" before ".1Z" and
// ".5Z" before "Z": the queue, the history and the retry lists order the instants.
TEST_F(DeliveryTest, TimesWithinOneSecondAreListedInTimeOrder) {
  // Row k is stored at kSuffixes[k]; in time order the rows are 2, 3, 1, 0.
  const char* kSuffixes[] = {".999999999Z", ".12Z", "Z", ".1Z"};
  // All four rows share one second and differ only in the fraction, which is written in place of
  // the time that tracking stored.
  for (int k = 0; k < 4; ++k) {
    const std::string id = track(Sprintf("m%d", k), "aa").DeliveryID;
    exec(
        Sprintf("UPDATE channel_delivery SET created_at = '2026-05-22T20:36:14%s' WHERE "
                "delivery_id = '%s'",
                kSuffixes[k], id));
  }
  const Time due = clock_.Now();
  auto list = [&](const Result<std::pair<channels::Channel, std::vector<Delivery>>>& r) {
    EXPECT_TRUE(r) << errorText(r);
    return r ? ids(r->second) : std::vector<std::string>{};
  };
  auto rows = [&](const Result<std::vector<Delivery>>& r) {
    EXPECT_TRUE(r) << errorText(r);
    return r ? ids(*r) : std::vector<std::string>{};
  };
  using V = std::vector<std::string>;
  // Sorted as text the rows would come out as 1, 3, 0, 2, because "." and the digits sort before
  // "Z". The cases with a limit matter too: rows cut off in text order first and sorted by time
  // afterwards would still be the wrong ones, m1 in place of m2 for a single retry.
  const V inOrder = {"m2:aa", "m3:aa", "m1:aa", "m0:aa"};
  struct Case {
    const char* name;
    V got;
    V want;
  } cases[] = {
      {"queue", list(DeliveryQueue(svc(), kCtx, channel_.ID, 0)), inOrder},
      {"queue's first two", list(DeliveryQueue(svc(), kCtx, channel_.ID, 2)), V{"m2:aa", "m3:aa"}},
      {"history's newest three", list(DeliveryHistory(svc(), kCtx, channel_.ID, 3)),
       V{"m0:aa", "m1:aa", "m3:aa"}},
      {"direct retries", rows(ListRetryableDeliveries(svc(), kCtx, due, 8, 0)), inOrder},
      {"the first direct retry", rows(ListRetryableDeliveries(svc(), kCtx, due, 8, 1)), V{"m2:aa"}},
      {"mailbox retries", rows(ListMailboxRetryableDeliveries(svc(), kCtx, due, 8, 0)), inOrder},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// A row that cannot be read is an error that names its column, not a row silently left out. An
// empty created_at counts as unreadable, although other times may be empty: a row always has a
// creation time.
TEST_F(DeliveryTest, UnreadableRowsFailWithTheirColumn) {
  track("a", "aa");
  track("b", "aa");
  struct Case {
    std::string sql;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"UPDATE channel_delivery SET last_attempt_at = 'soon' WHERE delivery_id = 'b:aa'",
       "parse channel delivery last_attempt_at: "},
      {"UPDATE channel_delivery SET mailbox_deposited_at = 'x' WHERE delivery_id = 'b:aa'",
       "parse channel delivery mailbox_deposited_at: "},
      {"UPDATE channel_delivery SET created_at = '' WHERE delivery_id = 'b:aa'",
       "parse channel delivery created_at: "},
      {"UPDATE channel_delivery SET payload_json = X'7B' WHERE delivery_id = 'b:aa'",
       "decode channel delivery payload: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Each broken value lives inside a transaction that is rolled back, so the next case starts
    // from a readable row and sees only its own error.
    exec("BEGIN");
    exec(c.sql);
    auto history = DeliveryHistory(svc(), kCtx, channel_.ID, 0);
    ASSERT_FALSE(history);
    // Finding the text at position 0 checks the beginning only; the rest comes from the time or
    // JSON parser.
    EXPECT_EQ(history.error().Text().rfind(c.error, 0), 0u) << history.error().Text();
    auto lookup = LookupDelivery(svc(), kCtx, "b:aa");
    ASSERT_FALSE(lookup);
    EXPECT_EQ(lookup.error().Text().rfind("lookup channel delivery: " + c.error, 0), 0u);
    // The broken row fails the history as a whole, but a lookup of its neighbour still works.
    EXPECT_TRUE(LookupDelivery(svc(), kCtx, "a:aa"));
    exec("ROLLBACK");
  }
}

// Tracking again and marking from other threads at once: every counted mark lands.
TEST_F(DeliveryTest, ConcurrentTrackAndMarksLoseNoUpdate) {
  // Three threads work on one row at once. A count read first and written back later would lose
  // some of the 40 marks, and a tracking that replaced the existing row would set both counts back
  // to 0. The row is read only after the threads have joined, so both counts must be exactly 40.
  const Delivery d = track("race", "aa");
  constexpr int kRounds = 40;
  const Time t = clock_.Now();
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i)
      EXPECT_TRUE(TrackOutbound(svc(), kCtx, {recipient("AA")}, message("race")));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i)
      EXPECT_TRUE(RecordDeliveryAttempt(svc(), kCtx, d.DeliveryID, t));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i)
      EXPECT_TRUE(MarkMailboxFailed(svc(), kCtx, d.DeliveryID, "", "x", t));
  });
  for (auto& th : threads) th.join();
  const Delivery row = load(d.DeliveryID);
  EXPECT_EQ(row.AttemptCount, kRounds);
  EXPECT_EQ(row.MailboxAttemptCount, kRounds);
  // "AA" folds to the same id as "aa", so forty further trackings must leave a single row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_delivery WHERE channel_message_id = 'race'"), 1);
}

}  // namespace
}  // namespace norvex::exchange
