/*
 * Renders mailbox queue items, delegate state, served owners, leases and attempt histories as
 * plain text. The longer texts collect their lines in a vector and join them with newlines, so
 * none ends with a line break. Optional fields are tested for blank text or a zero time and leave
 * no placeholder when unset. Section headings come from the catalog, while field names such as
 * "attempts" are fixed English. Fingerprints are shortened before printing, except the delegate's
 * in the histories, which goes in full to a label callback.
 */
#include "dovavarod/viewmodels/mailbox_texts.h"

#include <chrono>

#include "dovavarod/paths/library_texts.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "dovavarod/viewmodels/timeline.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::viewmodels {

using norvex::Sprintf;
using norvex::TrimSpace;

namespace {

// Compared exactly, so a status with other case or extra spaces does not count as a failure.
constexpr std::string_view kFailure = "failure";

// Builds the row shared by the delegate list and the served owner list: the trimmed label, then
// the short fingerprint.
std::string delegateRow(std::string_view fingerprint, std::string_view label) {
  const std::string shortForm = shortFingerprint(fingerprint);
  std::string text(TrimSpace(label));
  if (text.empty()) text = shortForm;
  // Covers a blank label, replaced just above, as well as a label that already is the short form;
  // either way the fingerprint appears once instead of twice.
  if (text == shortForm) return text;
  return text + std::string(kSeparator) + shortForm;
}

}  // namespace

// The label is printed as passed; unlike in delegateRow, a blank one gets no replacement.
std::string mailboxQueueText(std::string_view label, const norvex::mailbox::QueueItem& item) {
  return Sprintf("%s  \u00b7  %s  \u00b7  %s", item.State, shortFingerprint(item.MessageID), label);
}

std::string formatMailboxDetails(const catalog::Catalog& text,
                                 const norvex::mailbox::QueueItem& item, std::string_view label) {
  // The heading and these five fields are present for each item; the lines after them depend on
  // what is set.
  std::vector<std::string> lines{
      text.MailboxDetails + ":",
      "state: " + item.State,
      "message: " + shortFingerprint(item.MessageID),
      text.TransferPartner + ": " + std::string(label),
      Sprintf("attempts: %d", item.AttemptCount),
  };
  // Trimming only decides whether the line appears; the untrimmed value is what gets shortened.
  if (!TrimSpace(item.MailboxFingerprint).empty()) {
    lines.push_back("mailbox: " + shortFingerprint(item.MailboxFingerprint));
  }
  if (!item.EndpointHints.empty())
    lines.push_back("hints: " + norvex::Join(item.EndpointHints, ", "));
  // Here the trimmed text is also the text printed, so surrounding spaces do not reach the line.
  if (auto reason = TrimSpace(item.Reason); !reason.empty()) {
    lines.push_back("reason: " + std::string(reason));
  }
  if (!item.QueuedAt.IsZero()) lines.push_back("queued: " + paths::localMinuteText(item.QueuedAt));
  // An item without a recorded attempt has a zero time and gets no such line.
  if (!item.LastAttemptAt.IsZero()) {
    lines.push_back("last attempt: " + paths::localMinuteText(item.LastAttemptAt));
  }
  if (auto err = TrimSpace(item.LastError); !err.empty()) {
    lines.push_back("error: " + std::string(err));
  }
  return norvex::Join(lines, "\n");
}

// state may be null, which drops the counter block. With null and no delegates the result is an
// empty string.
std::string formatDelegateFetchState(const norvex::mailbox::State* state,
                                     const std::vector<norvex::mailbox::DelegateFetchState>& states,
                                     const catalog::Catalog& text) {
  std::vector<std::string> lines;
  if (state != nullptr) {
    lines.push_back(Sprintf("queued: %d", state->QueuedMessages));
    lines.push_back(Sprintf("waiting discovery: %d", state->WaitingDiscoveryMessages));
    lines.push_back(Sprintf("ready: %d", state->ReadyMessages));
    lines.push_back(Sprintf("deposited: %d", state->DepositedMessages));
    // The age limit is read from the mailbox constant, so the sentence follows a change of it. The
    // integer division drops a part of a day: 36 hours would read as 1 day.
    lines.push_back(
        Sprintf("stranger rows deleted after %d days: %d",
                std::chrono::duration_cast<std::chrono::hours>(norvex::mailbox::kStrangerRowMaxAge)
                        .count() /
                    24,
                state->ExpiredStrangerMessages));
  }
  // Without delegates the counters stand alone, with no heading below them.
  if (states.empty()) return norvex::Join(lines, "\n");
  // Adds an empty line between the counters and the delegates, needed only when counters were
  // written.
  if (state != nullptr) lines.emplace_back();
  lines.push_back(text.MailboxDelegates + ":");
  for (const auto& s : states) {
    std::string line =
        Sprintf("%s  \u00b7  ready=%t  \u00b7  failures=%d",
                shortFingerprint(s.DelegateFingerprint), s.Ready, s.ConsecutiveFailures);
    if (!TrimSpace(s.MailboxFingerprint).empty()) {
      line += "  \u00b7  mailbox=" + shortFingerprint(s.MailboxFingerprint);
    }
    if (!s.NextAttemptAt.IsZero()) line += "  \u00b7  next=" + localTimeLabel(s.NextAttemptAt);
    lines.push_back(std::move(line));
    // Pushed after the delegate's own line, so the indented error stands directly beneath it.
    if (auto err = TrimSpace(s.LastError); !err.empty()) {
      lines.push_back("  error: " + std::string(err));
    }
  }
  return norvex::Join(lines, "\n");
}

// Takes the fingerprint first, while mailboxServedOwnerListText takes the label first. Both are
// string views, so swapped arguments still compile.
std::string mailboxConfiguredDelegateListText(std::string_view fingerprint,
                                              std::string_view label) {
  return delegateRow(fingerprint, label);
}

std::string mailboxServedOwnerListText(std::string_view label,
                                       const norvex::mailbox::ServedOwner& owner) {
  // The arguments change order here, as delegateRow expects the fingerprint before the label.
  std::string row = delegateRow(owner.OwnerFingerprint, label);
  if (auto kind = TrimSpace(owner.SourceKind); !kind.empty()) {
    row += std::string(kSeparator) + std::string(kind);
  }
  // An owner without an expiry time simply has a shorter row.
  if (!owner.ExpiresAt.IsZero()) {
    row += std::string(kSeparator) + paths::localMinuteText(owner.ExpiresAt);
  }
  return row;
}

std::string formatMailboxLeases(const std::vector<norvex::mailbox::Lease>& leases) {
  // An empty list still gives visible text, unlike formatDelegateFetchState without input.
  if (leases.empty()) return "none";
  std::vector<std::string> lines;
  lines.reserve(leases.size());
  for (const auto& l : leases) {
    // Copied into a string so that a blank state can be replaced by "unknown".
    std::string state(TrimSpace(l.State));
    if (state.empty()) state = "unknown";
    std::string line = shortFingerprint(l.DelegateFingerprint) + std::string(kSeparator) + state;
    if (!TrimSpace(l.OwnerFingerprint).empty()) {
      line += "  \u00b7  owner=" + shortFingerprint(l.OwnerFingerprint);
    }
    // The lease time wins when both are set; the offer time shows only while there is no lease
    // time. With neither, the line ends earlier.
    if (!l.LeaseExpiresAt.IsZero()) {
      line += "  \u00b7  lease=" + paths::localMinuteText(l.LeaseExpiresAt);
    } else if (!l.OfferExpiresAt.IsZero()) {
      line += "  \u00b7  offer=" + paths::localMinuteText(l.OfferExpiresAt);
    }
    lines.push_back(std::move(line));
  }
  return norvex::Join(lines, "\n");
}

// Counts over the whole of each list passed in, so the totals cover just those attempts and not a
// lifetime sum.
std::string formatMailboxHistorySummary(
    const std::vector<norvex::mailbox::DelegateFetchAttempt>& fetches,
    const std::vector<norvex::mailbox::DelegatePublishAttempt>& publishes,
    const std::vector<norvex::mailbox::AutoPruneAttempt>& prunes) {
  int fetchFailures = 0;
  for (const auto& a : fetches) fetchFailures += a.Status == kFailure ? 1 : 0;
  int publishFailures = 0;
  for (const auto& a : publishes) publishFailures += a.Status == kFailure ? 1 : 0;
  // Adds up the rows removed, while the batch count is the list's size: batches of 3 and 4 give
  // "auto-prune batches: 2 pruned=7".
  int64_t pruned = 0;
  for (const auto& a : prunes) pruned += a.PrunedCount;
  return norvex::Join(
      std::vector<std::string>{
          Sprintf("fetch attempts: %d failures=%d", fetches.size(), fetchFailures),
          Sprintf("publish attempts: %d failures=%d", publishes.size(), publishFailures),
          Sprintf("auto-prune batches: %d pruned=%d", prunes.size(), pruned),
      },
      "\n");
}

// Writes three sections in fixed order: fetches, publishes, prunes. Rows keep the order of their
// lists; nothing is sorted here. label must hold a callable once there is a fetch or publish,
// since calling an empty std::function throws.
std::string formatMailboxHistoryText(
    const std::vector<norvex::mailbox::DelegateFetchAttempt>& fetches,
    const std::vector<norvex::mailbox::DelegatePublishAttempt>& publishes,
    const std::vector<norvex::mailbox::AutoPruneAttempt>& prunes, const catalog::Catalog& text,
    const std::function<std::string(const std::string&)>& label) {
  std::vector<std::string> lines;
  // Appends to lines through a reference, so it must be called after the attempt's own row is
  // pushed; otherwise the error would stand above it. A blank error adds nothing.
  const auto errorLine = [&lines](std::string_view error) {
    if (auto err = TrimSpace(error); !err.empty()) lines.push_back("  error: " + std::string(err));
  };
  lines.push_back(text.MailboxFetchHistory + ":");
  // The heading stays even without rows, so an empty history can be told from an absent section.
  if (fetches.empty()) lines.emplace_back("(empty)");
  for (const auto& a : fetches) {
    std::string line =
        Sprintf("%s  \u00b7  %s  \u00b7  %s  \u00b7  fetched=%d deleted=%d failures=%d",
                paths::localMinuteText(a.AttemptedAt), a.Status, label(a.DelegateFingerprint),
                a.FetchedCount, a.DeletedCount, a.ConsecutiveFailures);
    if (!TrimSpace(a.MailboxFingerprint).empty()) {
      line += "  \u00b7  mailbox=" + shortFingerprint(a.MailboxFingerprint);
    }
    // Printed only when a next attempt is scheduled, that is, when the time is not zero.
    if (!a.NextAttemptAt.IsZero())
      line += "  \u00b7  next=" + paths::localMinuteText(a.NextAttemptAt);
    lines.push_back(std::move(line));
    errorLine(a.ErrorText);
  }
  // An empty string in the list becomes a blank line between the sections once joined.
  lines.emplace_back();
  lines.push_back(text.MailboxPublishHistory + ":");
  if (publishes.empty()) lines.emplace_back("(empty)");
  // Publish rows carry no counts and no next time, only the optional mailbox and error.
  for (const auto& a : publishes) {
    std::string line = Sprintf("%s  \u00b7  %s  \u00b7  %s", paths::localMinuteText(a.AttemptedAt),
                               a.Status, label(a.DelegateFingerprint));
    if (!TrimSpace(a.MailboxFingerprint).empty()) {
      line += "  \u00b7  mailbox=" + shortFingerprint(a.MailboxFingerprint);
    }
    lines.push_back(std::move(line));
    errorLine(a.ErrorText);
  }
  lines.emplace_back();
  lines.push_back(text.MailboxAutoPruneHistory + ":");
  if (prunes.empty()) lines.emplace_back("(empty)");
  // A prune row names a backlog class and a reason instead of a delegate, so neither the label
  // callback nor errorLine is used.
  for (const auto& a : prunes) {
    lines.push_back(Sprintf("%s  \u00b7  class=%s  \u00b7  reason=%s  \u00b7  pruned=%d",
                            paths::localMinuteText(a.AttemptedAt), a.BacklogClass, a.Reason,
                            a.PrunedCount));
  }
  return norvex::Join(lines, "\n");
}

}  // namespace dovavarod::viewmodels
