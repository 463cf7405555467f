/*
 * Pins the wording, row order and limits of the Support Center's text functions by comparing their
 * output with literals. Records are built in memory, mostly at small offsets from one fixed time,
 * so an expected order can be worked out from the offsets alone. The fixture sets the time zone
 * first, because the receipt details print local times. The last test prints a duration and sets
 * no limit on it.
 */
#include "dovavarod/viewmodels/support_texts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>

#include "dovavarod/viewmodels/texts_test_util.h"
#include "norvex/base/text.h"

namespace dovavarod::viewmodels {
namespace {

using norvex::Time;
using testing::en;
using testing::kAt;  // 03:00 local
using testing::kFP;
using testing::kShort;

// Local time is three hours ahead of UTC here.
class SupportTexts : public ::testing::Test {
 protected:
  // POSIX zone strings give the hours to add to local time to reach UTC, so the -3 means ahead of
  // UTC. tzset makes the C library pick up the changed variable, which localtime_r need not do by
  // itself.
  void SetUp() override {
    ::setenv("TZ", "XST-3", 1);
    ::tzset();
  }
};

// The minute offset becomes UpdatedAt, the sort key of the transfer list, so a larger minute means
// an earlier row.
norvex::files::Transfer transfer(const std::string& id, const std::string& direction,
                                 const std::string& status, int minute) {
  norvex::files::Transfer t;
  t.TransferID = id;
  t.Direction = direction;
  t.Status = status;
  t.UpdatedAt = kAt.Add(std::chrono::minutes(minute));
  return t;
}

TEST_F(SupportTexts, InitialRowAndDetailsText) {
  // These titles reach row 0 either by matching its title or by falling back, and the result
  // cannot tell which. The two checks after the loop prove that matching works, since they expect
  // rows 1 and 2.
  for (const char* title : {"", "  ", " transfer support ", "TRANSFER SUPPORT", "nothing"}) {
    EXPECT_EQ(initialSupportSectionRow(title), 0) << title;
  }
  EXPECT_EQ(initialSupportSectionRow("delivery support"), 1);
  EXPECT_EQ(initialSupportSectionRow(" Network & Diagnostics"), 2);
  // The fallback -1 is no valid row, so a hit and a miss cannot be confused.
  EXPECT_EQ(supportSectionPosition("Delivery Support", -1), 1);
  EXPECT_EQ(supportSectionPosition("Nope", -1), -1);
  EXPECT_EQ(supportSectionDetailsText("  ", "D"), "D");
  EXPECT_EQ(supportSectionDetailsText("note", "D"), "D\n\nnote");
}

TEST_F(SupportTexts, DeepToolsPerSectionAndDeliveryFilter) {
  // The receipts filter of the delivery row offers no tool, and rows -1 and 3 lie outside the
  // table. In these cases the button is hidden but still carries the general label.
  struct Case {
    int row;
    int filter;
    bool visible;
    std::string text;
  } cases[] = {
      {0, 1, true, "Transfer History..."}, {2, 1, true, "Network..."},
      {1, 0, true, "Deep Tools..."},       {1, 2, true, "Mailbox..."},
      {1, 3, true, "Outbox..."},           {1, 1, false, "Deep Tools..."},
      {-1, 0, false, "Deep Tools..."},     {3, 0, false, "Deep Tools..."},
  };
  for (const auto& c : cases) {
    const auto b = deepToolsButtonFor(supportSectionActionLabels(c.row, c.filter));
    EXPECT_EQ(b.visible, c.visible) << c.row << "/" << c.filter;
    EXPECT_EQ(b.text, c.text) << c.row << "/" << c.filter;
  }
  EXPECT_EQ(supportSectionActionLabels(1, 0),
            (std::vector<std::string>{"Mailbox...", "Outbox..."}));
  // A single blank label is not used as the button's text.
  EXPECT_EQ(deepToolsButtonFor({"  "}).text, "Deep Tools...");
}

TEST_F(SupportTexts, SummariesOverRecordedResults) {
  const auto none = transferSupportSummary({});
  EXPECT_EQ(none.state, "0 recent transfers  \u00b7  0 failed");
  EXPECT_EQ(none.details,
            "0 inbound  \u00b7  0 outbound\n"
            "0 pending  \u00b7  0 active  \u00b7  0 completed  \u00b7  0 failed\n"
            "No recent file history yet.");
  // Any direction but "inbound" counts as outbound here, so "sideways" makes it 2 and 2. The four
  // states add up to 3 for 4 transfers, so a status may belong to none of them while the total
  // still counts it.
  const auto some = transferSupportSummary(
      {transfer("a", "inbound", "downloaded", 0), transfer("b", "outbound", "offered", 1),
       transfer("c", "inbound", "downloading", 2), transfer("d", "sideways", "sent", 3)});
  EXPECT_EQ(some.state, "4 recent transfers  \u00b7  0 failed");
  EXPECT_EQ(some.details,
            "2 inbound  \u00b7  2 outbound\n"
            "1 pending  \u00b7  1 active  \u00b7  1 completed  \u00b7  0 failed\n"
            "Most transfers can stay in chat or the per-file Progress sheet.");
  // One failure is enough to drop the closing hint that most transfers can stay in chat.
  const auto failed = transferSupportSummary({transfer("a", "inbound", "download_failed", 0)});
  EXPECT_EQ(failed.state, "1 recent transfers  \u00b7  1 failed");
  EXPECT_EQ(failed.details.find("Most transfers"), std::string::npos);

  // Without a mailbox state the two served lines are left out. The two delegates do not count as
  // activity, so the quiet sentence still appears.
  const auto quiet = deliverySupportSummary(0, 0, 0, 2, std::nullopt);
  EXPECT_EQ(quiet.state, "0 queued receipts  \u00b7  0 outbound messages");
  EXPECT_EQ(quiet.details,
            "mailbox queue: 0 items\nconfigured delegates: 2\n"
            "Normal delivery looks quiet right now.");
  norvex::mailbox::State served;
  served.ServedOwners = 3;
  served.StoredMessages = 7;
  const auto busy = deliverySupportSummary(1, 2, 4, 0, served);
  EXPECT_EQ(busy.state, "1 queued receipts  \u00b7  2 outbound messages");
  EXPECT_EQ(busy.details,
            "mailbox queue: 4 items\nconfigured delegates: 0\nserved owners: 3\n"
            "stored mailbox items: 7");

  // A null connectivity state is valid input, and the discovery texts then come from the DHT
  // status alone.
  norvex::dht::Status off;
  const auto network = networkSupportSummary(0, nullptr, off);
  EXPECT_EQ(network.state, "Internet discovery is off.");
  EXPECT_NE(network.details.find("DHT discovery is disabled."), std::string::npos);
  norvex::connectivity::State counters;
  counters.DeliverySuccesses = 5;
  counters.DeliveryFailures = 1;
  EXPECT_NE(networkSupportSummary(0, &counters, off)
                .details.find("recent deliveries: 5 ok  \u00b7  1 failed"),
            std::string::npos);
}

TEST_F(SupportTexts, RecentTransfersNewestSixteenOfTheFilter) {
  std::vector<norvex::files::Transfer> all;
  // The ids run from "a" at minute 0 to "t" at minute 19. The newest sixteen are therefore minutes
  // 19 down to 4, which is "t" down to "e".
  for (int i = 0; i < 20; ++i) {
    all.push_back(transfer(std::string(1, static_cast<char>('a' + i)), "inbound", "downloaded", i));
  }
  const auto shown = supportTransfersShown(all, 0);
  ASSERT_EQ(shown.size(), 16u);
  EXPECT_EQ(shown.front().TransferID, "t");
  EXPECT_EQ(shown.back().TransferID, "e");
  // Equal update times: the greater id first.
  const auto tie = supportTransfersShown(
      {transfer("a1", "inbound", "offered", 0), transfer("b1", "inbound", "offered", 0)}, 0);
  EXPECT_EQ(tie.front().TransferID, "b1");
  // The minutes rise in list order, so each expected list below is the kept entries in reverse.
  // Filter 1 keeps offered, downloading and failed transfers and drops the finished "in-done" and
  // "out-sent".
  const std::vector<norvex::files::Transfer> mixed{
      transfer("out-offered", "outbound", "offered", 0),
      transfer("in-downloading", "inbound", "downloading", 1),
      transfer("in-failed", "inbound", "download_failed", 2),
      transfer("in-done", "inbound", "downloaded", 3),
      transfer("out-sent", "outbound", "sent", 4),
  };
  const auto ids = [](const std::vector<norvex::files::Transfer>& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(t.TransferID);
    return out;
  };
  EXPECT_EQ(ids(supportTransfersShown(mixed, 1)),
            (std::vector<std::string>{"in-failed", "in-downloading", "out-offered"}));
  EXPECT_EQ(ids(supportTransfersShown(mixed, 2)),
            (std::vector<std::string>{"in-done", "in-failed", "in-downloading"}));
  EXPECT_EQ(ids(supportTransfersShown(mixed, 3)),
            (std::vector<std::string>{"out-sent", "out-offered"}));
  EXPECT_EQ(supportTransferFilterTitle(2), "Incoming Transfers");
}

TEST_F(SupportTexts, ReceiptDetailsAndDeliveryOrder) {
  // Fields holding nothing but whitespace count as absent and give no line, whereas the attempts
  // line is printed even at 0.
  norvex::receipts::QueuedEnvelope minimal;
  minimal.MessageID = kFP;
  minimal.Kind = "delivered";
  minimal.TargetType = "dm";
  minimal.ChannelID = "  ";
  minimal.LastError = " \t";
  const std::string six = formatReceiptDetails("Bob", en(), minimal);
  EXPECT_EQ(six, std::string("Receipt Details:\nkind: delivered\ntarget: dm\nContact: Bob\n"
                             "message: ") +
                     kShort + "\nattempts: 0");
  norvex::receipts::QueuedEnvelope full = minimal;
  full.TargetMessageID = std::string(" ") + kFP + " ";
  full.ChannelID = kFP;
  full.ChannelMessageID = "short";
  full.AttemptCount = 2;
  full.LastAttemptAt = kAt;
  full.NextAttemptAt = kAt.Add(std::chrono::minutes(1));
  full.LastError = " refused ";
  // The minimal text ends in the attempt count "0", so cutting its last character and adding "2"
  // reuses the common part. Long ids are trimmed and then shortened, while "short" stays as it is.
  EXPECT_EQ(formatReceiptDetails("Bob", en(), full),
            six.substr(0, six.size() - 1) + "2\ntarget id: " + kShort + "\nchannel: " + kShort +
                "\nchannel message: short\nlast attempt: 2026-01-01 03:00\n"
                "next attempt: 2026-01-01 03:01\nerror: refused");

  // A receipt due in the future sorts before everything last tried in the past.
  norvex::receipts::QueuedEnvelope due;
  // In minutes after kAt the sort times are 60 for r1 (its next attempt), 40 for o1 (its last
  // attempt), 30 for m1 (its queue time) and 10 for o2 (its creation). If o1 were sorted by its
  // creation time, it would come last.
  due.MessageID = " r1 ";
  due.RecipientFingerprint = " bob ";
  due.LastAttemptAt = kAt;
  due.NextAttemptAt = kAt.Add(std::chrono::hours(1));
  norvex::mailbox::QueueItem queued;
  queued.MessageID = "m1";
  queued.QueuedAt = kAt.Add(std::chrono::minutes(30));
  norvex::messages::StoredMessage tried;
  tried.MessageID = "o1";
  tried.CreatedAt = kAt;
  tried.LastAttemptAt = kAt.Add(std::chrono::minutes(40));
  norvex::messages::StoredMessage fresh;
  fresh.MessageID = "o2";
  fresh.CreatedAt = kAt.Add(std::chrono::minutes(10));
  const auto keys = [](const std::vector<deliverySupportItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.Key);
    return out;
  };
  const auto all = deliverySupportItems({due}, {queued}, {fresh, tried}, 0);
  EXPECT_EQ(keys(all),
            (std::vector<std::string>{"receipt|r1", "outbox|o1", "mailbox|m1", "outbox|o2"}));
  EXPECT_EQ(all.front().Conversation, "bob");
  EXPECT_EQ(keys(deliverySupportItems({due}, {queued}, {fresh, tried}, 1)),
            (std::vector<std::string>{"receipt|r1"}));
  EXPECT_EQ(keys(deliverySupportItems({due}, {queued}, {fresh, tried}, 3)),
            (std::vector<std::string>{"outbox|o1", "outbox|o2"}));
  std::vector<norvex::messages::StoredMessage> many(30, fresh);
  EXPECT_EQ(deliverySupportItems({}, {}, many, 0).size(), 24u);
  due.Kind = "delivered";
  due.TargetType = "dm";
  EXPECT_EQ(deliverySupportRowText(deliverySupportReceiptItem(due), "Bob"),
            "Receipt  \u00b7  delivered  \u00b7  dm  \u00b7  Bob");
  EXPECT_EQ(deliverySupportFilterTitle(1), "Queued Receipts");
}

TEST_F(SupportTexts, PeerAndBootstrapRows) {
  norvex::dht::Status status;
  // Two of the three entries are blank and get no row, which leaves one bootstrap row after the
  // one peer.
  status.BootstrapPeers = {"  ", " /ip4/127.0.0.1/tcp/1/p2p/x ", ""};
  norvex::discovery::Peer peer;
  peer.Fingerprint = " abc ";
  const auto items = networkSupportItems({peer}, status);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Key, "peer|abc");
  EXPECT_EQ(items[1].Key, "bootstrap|/ip4/127.0.0.1/tcp/1/p2p/x");
  EXPECT_EQ(networkSupportRowText(items[1]), "Bootstrap  \u00b7  /ip4/127.0.0.1/tcp/1/p2p/x");
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test and
  // leaves the rest of the peer row open.
  EXPECT_EQ(networkSupportRowText(items[0]).rfind("Peer  \u00b7  ", 0), 0u);
  EXPECT_EQ(networkSupportBootstrapDetails("a"),
            "Bootstrap peer:\naddress: a\nUsed as a configured DHT bootstrap route for discovery "
            "and republish recovery.");
}

TEST_F(SupportTexts, SnapshotCutAtEightyLines) {
  // Joining puts no newline after the last line, so n lines hold n - 1 newlines. The limit is thus
  // tested at exactly 80 lines, which pass unchanged, and at 81, which are cut.
  const auto lines = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("line " + std::to_string(i));
    return norvex::Join(out, "\n");
  };
  EXPECT_EQ(supportSnapshotText(lines(80), 0), lines(80));
  EXPECT_EQ(supportSnapshotText(lines(81), 0),
            lines(80) + "\n...\n(full support snapshot truncated here)");
  EXPECT_EQ(supportSnapshotText(lines(81), 1), lines(81));
  // The fields are C strings, so one side is made a std::string to compare characters instead of
  // pointers.
  EXPECT_EQ(supportSnapshotModeFor(1).copy, std::string("Copy Diagnostics"));
  EXPECT_EQ(supportSnapshotModeFor(0).failure,
            std::string("Support snapshot unavailable right now."));
}

// Figure: the delivery list of 24 receipts, 24 mailbox entries and 128 messages, rows included.
TEST_F(SupportTexts, FigureDeliveryItemsOf24And24And128) {
  std::vector<norvex::receipts::QueuedEnvelope> receipts(24);
  std::vector<norvex::mailbox::QueueItem> mailbox(24);
  std::vector<norvex::messages::StoredMessage> outbox(128);
  // The three lists overlap in time, so the merge has to reorder them. The outbox reaches 381
  // seconds against 23 and 46 for the others, so the 24 rows kept are its newest, from 381 down to
  // 312 seconds.
  for (size_t i = 0; i < 24; ++i) {
    receipts[i].MessageID = "r" + std::to_string(i);
    receipts[i].LastAttemptAt = kAt.Add(std::chrono::seconds(static_cast<int>(i)));
    mailbox[i].MessageID = "m" + std::to_string(i);
    mailbox[i].QueuedAt = kAt.Add(std::chrono::seconds(static_cast<int>(2 * i)));
  }
  for (size_t i = 0; i < outbox.size(); ++i) {
    outbox[i].MessageID = "o" + std::to_string(i);
    outbox[i].CreatedAt = kAt.Add(std::chrono::seconds(static_cast<int>(3 * i)));
  }
  constexpr int kRounds = 200;
  // Adding up the row lengths and checking the sum uses the results, so the measured work cannot
  // be dropped as dead code.
  size_t rows = 0;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    for (const auto& item : deliverySupportItems(receipts, mailbox, outbox, 0)) {
      rows += deliverySupportRowText(item, "Bob").size();
    }
  }
  EXPECT_GT(rows, 0u);
  std::printf(
      "figure: delivery items of 24+24+128 records with their rows: %.3f ms a reload\n",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count() /
          kRounds);
}

}  // namespace
}  // namespace dovavarod::viewmodels
