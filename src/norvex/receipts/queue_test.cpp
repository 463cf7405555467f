/*
 * Tests the retry delay, the behaviour without a store, and the queue's rules against a real
 * profile database. The fixture opens the profile and holds a manual clock, which the tests move
 * forward to make rows due without waiting. Where a state can't be reached through the service,
 * such as a NULL due time, a chosen fraction of a second or a damaged date, the test writes it
 * with its own SQL. Passing Time() as now lets the service take the time from the fixture's clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/format.h"
#include "norvex/base/test_util.h"
#include "norvex/base/text.h"
#include "norvex/messages/messages_test_util.h"
#include "norvex/receipts/service.h"

namespace norvex::receipts {
namespace {

using messages::testing::OpenProfile;
using messages::testing::Profile;
using protocol::DirectMessageEnvelope;

constexpr Duration kTen = std::chrono::seconds(10);

// An envelope whose id is fixed by its nonce; the queue keeps it without opening it.
DirectMessageEnvelope envelope(const std::string& nonce) {
  DirectMessageEnvelope e;
  e.Version = 1;
  e.Type = "delivery_receipt";
  e.SenderFingerprint = "aa";
  e.SenderDeviceID = "dev";
  e.RecipientFingerprint = "bb";
  e.CreatedAtUnix = 1'700'000'000;
  e.Nonce = nonce;
  e.Ciphertext = "c";
  e.Signature = "s";
  return e;
}

// Dereferences the result unchecked, so use it just for envelopes whose id can be computed.
std::string idOf(const DirectMessageEnvelope& e) { return *messages::MessageID(e); }

// The service uses the fixture's store and follows its clock: moving the clock after service() was
// called changes what that service sees as now. Both must therefore outlive it.
struct QueueTest : ::testing::Test {
  void SetUp() override {
    auto p = OpenProfile("queue", 7);
    ASSERT_TRUE(p) << p.error().Text();
    profile = std::move(*p);
  }
  Service service() { return Service(*profile->Store, profile->StorageKey, clock); }
  std::unique_ptr<Profile> profile;
  ManualClock clock;
};

// Covers both sides of each limit: counts 0 and 1 give no delay, 2 is the first to wait, 6 is the
// first at the cap and 1000 stays there. A zero or negative interval gives no delay even at count
// 5.
TEST(NextAttemptAtTest, DoublesFromTheSecondCountUpToSixteenTimes) {
  const Time now = Time::FromUnix(1'700'000'000);
  const struct {
    Duration interval;
    int64_t count;
    int64_t delaySeconds;
  } cases[] = {{kTen, 0, 0},      {kTen, 1, 0},        {kTen, 2, 10},  {kTen, 3, 20},
               {kTen, 4, 40},     {kTen, 5, 80},       {kTen, 6, 160}, {kTen, 9, 160},
               {kTen, 1000, 160}, {Duration(0), 5, 0}, {-kTen, 5, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(Service::NextAttemptAt(now, c.interval, c.count).Sub(now),
              std::chrono::seconds(c.delaySeconds))
        << "count " << c.count;
  }
}

// Queueing must fail loudly, since a receipt would otherwise be lost unnoticed. The other calls
// have nothing to act on, so they succeed, even for an id that was never queued.
TEST(NoStoreTest, QueueingFailsAndEverythingElseIsEmpty) {
  const Service s(nullptr);
  EXPECT_EQ(
      errorText(s.QueueEnvelope(kCtx, "bb", Time(), envelope("n"), "k", "t", "m", "", "", "")),
      "delivery receipt queue storage is not configured");
  auto retry = s.ListRetryable(kCtx, Time(), 8, 16);
  ASSERT_TRUE(retry);
  EXPECT_TRUE(retry->empty());
  auto queued = s.ListQueued(kCtx, 0);
  ASSERT_TRUE(queued);
  EXPECT_TRUE(queued->empty());
  auto found = s.LookupByMessagePrefix(kCtx, "ab");
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  EXPECT_TRUE(s.MarkAttemptFailed(kCtx, "x", "e", kTen, 2, Time()));
  EXPECT_TRUE(s.ForceRetryNow(kCtx, "x", Time()));
  EXPECT_TRUE(s.DeleteQueued(kCtx, "x"));
}

// The first call wins: neither the error text nor the times of the second call may reach the row.
TEST_F(QueueTest, QueueingTwiceKeepsTheFirstRow) {
  const Service s = service();
  EXPECT_EQ(errorText(s.QueueEnvelope(kCtx, " \t ", Time(), envelope("n"), "", "", "", "", "", "")),
            "delivery receipt queue recipient fingerprint is required");
  const DirectMessageEnvelope e = envelope("n1");
  // The padded values and the upper-case recipient check that the row stores trimmed text and a
  // normalized fingerprint.
  ASSERT_TRUE(s.QueueEnvelope(kCtx, " BB ", Time(), e, " file_downloaded ", "file_offer", " off ",
                              "", "", " first failure "));
  // Moves the clock so that the second call carries other times. CreatedAt below would be 5 s
  // later if the row had been replaced.
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(s.QueueEnvelope(kCtx, "bb", Time(), e, "file_downloaded", "file_offer", "off", "", "",
                              "second failure"));
  auto rows = s.ListQueued(kCtx, 0);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  const QueuedEnvelope& q = rows->front();
  EXPECT_EQ(q.MessageID, idOf(e));
  EXPECT_EQ(q.RecipientFingerprint, "bb");
  EXPECT_EQ(q.Kind, "file_downloaded");
  EXPECT_EQ(q.TargetMessageID, "off");
  EXPECT_EQ(q.LastError, "first failure");
  EXPECT_EQ(q.AttemptCount, 1);
  EXPECT_EQ(q.CreatedAt, Time::FromUnix(1'700'000'000));
  EXPECT_EQ(q.NextAttemptAt, q.CreatedAt);
  EXPECT_EQ(q.Envelope.Nonce, "n1");
  // The column type is asked of SQLite itself, since reading the envelope back would work for text
  // too and hide a change in how it is bound.
  auto typ =
      profile->Store->QueryRow(kCtx, "SELECT typeof(envelope_json) FROM delivery_receipt_queue");
  std::string t;
  ASSERT_TRUE(typ && typ->Scan(t));
  EXPECT_EQ(t, "blob");
}

// Walks one set of rows through the states of a retry. The steps build on each other: the expected
// counts depend on the clock and on the updates made before.
TEST_F(QueueTest, RetryableHonoursDueTimeMaximumAndLimit) {
  const Service s = service();
  std::vector<std::string> ids;
  // Forty rows, more than the default limit of 32, so that a limit of 0 visibly cuts the list.
  for (int i = 0; i < 40; ++i) {
    const DirectMessageEnvelope e = envelope("n" + std::to_string(i));
    ids.push_back(idOf(e));
    ASSERT_TRUE(s.QueueEnvelope(kCtx, "bb", Time(), e, "k", "t", "m", "", "", "fail"));
  }
  auto all = s.ListRetryable(kCtx, Time(), 8, 0);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->size(), 32u);
  auto none = s.ListRetryable(kCtx, Time(), 0, 100);  // maximum 1: count 1 is not below it
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // One failed retry makes the row due 10 s later; at the maximum it is no longer listed.
  ASSERT_TRUE(s.MarkAttemptFailed(kCtx, ids[0], " timeout ", kTen, 2, Time()));
  // Row 0 is now due at +10 s, which leaves 39 of the 40.
  auto due = s.ListRetryable(kCtx, Time(), 8, 100);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->size(), 39u);
  // Lands exactly on the due time, which checks that the comparison includes equality.
  clock.Advance(kTen);
  due = s.ListRetryable(kCtx, Time(), 8, 100);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 40u);
  EXPECT_EQ(due->back().MessageID, ids[0]);  // the latest due time comes last
  EXPECT_EQ(due->back().LastError, "timeout");
  EXPECT_EQ(due->back().AttemptCount, 2);

  // Count 8 waits 16 times 10 s, or 160 s. The hour that follows is well past that, so the row can
  // be missing only because 8 is not below the maximum of 8.
  ASSERT_TRUE(s.MarkAttemptFailed(kCtx, ids[1], "e", kTen, 8, Time()));
  clock.Advance(std::chrono::hours(1));
  due = s.ListRetryable(kCtx, Time(), 8, 100);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->size(), 39u);
  // A forced retry makes an exhausted row eligible again.
  ASSERT_TRUE(s.ForceRetryNow(kCtx, ids[1], Time()));
  due = s.ListRetryable(kCtx, Time(), 8, 100);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->size(), 40u);

  // A NULL or empty due time is due at once.
  ASSERT_TRUE(profile->Store->Exec(
      kCtx, "UPDATE delivery_receipt_queue SET next_attempt_at = NULL WHERE receipt_message_id = ?",
      ids[2]));
  ASSERT_TRUE(profile->Store->Exec(
      kCtx, "UPDATE delivery_receipt_queue SET next_attempt_at = '' WHERE receipt_message_id = ?",
      ids[3]));
  // With a limit of 2 the list holds just the rows with NULL and empty due times, which shows that
  // they sort ahead of the 38 rows with a stored time.
  due = s.ListRetryable(kCtx, Time(), 8, 2);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 2u);
  EXPECT_TRUE(due->at(0).NextAttemptAt.IsZero());
  EXPECT_TRUE(due->at(1).NextAttemptAt.IsZero());

  for (const auto& id : {ids[0], ids[1]}) ASSERT_TRUE(s.DeleteQueued(kCtx, id));
  const std::string gone = ids[0];
  // The row is gone by now, so each of the three changes must report it rather than pass silently.
  EXPECT_TRUE(IsError(s.DeleteQueued(kCtx, gone).error(), ErrQueuedReceiptNotFound));
  EXPECT_TRUE(IsError(s.ForceRetryNow(kCtx, gone, Time()).error(), ErrQueuedReceiptNotFound));
  EXPECT_TRUE(IsError(s.MarkAttemptFailed(kCtx, gone, "e", kTen, 2, Time()).error(),
                      ErrQueuedReceiptNotFound));
}

// Stored times drop the fraction's trailing zeros, so their text sorts ".12Z" before ".1Z" and
// ".5Z" before "Z": the due list and the queue order the instants.
TEST_F(QueueTest, TimesWithinOneSecondAreListedInTimeOrder) {
  const Service s = service();
  // Row k is stored at kSuffixes[k]; in time order the rows are 2, 3, 1, 0.
  const char* kSuffixes[] = {".999999999Z", ".12Z", "Z", ".1Z"};
  std::vector<std::string> ids;
  for (int k = 0; k < 4; ++k) {
    const DirectMessageEnvelope e = envelope(Sprintf("n%d", k));
    ids.push_back(idOf(e));
    ASSERT_TRUE(s.QueueEnvelope(kCtx, "bb", Time(), e, "k", "t", "m", "", "", "fail"));
  }
  // Writes the update time of each row straight into the table, and the due time either equal to
  // it or as the given text. The service can't be used for this, as it formats the times itself.
  auto setTimes = [&](const std::string& due) {
    for (int k = 0; k < 4; ++k) {
      const std::string time = std::string("2026-05-22T20:36:14") + kSuffixes[k];
      auto r = profile->Store->Exec(kCtx,
                                    "UPDATE delivery_receipt_queue SET updated_at = ?, "
                                    "next_attempt_at = ? WHERE receipt_message_id = ?",
                                    time, due == "time" ? time : due, ids[k]);
      ASSERT_TRUE(r) << r.error().Text();
    }
  };
  // Turns the ids back into the names n0 to n3 by their position in ids, so that a failure shows
  // the order in readable form.
  auto names = [&](const Result<std::vector<QueuedEnvelope>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r) << errorText(r);
    if (!r) return out;
    for (const QueuedEnvelope& q : *r) {
      out.push_back(Sprintf("n%d", std::find(ids.begin(), ids.end(), q.MessageID) - ids.begin()));
    }
    return out;
  };
  // Lies in 2033, after the times stored in 2026, so all four rows are due and only their order is
  // tested.
  const Time now = Time::FromUnix(2'000'000'000);
  using V = std::vector<std::string>;
  // The two cases expect the same order for different reasons: in the first the due times decide,
  // in the second they are all empty and the update times break the tie.
  struct Case {
    const char* name;
    std::string due;  // "time" for each row's own time
    V retryable;
    V newestThree;
  } cases[] = {
      {"by due time", "time", V{"n2", "n3", "n1", "n0"}, V{"n0", "n1", "n3"}},
      {"no due time, by update", "", V{"n2", "n3", "n1", "n0"}, V{"n0", "n1", "n3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setTimes(c.due);
    EXPECT_EQ(names(s.ListRetryable(kCtx, now, 8, 0)), c.retryable);
    // A limit of 1 must give the earliest row, which shows that the order is applied before the
    // cut.
    EXPECT_EQ(names(s.ListRetryable(kCtx, now, 8, 1)), V{c.retryable.front()});
    // Newest first with a limit of 3 leaves out n2, the oldest.
    EXPECT_EQ(names(s.ListQueued(kCtx, 3)), c.newestThree);
  }
}

TEST_F(QueueTest, PrefixLookup) {
  const Service s = service();
  // Two ids that share their first character, found by trying nonces.
  std::vector<std::string> ids;
  for (int i = 0; ids.size() < 2; ++i) {
    const DirectMessageEnvelope e = envelope("p" + std::to_string(i));
    const std::string id = idOf(e);
    // Skipped before it is queued, so the table ends up with just the two ids that share a first
    // character.
    if (!ids.empty() && id[0] != ids[0][0]) continue;
    ids.push_back(id);
    ASSERT_TRUE(s.QueueEnvelope(kCtx, "bb", Time(), e, "k", "t", "m", "", "", ""));
  }
  // Blanks alone find nothing, although the table has rows that an empty prefix would match.
  auto r = s.LookupByMessagePrefix(kCtx, "  ");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  r = s.LookupByMessagePrefix(kCtx, " " + ids[1] + " ");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->MessageID, ids[1]);
  // The upper-case prefix misses the exact lookup and is found by the second, case-blind query.
  r = s.LookupByMessagePrefix(kCtx, ToUpper(ids[0].substr(0, 12)));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->MessageID, ids[0]);
  // One character fits both ids, so the lookup must refuse to choose.
  const std::string shared = ids[0].substr(0, 1);
  EXPECT_EQ(errorText(s.LookupByMessagePrefix(kCtx, shared)),
            "queued delivery receipt prefix \"" + shared + "\" is ambiguous");
  r = s.LookupByMessagePrefix(kCtx, "zz");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  // A damaged row fails both lists with its own error.
  ASSERT_TRUE(profile->Store->Exec(
      kCtx, "UPDATE delivery_receipt_queue SET created_at = 'bad' WHERE receipt_message_id = ?",
      ids[0]));
  // One unreadable row spoils the whole list even though the other one is fine, and the caller
  // gets the parse error instead of a shortened list.
  EXPECT_NE(errorText(s.ListQueued(kCtx, 0)).find("parse queued delivery receipt created_at: "),
            std::string::npos);
  EXPECT_NE(errorText(s.ListRetryable(kCtx, Time(), 8, 0))
                .find("parse queued delivery receipt created_at: "),
            std::string::npos);
}

}  // namespace
}  // namespace norvex::receipts
