/*
 * Turns a transfer record into the short English texts and the action flags of a conversation
 * card. conversationTransferCardFromTransfer brings it together: it trims direction and status,
 * calls the heading, summary, status, detail and time helpers, then derives the flags. The status
 * line is itself assembled from the status, progress, recipient and mailbox texts, and an empty
 * one drops out together with its separator. Nothing is kept between calls, and a text field
 * holding only whitespace counts as unset.
 */
#include "dovavarod/viewmodels/transfer_cards.h"

#include <cstdio>

#include "dovavarod/paths/library_texts.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "dovavarod/viewmodels/timeline.h"
#include "norvex/base/text.h"

namespace dovavarod::viewmodels {
namespace {

using norvex::TrimSpace;
using norvex::files::Transfer;

// Appends part with a separator only between two non-empty pieces, so callers can pass optional
// texts unchecked and never get a leading, trailing or doubled separator.
void joinPart(std::string& out, std::string_view part) {
  if (part.empty()) return;
  if (!out.empty()) out += kSeparator;
  out += part;
}

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace

norvex::Time conversationTransferTime(const Transfer& t, norvex::Time now) {
  if (!t.CreatedAt.IsZero()) return t.CreatedAt;
  if (!t.UpdatedAt.IsZero()) return t.UpdatedAt;
  return now;
}

std::string conversationTransferHeading(const Transfer& t) {
  const std::string_view name = TrimSpace(t.FileName);
  if (!name.empty()) return std::string(name);
  // Without a usable file name the shortened transfer ID is the heading, so unnamed transfers can
  // still be told apart.
  return shortFingerprint(t.TransferID);
}

std::string humanTransferBytes(int64_t bytes) { return paths::formatBytes(bytes); }

std::string conversationTransferSummary(const Transfer& t) {
  std::string out = humanTransferBytes(t.FileSize);
  joinPart(out, TrimSpace(t.ContentType));
  return out;
}

std::string displayTransferStatus(std::string_view status) {
  const std::string_view s = TrimSpace(status);
  if (s.empty()) return "Unknown";
  if (s == "offered") return "Offered";
  if (s == "downloaded") return "Downloaded";
  if (s == "downloading") return "Downloading";
  if (s == "received_offer") return "Ready to download";
  if (s == "download_failed") return "Download failed";
  if (s == "transport_failed") return "Send failed";
  if (s == "transport_delivered") return "Sent";
  // A status without wording of its own is still made readable: "waiting_for_mailbox" becomes
  // "Waiting for mailbox".
  std::string words(s);
  for (char& c : words) {
    if (c == '_') c = ' ';
  }
  // The second trim removes spaces that came from outer underscores: "_held_" turns into " held "
  // and ends as "Held". A status of underscores only is empty by now and falls back to "Unknown".
  std::string out(TrimSpace(words));
  if (out.empty()) return "Unknown";
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string fileTransferProgressLabel(int64_t bytesDone, int64_t size) {
  if (bytesDone <= 0 || size <= 0) return {};
  // The product is computed in double, so a huge byte count cannot overflow int64_t. Exact halves
  // round to the even digit: 15 of 1000 is 1.5 and gives "2%", 5 of 1000 is 0.5 and gives "0%".
  double percent = static_cast<double>(bytesDone) * 100 / static_cast<double>(size);
  if (percent > 100) percent = 100;
  // The percentage is above 0 and at most 100 here, so the longest text is "100%", five bytes with
  // its terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.0f%%", percent);
  return buf;
}

std::string fileTransferRecipientState(const Transfer& t) {
  const std::string_view status = TrimSpace(t.RecipientStatus);
  if (status.empty()) return {};
  std::string out = "recipient " + std::string(status);
  if (const std::string_view via = TrimSpace(t.RecipientDownloadedVia); !via.empty()) {
    out += " via " + std::string(via);
  }
  return out;
}

std::string fileTransferMailboxState(const Transfer& t) {
  std::string out;
  // Attempts and hold reason only qualify a state; with a blank MailboxState they are left out.
  // The payload half below follows the same rule.
  if (const std::string_view state = TrimSpace(t.MailboxState); !state.empty()) {
    std::string part = "mailbox " + std::string(state);
    if (t.MailboxAttemptCount > 0) part += " attempts " + std::to_string(t.MailboxAttemptCount);
    if (const std::string_view hold = TrimSpace(t.MailboxHoldReason); !hold.empty()) {
      part += " hold " + std::string(hold);
    }
    joinPart(out, part);
  }
  if (const std::string_view state = TrimSpace(t.PayloadMailboxState); !state.empty()) {
    std::string part = "payload mailbox " + std::string(state);
    if (t.PayloadMailboxFailureCount > 0) {
      part += " failures " + std::to_string(t.PayloadMailboxFailureCount);
    }
    if (const std::string_view hold = TrimSpace(t.PayloadMailboxHoldReason); !hold.empty()) {
      part += " hold " + std::string(hold);
    }
    joinPart(out, part);
  }
  return out;
}

// True exactly when formatFileMailboxDetails would add a line after its title and transfer ID, so
// a mailbox field added there belongs here too. This is wider than fileTransferMailboxState: an
// attempt count alone is enough here but gives no text there.
bool transferHasMailboxDetails(const Transfer& t) {
  return !blank(t.MailboxState) || !blank(t.MailboxFingerprint) || !blank(t.MailboxHoldReason) ||
         !blank(t.MailboxLastError) || t.MailboxAttemptCount > 0 ||
         !t.MailboxLastAttemptAt.IsZero() || !t.MailboxNextAttemptAt.IsZero() ||
         !t.MailboxDepositedAt.IsZero() || !blank(t.PayloadMailboxState) ||
         !blank(t.PayloadMailboxFingerprint) || !blank(t.PayloadMailboxHoldReason) ||
         !blank(t.PayloadMailboxLastError) || t.PayloadMailboxFailureCount > 0 ||
         t.PayloadMailboxNextIndex > 0 || t.PayloadMailboxNextOffset > 0 ||
         !t.PayloadMailboxLastAttemptAt.IsZero() || !t.PayloadMailboxNextAttemptAt.IsZero() ||
         !t.PayloadMailboxCompletedAt.IsZero();
}

std::string conversationTransferStatusLine(const Transfer& t) {
  std::string out = displayTransferStatus(t.Status);
  joinPart(out, fileTransferProgressLabel(t.BytesTransferred, t.FileSize));
  if (t.AttemptCount > 0) joinPart(out, "attempts " + std::to_string(t.AttemptCount));
  joinPart(out, fileTransferRecipientState(t));
  joinPart(out, fileTransferMailboxState(t));
  return out;
}

std::string conversationTransferDetailLine(const Transfer& t) {
  // An error takes the line's single slot from the local path.
  if (const std::string_view err = TrimSpace(t.LastError); !err.empty()) return std::string(err);
  return std::string(TrimSpace(t.LocalPath));
}

conversationTransferCard conversationTransferCardFromTransfer(const Transfer& t, norvex::Time now) {
  conversationTransferCard c;
  c.TransferID = std::string(TrimSpace(t.TransferID));
  const std::string_view direction = TrimSpace(t.Direction);
  const std::string_view status = TrimSpace(t.Status);
  c.Outbound = direction == "outbound";
  c.Heading = conversationTransferHeading(t);
  c.Summary = conversationTransferSummary(t);
  c.StatusLine = conversationTransferStatusLine(t);
  c.DetailLine = conversationTransferDetailLine(t);
  c.TimeLabel = localTimeLabel(conversationTransferTime(t, now));
  c.LocalPath = std::string(TrimSpace(t.LocalPath));
  // Downloadable and Retryable require different statuses, so a card never has both.
  c.Downloadable = direction == "inbound" && status == "received_offer";
  c.Retryable = direction == "inbound" && status == "download_failed";
  // Reads c.LocalPath, which must be filled first. An outbound file can be opened at any status,
  // while an inbound one has to be "downloaded": "download_failed" with a path stays closed. Only
  // the text of the path is tested, not the disk.
  c.Openable = !c.LocalPath.empty() && (status == "downloaded" || c.Outbound);
  return c;
}

}  // namespace dovavarod::viewmodels
