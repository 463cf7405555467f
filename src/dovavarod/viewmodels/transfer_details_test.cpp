/*
 * Checks the exact wording and choices of the transfer detail functions by building records in
 * memory and comparing the returned strings. The fixture fixes the time zone and fills the catalog
 * titles before each test, and two small builders make records whose times derive from one
 * constant. One test covers headings and the primary action, one the detail blocks, and one the
 * timelines and filters. The detail block test keeps adding fields to the same transfer, so its
 * later expectations depend on what was set earlier and its steps can't be reordered freely.
 */
#include "dovavarod/viewmodels/transfer_details.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace dovavarod::viewmodels {
namespace {

using norvex::Time;
using norvex::connectivity::FileProgressEvent;
using norvex::files::HeldPayload;
using norvex::files::Transfer;
using norvex::files::TransferEvent;

// UTC, so that 2025-03-07 09:05 is the Unix time below.
class TransferDetails : public ::testing::Test {
 protected:
  // The formatters print local time, so the zone must be set before any of them runs, and tzset
  // makes the C library take up the new value. Both act on the whole process, so the zone stays
  // UTC after the test ends.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // These titles surface in the expected strings: "Contact" becomes the line "Contact: Ann" and
    // "Destination" the line "Destination: /gone/a.bin".
    texts.TransferDetails = "Transfer Details";
    texts.TransferPartner = "Contact";
    texts.TransferDestination = "Destination";
    texts.HeldPayloadDetails = "Held Payload Details";
    texts.FileMailboxDetails = "File Mailbox Details";
  }
  catalog::Catalog texts;
};

const Time kDetailsAt = Time::FromUnix(1741338300, 0);  // 2025-03-07 09:05 UTC

// Leaves sizes, offsets, chunk and error at their defaults, so a bare record prints as time and
// stage and a test adds just the parts it wants to see.
FileProgressEvent record(Time at, std::string id, std::string stage) {
  FileProgressEvent r;
  r.At = at;
  r.TransferID = std::move(id);
  r.Stage = std::move(stage);
  return r;
}

// The time is the same for all events, so the order of the timeline lines can come only from the
// order of the list.
TransferEvent event(std::string id, std::string kind) {
  TransferEvent e;
  e.TransferID = std::move(id);
  e.EventKind = std::move(kind);
  e.OccurredAt = kDetailsAt;
  return e;
}

TEST_F(TransferDetails, HeadingSummaryAndPrimaryActions) {
  Transfer t;
  t.TransferID = "0123456789abcdef0123456789abcdef";
  // A name of blanks counts as no name, so the heading falls back to the id, cut to its first six
  // and last four characters.
  t.FileName = "  ";
  t.BytesTransferred = 512;
  // Sizes step by 1024: 1000000000 / 1048576 is 953.67, printed as 953.7 MB, while 512 stays in
  // plain bytes.
  t.FileSize = 1000000000;
  EXPECT_EQ(transferHeading(t), "012345…cdef");
  EXPECT_EQ(transferSummaryLine("Ann", t), "012345…cdef  ·  Ann  ·  512 B/953.7 MB");

  struct row {
    bool local;
    std::string direction, status;
    transferPrimaryAction want;
  };
  // A local file wins over direction and status, even after a failed download. Without one, the
  // outbound row gets no action, and a padded " inbound " still counts as inbound. A download
  // under way offers nothing to press.
  const std::vector<row> rows = {
      {false, "outbound", "received_offer", transferPrimaryNone},
      {true, "inbound", "download_failed", transferPrimaryOpen},
      {true, "outbound", "offered", transferPrimaryOpen},
      {false, " inbound ", "received_offer", transferPrimaryDownload},
      {false, "inbound", "download_failed", transferPrimaryRetryDownload},
      {false, "inbound", "downloading", transferPrimaryNone},
  };
  for (const auto& r : rows) {
    Transfer x;
    x.Direction = r.direction;
    x.Status = r.status;
    EXPECT_EQ(classifyTransferPrimaryAction(r.local, x), r.want) << r.direction << r.status;
  }
}

TEST_F(TransferDetails, DetailBlocksAndOptionalLines) {
  Transfer t;
  t.TransferID = "t1";
  t.Direction = "inbound";
  t.Status = "downloaded";
  t.FileName = "a.bin";
  t.FileSize = 2048;
  t.BytesTransferred = 1024;
  // The part common to both blocks. The optional lines are appended after it, so the later checks
  // just add to this string.
  const std::string head =
      "Transfer Details:\nstatus: downloaded\ndirection: inbound\nContact: Ann\nname: a.bin\n"
      "size: 2.0 KB\nprogress: 1.0 KB/2.0 KB";
  EXPECT_EQ(formatTransferDetails("Ann", texts, t, false), head);
  // With no held payloads, no runtime records and no attempts, the progress block adds nothing and
  // equals the plain one.
  EXPECT_EQ(formatTransferProgressDetails("Ann", {}, {}, texts, t), head);
  t.LastError = " boom ";
  t.LocalPath = " /gone/a.bin ";
  EXPECT_EQ(formatTransferDetails("Ann", texts, t, true),
            head + "\nsaved on this device\nerror: boom");
  // The path is still set here, so the "saved on this device" line follows the flag passed in and
  // not LocalPath.
  EXPECT_EQ(formatTransferDetails("Ann", texts, t, false), head + "\nerror: boom");

  t.AttemptCount = 2;
  t.LastAttemptAt = kDetailsAt;
  t.RecipientStatus = "downloaded";
  t.PayloadMailboxState = "completed";
  // With no reason and zero counts, this payload prints as the bare word "held".
  HeldPayload p;
  p.TransferID = "t1";
  const FileProgressEvent early = record(kDetailsAt, "t1", "first");
  // Same time as the record before it, so the expected "first" shows that a tie keeps the earlier
  // entry of the list.
  const FileProgressEvent tie = record(kDetailsAt, "t1", "second");
  EXPECT_EQ(formatTransferProgressDetails("Ann", {p}, {early, tie}, texts, t),
            head +
                "\nDestination: /gone/a.bin\nattempts: 2\nlast attempt: 2025-03-07 09:05\n"
                "recipient downloaded\npayload mailbox completed\nheld payloads: 1  ·  held\n"
                "latest runtime: 2025-03-07 09:05  ·  first\nerror: boom");
  p.Reason = " quota ";
  p.EnvelopeCount = 3;
  p.BytesTransferred = 512;
  p.FileSize = 1024;
  // Sixty seconds later turns 09:05 into 09:06, so this record replaces the tied one as the
  // latest.
  FileProgressEvent later = record(kDetailsAt.Add(std::chrono::seconds(60)), "t1", "chunk");
  later.Bytes = 512;
  later.FileSize = 1024;
  later.ChunkIndex = 3;
  later.ResumeOffset = 65536;
  later.Error = " slow ";
  // Passing the payload twice raises the count to 2, yet envelopes stay 3 and bytes 512: the
  // details describe one payload and are not summed. The 50% is 512 of 1024.
  const std::string block = formatTransferProgressDetails("Ann", {p, p}, {early, later}, texts, t);
  EXPECT_NE(block.find("\nheld payloads: 2  ·  quota  ·  envelopes=3  ·  bytes=512 B  ·  "
                       "progress=50%\n"),
            std::string::npos)
      << block;
  EXPECT_NE(block.find("\nlatest runtime: 2025-03-07 09:06  ·  chunk  ·  50%  ·  bytes=512 B  ·  "
                       "resume=65536  ·  chunk=3  ·  error=slow\n"),
            std::string::npos)
      << block;

  // An empty reason and a zero envelope count still print their lines, while file, size, status
  // and times are left out until they are set.
  HeldPayload bare;
  bare.TransferID = "t1";
  EXPECT_EQ(formatHeldPayloadDetails("Ann", texts, bare),
            "Held Payload Details:\nreason: \ntransfer: t1\nContact: Ann\nheld envelopes: 0");
  bare.FileName = "a.bin";
  bare.FileSize = 10;
  bare.Status = "held";
  bare.BytesTransferred = 5;
  bare.OldestStoredAt = kDetailsAt;
  bare.NewestStoredAt = kDetailsAt;
  EXPECT_EQ(formatHeldPayloadDetails("Ann", texts, bare),
            "Held Payload Details:\nreason: \ntransfer: t1\nContact: Ann\nheld envelopes: 0\n"
            "file: a.bin\nsize: 10 B\nstatus: held\ndownloaded: 5 B\n"
            "oldest stored: 2025-03-07 09:05\nnewest stored: 2025-03-07 09:05");

  Transfer m;
  m.TransferID = "t2";
  EXPECT_EQ(formatFileMailboxDetails(texts, m), "File Mailbox Details:\ntransfer: t2");
  m.MailboxState = "deposited";
  // Shortened like a transfer id, to six leading and four trailing characters.
  m.MailboxFingerprint = "abcdefghijklmnopqrstuvwxyz";
  m.MailboxAttemptCount = 2;
  m.MailboxDepositedAt = kDetailsAt;
  m.PayloadMailboxNextIndex = 1;
  // Here the offset prints as a size, 65536 / 1024 = 64.0 KB, whereas the runtime line above
  // prints the raw number.
  m.PayloadMailboxNextOffset = 65536;
  m.PayloadMailboxLastError = " full ";
  EXPECT_EQ(formatFileMailboxDetails(texts, m),
            "File Mailbox Details:\ntransfer: t2\noffer mailbox state: deposited\n"
            "offer mailbox: abcdef…wxyz\noffer mailbox attempts: 2\n"
            "offer mailbox deposited: 2025-03-07 09:05\n"
            "payload mailbox progress: index=1 offset=64.0 KB\npayload mailbox error: full");
}

TEST_F(TransferDetails, TimelinesAndFilters) {
  // The padding is on the event's side here, and on the argument's side in the runtime timeline
  // below, so both are trimmed before they are compared.
  TransferEvent e1 = event(" t1 ", "offered");
  e1.Transfer.FileSize = 100;
  TransferEvent other = event("t9", "offered");
  TransferEvent e2 = event("t1", "downloaded");
  e2.Transfer.BytesTransferred = 100;
  e2.Transfer.FileSize = 100;
  e2.Transfer.LastError = " late ";
  e2.Transfer.LocalPath = "/d/a";
  EXPECT_EQ(formatTransferTimeline({e1, other, e2}, "t1"),
            "[2025-03-07 09:05] offered  0 B/100 B\n[2025-03-07 09:05] downloaded  100 B/100 B\n"
            "  error: late\n  path: /d/a");
  // No matching event gives an empty string, with no title or placeholder.
  EXPECT_EQ(formatTransferTimeline({other}, "t1"), "");

  const FileProgressEvent r1 = record(kDetailsAt, "t1", "start");
  FileProgressEvent r2 = record(kDetailsAt, "t1", "chunk");
  r2.Bytes = 50;
  r2.FileSize = 100;
  r2.ChunkIndex = 2;
  r2.ResumeOffset = 7;
  r2.Path = "/d/a.part";
  r2.Error = "x";
  const FileProgressEvent r3 = record(kDetailsAt, "t9", "start");
  EXPECT_EQ(formatRuntimeProgressTimeline({r1, r3, r2}, " t1 "),
            "[2025-03-07 09:05] start\n[2025-03-07 09:05] chunk  50%  50 B/100 B\n  resume: 7\n"
            "  chunk: 2\n  path: /d/a.part\n  error: x");
  EXPECT_EQ(formatRuntimeProgressTimeline({r3}, "t1"), "");
  EXPECT_FALSE(latestRuntimeProgressEvent({}));
  EXPECT_EQ(latestRuntimeProgressEvent({r1, r2})->Stage, "start");  // the first of a tie

  EXPECT_EQ(filterRuntimeProgressByTransferID({r1, r3, r2}, "t1").size(), 2u);
  // A blank id selects nothing; it does not mean "no filter".
  EXPECT_TRUE(filterRuntimeProgressByTransferID({r1}, " ").empty());
  HeldPayload h1, h2;
  h1.TransferID = "t1";
  h2.TransferID = "t2";
  EXPECT_EQ(filterHeldPayloadsByTransferID({h1, h2}, " t2 ").size(), 1u);
  EXPECT_TRUE(filterHeldPayloadsByTransferID({h1}, "").empty());
}

}  // namespace
}  // namespace dovavarod::viewmodels
