/*
 * Builds the multi-line texts that describe a transfer, its progress, its event history, its held
 * payloads and its mailboxes. The formatters collect lines in a vector, skip optional values that
 * are unset, and hand the result to joinDetailLines. Titles and a few labels come from the
 * catalog, the other labels are fixed English, and the recipient, mailbox and percentage texts
 * come from the card helpers so that the wording agrees. The two filter functions narrow held
 * payloads and runtime events to one transfer, which formatTransferProgressDetails itself does not
 * do.
 */
#include "dovavarod/viewmodels/transfer_details.h"

#include "dovavarod/paths/library_texts.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "dovavarod/viewmodels/text_internal.h"
#include "dovavarod/viewmodels/transfer_cards.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::viewmodels {
namespace {

using norvex::Sprintf;
using norvex::TrimSpace;
using norvex::connectivity::FileProgressEvent;
using norvex::files::HeldPayload;
using norvex::files::Transfer;
using paths::formatBytes;

std::string when(norvex::Time t) { return paths::localMinuteText(t); }

// Puts newlines between lines and none at the end; no lines give an empty string. An empty first
// line would vanish without its newline, so the blocks here start with a non-empty title or entry.
std::string joinDetailLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

// Lines 1 to 7 of both transfer blocks.
std::vector<std::string> transferHead(std::string_view label, const catalog::Catalog& texts,
                                      const Transfer& t) {
  // Both blocks share this head, so a change in its order or labels shows in both. The progress
  // line repeats the total, as in "500 B/1000 B", and keeps that form when nothing has moved yet.
  return {
      texts.TransferDetails + ":",
      "status: " + t.Status,
      "direction: " + t.Direction,
      texts.TransferPartner + ": " + std::string(label),
      "name: " + transferHeading(t),
      "size: " + formatBytes(t.FileSize),
      "progress: " + formatBytes(t.BytesTransferred) + "/" + formatBytes(t.FileSize),
  };
}

// Trims only id. want must already be trimmed, which the callers do once before their loops.
bool matches(std::string_view id, std::string_view want) { return TrimSpace(id) == want; }

}  // namespace

// Delegates so that the details name a transfer just as its card does, including the fallback to
// the shortened ID.
std::string transferHeading(const Transfer& t) { return conversationTransferHeading(t); }

// The label is inserted as given, even when empty; the byte counts read as in the details block,
// for example "500 B/1000 B".
std::string transferSummaryLine(std::string_view label, const Transfer& t) {
  return shortFingerprint(t.TransferID) + std::string(kDot) + std::string(label) +
         std::string(kDot) + formatBytes(t.BytesTransferred) + "/" + formatBytes(t.FileSize);
}

// The first match decides. An existing local file means open whatever the direction or status, so
// a failed download whose file exists is opened rather than retried. Without a file, only inbound
// transfers have an action, and only in the two statuses below.
transferPrimaryAction classifyTransferPrimaryAction(bool localFileExists, const Transfer& t) {
  if (localFileExists) return transferPrimaryOpen;
  if (TrimSpace(t.Direction) != "inbound") return transferPrimaryNone;
  if (t.Status == "received_offer") return transferPrimaryDownload;
  if (t.Status == "download_failed") return transferPrimaryRetryDownload;
  return transferPrimaryNone;
}

std::string formatTransferDetails(std::string_view label, const catalog::Catalog& texts,
                                  const Transfer& t, bool localFileExists) {
  auto lines = transferHead(label, texts, t);
  // The caller decides whether the file exists; the path is not looked at here.
  if (localFileExists) lines.push_back("saved on this device");
  if (const std::string_view err = TrimSpace(t.LastError); !err.empty()) {
    lines.push_back("error: " + std::string(err));
  }
  return joinDetailLines(lines);
}

// Extends the shared head with destination, attempts, recipient, mailboxes, held payloads and the
// latest runtime event, and ends with the error. held and progress are taken as they come, without
// comparing transfer IDs, so pass lists already narrowed to t, or another transfer's numbers
// appear in this block.
std::string formatTransferProgressDetails(std::string_view label,
                                          const std::vector<HeldPayload>& held,
                                          const std::vector<FileProgressEvent>& progress,
                                          const catalog::Catalog& texts, const Transfer& t) {
  auto lines = transferHead(label, texts, t);
  if (const std::string_view path = TrimSpace(t.LocalPath); !path.empty()) {
    lines.push_back(texts.TransferDestination + ": " + std::string(path));
  }
  if (t.AttemptCount >= 1) lines.push_back(Sprintf("attempts: %d", t.AttemptCount));
  if (!t.LastAttemptAt.IsZero()) lines.push_back("last attempt: " + when(t.LastAttemptAt));
  // Both texts carry their own words "recipient" and "mailbox", so no label is put in front, and
  // both are empty when there is no state to report.
  if (std::string r = fileTransferRecipientState(t); !r.empty()) lines.push_back(std::move(r));
  if (std::string m = fileTransferMailboxState(t); !m.empty()) lines.push_back(std::move(m));
  if (!held.empty()) {
    // The count covers the whole list, but the other values come from the first entry only. Two
    // entries, the first with a blank reason, 3 envelopes and 500 of 1000 bytes, give "held
    // payloads: 2  ·  held  ·  envelopes=3  ·  bytes=500 B  ·  progress=50%".
    const HeldPayload& p = held.front();
    const std::string_view reason = TrimSpace(p.Reason);
    std::string line = Sprintf("held payloads: %d  ·  %s", static_cast<int64_t>(held.size()),
                               reason.empty() ? std::string("held") : std::string(reason));
    if (p.EnvelopeCount >= 1) line += Sprintf("  ·  envelopes=%d", p.EnvelopeCount);
    if (p.BytesTransferred > 0) {
      line += "  ·  bytes=" + formatBytes(p.BytesTransferred);
      if (const std::string pct = fileTransferProgressLabel(p.BytesTransferred, p.FileSize);
          !pct.empty()) {
        line += "  ·  progress=" + pct;
      }
    }
    lines.push_back(std::move(line));
  }
  // The newest event is found by its time, not by its place in the list, and an empty list leaves
  // the line out. The percentage uses the event's own byte count and size, so it can differ from
  // the head's progress line.
  if (const auto latest = latestRuntimeProgressEvent(progress)) {
    const FileProgressEvent& e = *latest;
    std::string line = "latest runtime: " + when(e.At) + std::string(kDot) + e.Stage;
    if (const std::string pct = fileTransferProgressLabel(e.Bytes, e.FileSize); !pct.empty()) {
      line += std::string(kDot) + pct;
    }
    if (e.Bytes > 0) line += "  ·  bytes=" + formatBytes(e.Bytes);
    if (e.ResumeOffset > 0) line += Sprintf("  ·  resume=%d", e.ResumeOffset);
    if (e.ChunkIndex > 0) line += Sprintf("  ·  chunk=%d", e.ChunkIndex);
    if (const std::string_view err = TrimSpace(e.Error); !err.empty()) {
      line += "  ·  error=" + std::string(err);
    }
    lines.push_back(std::move(line));
  }
  if (const std::string_view err = TrimSpace(t.LastError); !err.empty()) {
    lines.push_back("error: " + std::string(err));
  }
  return joinDetailLines(lines);
}

// Lists the events of one transfer in the order given, without sorting. Error and path are
// indented under the event they belong to and come from the transfer stored in that event, so they
// show its values and not the current ones.
std::string formatTransferTimeline(const std::vector<norvex::files::TransferEvent>& events,
                                   std::string_view transferID) {
  const std::string_view want = TrimSpace(transferID);
  std::vector<std::string> lines;
  for (const auto& e : events) {
    // There is no early return for a blank transferID here: it selects the events whose own ID is
    // blank.
    if (!matches(e.TransferID, want)) continue;
    lines.push_back(Sprintf("[%s] %s  %s/%s", when(e.OccurredAt), e.EventKind,
                            formatBytes(e.Transfer.BytesTransferred),
                            formatBytes(e.Transfer.FileSize)));
    if (const std::string_view err = TrimSpace(e.Transfer.LastError); !err.empty()) {
      lines.push_back("  error: " + std::string(err));
    }
    if (const std::string_view path = TrimSpace(e.Transfer.LocalPath); !path.empty()) {
      lines.push_back("  path: " + std::string(path));
    }
  }
  return joinDetailLines(lines);
}

// Works like formatTransferTimeline but on runtime events, again in input order. An event with 500
// of 1000 bytes ends in "  50%  500 B/1000 B".
std::string formatRuntimeProgressTimeline(const std::vector<FileProgressEvent>& records,
                                          std::string_view transferID) {
  const std::string_view want = TrimSpace(transferID);
  std::vector<std::string> lines;
  for (const auto& r : records) {
    if (!matches(r.TransferID, want)) continue;
    std::string line = "[" + when(r.At) + "] " + r.Stage;
    if (const std::string pct = fileTransferProgressLabel(r.Bytes, r.FileSize); !pct.empty()) {
      line += "  " + pct;
    }
    // One known number is enough for the pair: with a size of 1000 and no bytes yet the line shows
    // "0 B/1000 B" and no percentage.
    if (r.Bytes > 0 || r.FileSize > 0) {
      line += "  " + formatBytes(r.Bytes) + "/" + formatBytes(r.FileSize);
    }
    lines.push_back(std::move(line));
    if (r.ResumeOffset > 0) lines.push_back(Sprintf("  resume: %d", r.ResumeOffset));
    if (r.ChunkIndex > 0) lines.push_back(Sprintf("  chunk: %d", r.ChunkIndex));
    if (const std::string_view path = TrimSpace(r.Path); !path.empty()) {
      lines.push_back("  path: " + std::string(path));
    }
    if (const std::string_view err = TrimSpace(r.Error); !err.empty()) {
      lines.push_back("  error: " + std::string(err));
    }
  }
  return joinDetailLines(lines);
}

std::optional<FileProgressEvent> latestRuntimeProgressEvent(
    const std::vector<FileProgressEvent>& records) {
  if (records.empty()) return std::nullopt;
  // front() needs the empty check above. The pointer refers into records and is copied on return,
  // so the result does not depend on the list staying alive.
  const FileProgressEvent* pick = &records.front();
  for (const auto& r : records) {
    // Strictly later, so the first of several equal times is kept: with times 5, 9, 9 the second
    // event is picked.
    if (r.At > pick->At) pick = &r;
  }
  return *pick;
}

std::vector<HeldPayload> filterHeldPayloadsByTransferID(const std::vector<HeldPayload>& held,
                                                        std::string_view transferID) {
  const std::string_view want = TrimSpace(transferID);
  std::vector<HeldPayload> out;
  // A blank ID selects nothing. Without this check it would match the payloads whose own ID is
  // blank.
  if (want.empty()) return out;
  for (const auto& p : held) {
    if (matches(p.TransferID, want)) out.push_back(p);
  }
  return out;
}

// Same rules as filterHeldPayloadsByTransferID: a blank ID gives an empty list, and the matches
// are copies in their original order.
std::vector<FileProgressEvent> filterRuntimeProgressByTransferID(
    const std::vector<FileProgressEvent>& records, std::string_view transferID) {
  const std::string_view want = TrimSpace(transferID);
  std::vector<FileProgressEvent> out;
  if (want.empty()) return out;
  for (const auto& r : records) {
    if (matches(r.TransferID, want)) out.push_back(r);
  }
  return out;
}

// The first five lines appear for any payload, even with an empty reason or zero envelopes; the
// ones after them only when their value is set.
std::string formatHeldPayloadDetails(std::string_view label, const catalog::Catalog& texts,
                                     const HeldPayload& p) {
  std::vector<std::string> lines = {
      texts.HeldPayloadDetails + ":",
      "reason: " + p.Reason,
      "transfer: " + shortFingerprint(p.TransferID),
      texts.TransferPartner + ": " + std::string(label),
      "held envelopes: " + std::to_string(p.EnvelopeCount),
  };
  if (const std::string_view name = TrimSpace(p.FileName); !name.empty()) {
    lines.push_back("file: " + std::string(name));
  }
  if (p.FileSize > 0) lines.push_back("size: " + formatBytes(p.FileSize));
  if (const std::string_view status = TrimSpace(p.Status); !status.empty()) {
    lines.push_back("status: " + std::string(status));
  }
  if (p.BytesTransferred > 0) lines.push_back("downloaded: " + formatBytes(p.BytesTransferred));
  if (!p.OldestStoredAt.IsZero()) lines.push_back("oldest stored: " + when(p.OldestStoredAt));
  if (!p.NewestStoredAt.IsZero()) lines.push_back("newest stored: " + when(p.NewestStoredAt));
  return joinDetailLines(lines);
}

// The offer mailbox comes first, then the payload mailbox. With no mailbox field set only the
// title and the transfer ID remain, which transferHasMailboxDetails can tell beforehand.
std::string formatFileMailboxDetails(const catalog::Catalog& texts, const Transfer& t) {
  std::vector<std::string> lines = {texts.FileMailboxDetails + ":",
                                    "transfer: " + shortFingerprint(t.TransferID)};
  // Both helpers append to lines at once, so the order of the calls below is the order of the
  // output. shortened is meant for the two fingerprints; states, holds and errors are shown in
  // full.
  const auto text = [&](const char* name, const std::string& v, bool shortened = false) {
    const std::string_view s = TrimSpace(v);
    if (!s.empty()) lines.push_back(name + (shortened ? shortFingerprint(s) : std::string(s)));
  };
  const auto time = [&](const char* name, norvex::Time v) {
    if (!v.IsZero()) lines.push_back(name + when(v));
  };
  text("offer mailbox state: ", t.MailboxState);
  text("offer mailbox: ", t.MailboxFingerprint, true);
  if (t.MailboxAttemptCount > 0) {
    lines.push_back(Sprintf("offer mailbox attempts: %d", t.MailboxAttemptCount));
  }
  time("offer mailbox last attempt: ", t.MailboxLastAttemptAt);
  time("offer mailbox next attempt: ", t.MailboxNextAttemptAt);
  time("offer mailbox deposited: ", t.MailboxDepositedAt);
  text("offer mailbox hold: ", t.MailboxHoldReason);
  text("offer mailbox error: ", t.MailboxLastError);
  text("payload mailbox state: ", t.PayloadMailboxState);
  text("payload mailbox: ", t.PayloadMailboxFingerprint, true);
  if (t.PayloadMailboxFailureCount > 0) {
    lines.push_back(Sprintf("payload mailbox failures: %d", t.PayloadMailboxFailureCount));
  }
  time("payload mailbox last attempt: ", t.PayloadMailboxLastAttemptAt);
  time("payload mailbox next attempt: ", t.PayloadMailboxNextAttemptAt);
  time("payload mailbox completed: ", t.PayloadMailboxCompletedAt);
  // Either value above 0 prints both, since index 0 can already have an offset: index 0 with
  // offset 65536 reads "index=0 offset=64.0 KB".
  if (t.PayloadMailboxNextIndex > 0 || t.PayloadMailboxNextOffset > 0) {
    lines.push_back(Sprintf("payload mailbox progress: index=%d offset=%s",
                            t.PayloadMailboxNextIndex, formatBytes(t.PayloadMailboxNextOffset)));
  }
  text("payload mailbox hold: ", t.PayloadMailboxHoldReason);
  text("payload mailbox error: ", t.PayloadMailboxLastError);
  return joinDetailLines(lines);
}

}  // namespace dovavarod::viewmodels
