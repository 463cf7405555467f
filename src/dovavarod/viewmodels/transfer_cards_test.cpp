/*
 * Pins the exact wording of the transfer texts and the rules behind the card's action flags. The
 * first test runs tables through the small formatters, the second builds transfers up field by
 * field and checks the joined lines, and the third checks whole cards under a fixed time zone.
 * Many inputs carry outer spaces on purpose, so that a lost trim shows up as a failure.
 */
#include "dovavarod/viewmodels/transfer_cards.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace dovavarod::viewmodels {
namespace {

using norvex::Time;
using norvex::files::Transfer;

// The loops stream the input into the failure message for bytes and progress, so a broken row can
// be found without a debugger.
TEST(TransferTexts, BytesPercentagesAndStatuses) {
  // The unit is chosen before rounding: 1048575 is still below the MB limit, so it stays in KB and
  // rounds up to "1024.0 KB". The shifted values start as int64_t because 2048 shifted by 40 does
  // not fit an int. TB is the last unit, hence "2048.0 TB".
  const std::vector<std::pair<int64_t, std::string>> bytes = {
      {-5, "-5 B"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {int64_t{5} << 30, "5.0 GB"},
      {int64_t{2048} << 40, "2048.0 TB"},
  };
  for (const auto& [n, want] : bytes) EXPECT_EQ(humanTransferBytes(n), want) << n;

  // Covers the empty results for values at or below 0, both exact halves (0.5 to "0%", 1.5 to
  // "2%") and the cap, where 2000 of 1000 would otherwise read "200%".
  const std::vector<std::tuple<int64_t, int64_t, std::string>> progress = {
      {0, 100, ""},       {10, 0, ""},     {-1, 100, ""},    {1, 1000, "0%"},
      {500, 1000, "50%"}, {5, 1000, "0%"}, {15, 1000, "2%"}, {2000, 1000, "100%"},
  };
  for (const auto& [done, size, want] : progress) {
    EXPECT_EQ(fileTransferProgressLabel(done, size), want) << done << "/" << size;
  }

  // The first seven rows have fixed wording; "waiting_for_mailbox" and "_held_" go through the
  // general underscore replacement.
  const std::vector<std::pair<std::string, std::string>> statuses = {
      {"offered", "Offered"},
      {" downloaded ", "Downloaded"},
      {"downloading", "Downloading"},
      {"received_offer", "Ready to download"},
      {"download_failed", "Download failed"},
      {"transport_failed", "Send failed"},
      {"transport_delivered", "Sent"},
      {"waiting_for_mailbox", "Waiting for mailbox"},
      {"_held_", "Held"},
      {"", "Unknown"},
      {"   ", "Unknown"},
  };
  for (const auto& [status, want] : statuses) EXPECT_EQ(displayTransferStatus(status), want);
}

TEST(TransferTexts, LinesJoinTheirParts) {
  // Only ID, direction and status are set, so the heading falls back to the shortened ID and the
  // status line has a single part without separator.
  Transfer t;
  t.TransferID = "0123456789abcdef0123456789abcdef";
  t.Direction = "inbound";
  t.Status = "received_offer";
  EXPECT_EQ(conversationTransferHeading(t), "012345…cdef");
  EXPECT_EQ(conversationTransferSummary(t), "0 B");
  EXPECT_EQ(conversationTransferStatusLine(t), "Ready to download");
  EXPECT_EQ(conversationTransferDetailLine(t), "");
  EXPECT_FALSE(transferHasMailboxDetails(t));

  // Now the optional fields are filled in: the file name replaces the ID as heading, and 500 of
  // 1000 bytes gives the 50% in the status line.
  t.FileName = " <b>notes</b>.txt ";
  t.FileSize = 1000;
  t.ContentType = " text/plain ";
  t.Status = "downloading";
  t.BytesTransferred = 500;
  t.AttemptCount = 2;
  t.LocalPath = " /tmp/notes.txt ";
  EXPECT_EQ(conversationTransferHeading(t), "<b>notes</b>.txt");
  EXPECT_EQ(conversationTransferSummary(t), "1000 B  ·  text/plain");
  EXPECT_EQ(conversationTransferStatusLine(t), "Downloading  ·  50%  ·  attempts 2");
  EXPECT_EQ(conversationTransferDetailLine(t), "/tmp/notes.txt");
  // LocalPath is still set, so this shows that the error wins over it.
  t.LastError = " stream reset ";
  EXPECT_EQ(conversationTransferDetailLine(t), "stream reset");

  // Size and bytes stay 0 here, which keeps a progress part out of the status line below.
  Transfer out;
  out.Status = "transport_delivered";
  out.RecipientStatus = " downloaded ";
  EXPECT_EQ(fileTransferRecipientState(out), "recipient downloaded");
  // The route is added after the first check, which shows that " via " appears only when there is
  // one.
  out.RecipientDownloadedVia = " direct ";
  out.MailboxState = " deposited ";
  out.MailboxAttemptCount = 3;
  out.MailboxHoldReason = " quota ";
  out.PayloadMailboxState = "in_progress";
  out.PayloadMailboxFailureCount = 1;
  EXPECT_EQ(fileTransferMailboxState(out),
            "mailbox deposited attempts 3 hold quota  ·  payload mailbox in_progress failures 1");
  EXPECT_EQ(conversationTransferStatusLine(out),
            "Sent  ·  recipient downloaded via direct  ·  mailbox deposited attempts 3 hold quota"
            "  ·  payload mailbox in_progress failures 1");
  // With the offer half gone, the payload half must start the text without a leading separator.
  out.MailboxState.clear();
  out.MailboxHoldReason.clear();
  out.MailboxAttemptCount = 0;
  EXPECT_EQ(fileTransferMailboxState(out), "payload mailbox in_progress failures 1");

  // Each mailbox field on its own counts as details.
  const std::vector<std::function<void(Transfer&)>> marks = {
      [](Transfer& x) { x.MailboxFingerprint = "f"; },
      [](Transfer& x) { x.MailboxLastError = "e"; },
      [](Transfer& x) { x.MailboxAttemptCount = 1; },
      [](Transfer& x) { x.MailboxNextAttemptAt = Time::FromUnix(5, 0); },
      [](Transfer& x) { x.PayloadMailboxNextOffset = 65536; },
      [](Transfer& x) { x.PayloadMailboxCompletedAt = Time::FromUnix(5, 0); },
      [](Transfer& x) { x.PayloadMailboxHoldReason = "h"; },
  };
  // A fresh transfer for each mark ensures that one field alone makes the result true.
  for (size_t i = 0; i < marks.size(); ++i) {
    Transfer x;
    marks[i](x);
    EXPECT_TRUE(transferHasMailboxDetails(x)) << i;
  }
  // Whitespace alone must not count as a mailbox state.
  Transfer blankOnly;
  blankOnly.MailboxState = "  ";
  EXPECT_FALSE(transferHasMailboxDetails(blankOnly));
}

TEST(TransferTexts, CardFlagsFollowDirectionStatusAndPath) {
  ::setenv("TZ", "XST-3", 1);
  ::tzset();
  // The base is a multiple of 86400, so it is midnight UTC. POSIX zone strings count westward, so
  // "XST-3" is three hours ahead of UTC, and 9 hours past midnight reads 12:00.
  const Time now = Time::FromUnix(1772582400 + 9 * 3600, 0);  // 12:00 local
  struct row {
    std::string direction, status, path;
    bool downloadable, retryable, openable;
  };
  // Each flag has rows that miss by one condition: "downloaded" with a blank path cannot be
  // opened, and an outbound "received_offer" cannot be downloaded. The spaces around " outbound "
  // check that direction is trimmed before it is compared.
  const std::vector<row> rows = {
      {"inbound", "received_offer", "", true, false, false},
      {"inbound", "download_failed", "/d/x", false, true, false},
      {"inbound", "downloading", "/d/x", false, false, false},
      {"inbound", "downloaded", "/d/x", false, false, true},
      {"inbound", "downloaded", " ", false, false, false},
      {" outbound ", "offered", "/s/x", false, false, true},
      {"outbound", "transport_failed", "/s/x", false, false, true},
      {"outbound", "received_offer", "", false, false, false},
  };
  for (const auto& r : rows) {
    Transfer t;
    t.TransferID = " id1 ";
    t.Direction = r.direction;
    t.Status = r.status;
    t.LocalPath = r.path;
    const auto c = conversationTransferCardFromTransfer(t, now);
    EXPECT_EQ(c.Downloadable, r.downloadable) << r.direction << r.status;
    EXPECT_EQ(c.Retryable, r.retryable) << r.direction << r.status;
    EXPECT_EQ(c.Openable, r.openable) << r.direction << r.status << r.path;
    EXPECT_EQ(c.TransferID, "id1");
    EXPECT_EQ(c.TimeLabel, "12:00");  // neither time set: now
  }
  Transfer t;
  t.Direction = "outbound";
  // 07:05 UTC plus three hours gives 10:05; the fallback now must no longer be used.
  t.UpdatedAt = Time::FromUnix(1772582400 + 7 * 3600 + 5 * 60, 0);
  EXPECT_TRUE(conversationTransferCardFromTransfer(t, now).Outbound);
  EXPECT_EQ(conversationTransferCardFromTransfer(t, now).TimeLabel, "10:05");
  // CreatedAt takes over although UpdatedAt is still set: 06:00 UTC reads 09:00.
  t.CreatedAt = Time::FromUnix(1772582400 + 6 * 3600, 0);
  EXPECT_EQ(conversationTransferCardFromTransfer(t, now).TimeLabel, "09:00");
}

}  // namespace
}  // namespace dovavarod::viewmodels
