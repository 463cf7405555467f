/*
 * Builds the texts, rows and buttons of the three support sections: transfers, delivery and
 * network. The summary functions turn records and counts into a headline and a body joined by line
 * breaks. The item functions wrap records in rows with a kind, a key and the matching payload, and
 * the row text functions later pick the payload by that kind. Filters are plain positions shared
 * by the name lists, the titles and the selection code, so these must keep the same order. The
 * section table is tied in the same way to the row numbers. Nothing here changes the caller's
 * data.
 */
#include "dovavarod/viewmodels/support_texts.h"

#include <algorithm>

#include "dovavarod/paths/library_texts.h"
#include "dovavarod/paths/status_texts.h"
#include "dovavarod/viewmodels/mailbox_texts.h"
#include "dovavarod/viewmodels/network_texts.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "dovavarod/viewmodels/text_internal.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::viewmodels {

using norvex::Sprintf;
using norvex::TrimSpace;

namespace {

std::string joinLines(const std::vector<std::string>& lines) { return norvex::Join(lines, "\n"); }

int64_t count(size_t n) { return static_cast<int64_t>(n); }

}  // namespace

const std::array<supportSectionInfo, kSupportSectionCount>& supportSections() {
  // A section's place in this table is its row number: supportSectionPosition returns the index,
  // and supportSectionActionLabels picks buttons by row, so moving an entry means changing the row
  // constants too. The table is built on the first call and lives until the program ends, so the
  // returned reference stays valid.
  static const std::array<supportSectionInfo, kSupportSectionCount> table{{
      {"Transfer Support", "Recent file history, recovery, and delivery progress.",
       "Normal file recovery should stay in chat cards or the per-file Progress sheet. Use the "
       "inline recent transfer list here for common recovery first; open full transfer history "
       "only when you need broader archive or bulk context."},
      {"Delivery Support", "Receipts, mailbox state, and outbound recovery.",
       "Use this when normal chat delivery is unclear. Receipts, mailbox queue sync, and outbound "
       "recovery are handled directly here; open deeper mailbox or outbox tools only when you "
       "need delegate, lease, inbox, or message-specific inspection."},
      {"Network & Diagnostics", "Reachability, bootstrap state, and support snapshots.",
       "Network support stays here so normal messaging does not expose discovery, relay, and "
       "runtime support internals all the time. Use the inline peer/bootstrap preview, "
       "reachability refresh, support snapshot, or raw diagnostics first; open deeper network "
       "tools only when you need bootstrap or low-level runtime controls."},
  }};
  return table;
}

int supportSectionPosition(std::string_view fixedTitle, int fallback) {
  const auto& table = supportSections();
  for (size_t i = 0; i < table.size(); ++i) {
    // Both titles are trimmed before the comparison, so " Delivery Support " finds index 1. With
    // no match the caller's fallback comes back unchanged, even if it is not a valid row.
    if (norvex::EqualFold(TrimSpace(table[i].title), TrimSpace(fixedTitle))) {
      return static_cast<int>(i);
    }
  }
  return fallback;
}

int initialSupportSectionRow(std::string_view title) {
  // A blank title and an unknown one both end at row 0, the first section.
  if (TrimSpace(title).empty()) return 0;
  return supportSectionPosition(title, 0);
}

std::string supportSectionDetailsText(std::string_view note, std::string_view details) {
  std::string out(details);
  // The note is trimmed only for this test; when it has content it is added as passed, after one
  // blank line.
  if (!TrimSpace(note).empty()) {
    out += "\n\n";
    out += note;
  }
  return out;
}

std::vector<std::string> supportSectionActionLabels(int row, int deliveryFilter) {
  switch (row) {
    case kSupportTransferRow:
      return {"Transfer History..."};
    case kSupportDeliveryRow:
      // The filter matters only for the delivery row and uses the positions of
      // deliverySupportFilterNames: 1 is receipts, which have no deeper tool, 2 is the mailbox and
      // 3 is the outbox. The default covers "All Delivery" and offers both.
      switch (deliveryFilter) {
        case 1:
          return {};
        case 2:
          return {"Mailbox..."};
        case 3:
          return {"Outbox..."};
        default:
          return {"Mailbox...", "Outbox..."};
      }
    case kSupportNetworkRow:
      return {"Network..."};
    default:
      return {};
  }
}

deepToolsButton deepToolsButtonFor(const std::vector<std::string>& labels) {
  deepToolsButton b;
  b.visible = !labels.empty();
  b.text = "Deep Tools...";
  // One action lends the button its own name, so {"Outbox..."} gives "Outbox...". Two actions, or
  // a single blank one, keep the general text. With no labels the text is still set, but the
  // button is not visible.
  if (labels.size() == 1) {
    std::string only(TrimSpace(labels.front()));
    if (!only.empty()) b.text = only;
  }
  return b;
}

supportSummary transferSupportSummary(const std::vector<norvex::files::Transfer>& transfers) {
  size_t inbound = 0, outbound = 0, pending = 0, active = 0, completed = 0, failed = 0;
  for (const auto& t : transfers) {
    // A direction other than "inbound" counts as outbound, so the two counts add up to the number
    // of transfers.
    if (t.Direction == "inbound") {
      ++inbound;
    } else {
      ++outbound;
    }
    // Statuses are matched exactly. A transfer with some other status adds to none of these four
    // counts, so they can add up to less than the total.
    if (t.Status == "offered") ++pending;
    if (t.Status == "downloading") ++active;
    if (t.Status == "downloaded") ++completed;
    if (t.Status == "download_failed") ++failed;
  }
  const size_t n = transfers.size();
  std::vector<std::string> lines{
      Sprintf("%d inbound%s%d outbound", count(inbound), kDot, count(outbound)),
      Sprintf("%d pending%s%d active%s%d completed%s%d failed", count(pending), kDot, count(active),
              kDot, count(completed), kDot, count(failed))};
  // The closing lines exclude each other, and a list with failures gets neither. Three transfers
  // with one failure give the headline "3 recent transfers" and "1 failed" and a body of just the
  // two count lines.
  if (failed == 0 && n != 0) {
    lines.emplace_back("Most transfers can stay in chat or the per-file Progress sheet.");
  }
  if (n == 0) lines.emplace_back("No recent file history yet.");
  return {Sprintf("%d recent transfers%s%d failed", count(n), kDot, count(failed)),
          joinLines(lines)};
}

supportSummary deliverySupportSummary(size_t receipts, size_t outbound, size_t mailboxItems,
                                      size_t delegates,
                                      const std::optional<norvex::mailbox::State>& mailbox) {
  std::vector<std::string> lines{Sprintf("mailbox queue: %d items", count(mailboxItems)),
                                 Sprintf("configured delegates: %d", count(delegates))};
  // Without a mailbox state these two lines are left out, so that a missing state does not look
  // like zero owners and zero stored items.
  if (mailbox) {
    lines.push_back(Sprintf("served owners: %d", mailbox->ServedOwners));
    lines.push_back(Sprintf("stored mailbox items: %d", mailbox->StoredMessages));
  }
  // Only the three queue counts decide this. Two configured delegates with empty queues still give
  // the quiet line, and so do stored mailbox items.
  if (receipts == 0 && outbound == 0 && mailboxItems == 0) {
    lines.emplace_back("Normal delivery looks quiet right now.");
  }
  return {
      Sprintf("%d queued receipts%s%d outbound messages", count(receipts), kDot, count(outbound)),
      joinLines(lines)};
}

supportSummary networkSupportSummary(int peers, const norvex::connectivity::State* connectivity,
                                     const norvex::dht::Status& status) {
  // Headline and body are built from the same peer count and status, so the two describe the same
  // moment.
  return {paths::networkSupportState(peers, status),
          joinLines(paths::networkSupportLines(peers, connectivity, status))};
}

std::vector<std::string> supportTransferFilterNames() {
  return {"Recent", "Needs Attention", "Incoming", "Outgoing"};
}

std::string supportTransferFilterTitle(int filter) {
  static const std::array<const char*, 4> titles{"Recent Transfers", "Needs Attention",
                                                 "Incoming Transfers", "Outgoing Transfers"};
  // The clamp keeps the index inside the array: -1 gives "Recent Transfers" and 9 gives "Outgoing
  // Transfers".
  return titles[static_cast<size_t>(std::clamp(filter, 0, 3))];
}

namespace {

bool keptBySupportTransferFilter(int filter, const norvex::files::Transfer& t) {
  switch (filter) {
    case 1:
      // Needs attention means offered, still downloading or failed. A finished download is left
      // out.
      return t.Status == "offered" || t.Status == "downloading" || t.Status == "download_failed";
    case 2:
      return t.Direction == "inbound";
    case 3:
      return t.Direction == "outbound";
    // Takes in "Recent" at position 0 and also values outside the list, which hide nothing.
    default:
      return true;
  }
}

}  // namespace

std::vector<norvex::files::Transfer> supportTransfersShown(
    std::vector<norvex::files::Transfer> transfers, int filter) {
  // The vector is passed by value, so sorting it and moving from it leaves the caller's list
  // alone. Newest comes first, and equal times fall back to the higher TransferID, so the order
  // does not depend on how the list arrived.
  std::stable_sort(transfers.begin(), transfers.end(), [](const auto& a, const auto& b) {
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.TransferID > b.TransferID;
  });
  std::vector<norvex::files::Transfer> out;
  for (auto& t : transfers) {
    // The limit counts rows kept, not rows looked at. An old failed transfer therefore still shows
    // under "Needs Attention" behind many newer finished ones.
    if (out.size() >= static_cast<size_t>(kSupportTransferRows)) break;
    if (keptBySupportTransferFilter(filter, t)) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> deliverySupportFilterNames() {
  return {"All Delivery", "Receipts", "Mailbox", "Outbox"};
}

std::string deliverySupportFilterTitle(int filter) {
  static const std::array<const char*, 4> titles{"Recent Delivery Items", "Queued Receipts",
                                                 "Mailbox Queue", "Outbox"};
  return titles[static_cast<size_t>(std::clamp(filter, 0, 3))];
}

deliverySupportItem deliverySupportReceiptItem(const norvex::receipts::QueuedEnvelope& r) {
  deliverySupportItem item;
  item.Kind = "receipt";
  // The kind in front keeps keys apart when one message has several rows: "receipt|m1" and
  // "mailbox|m1" are different items.
  item.Key = "receipt|" + std::string(TrimSpace(r.MessageID));
  item.Conversation = std::string(TrimSpace(r.RecipientFingerprint));
  item.Receipt = r;
  // A planned attempt decides the position when there is one, so a receipt due later sorts above
  // one that was only tried earlier. Mailbox and outbox items go by their last attempt instead.
  item.SortAt = r.NextAttemptAt.IsZero() ? r.LastAttemptAt : r.NextAttemptAt;
  return item;
}

deliverySupportItem deliverySupportMailboxItem(const norvex::mailbox::QueueItem& m) {
  deliverySupportItem item;
  item.Kind = "mailbox";
  item.Key = "mailbox|" + std::string(TrimSpace(m.MessageID));
  item.Conversation = std::string(TrimSpace(m.RecipientFingerprint));
  item.Mailbox = m;
  // An item that has not been tried yet sorts by the time it was queued.
  item.SortAt = m.LastAttemptAt.IsZero() ? m.QueuedAt : m.LastAttemptAt;
  return item;
}

deliverySupportItem deliverySupportOutboxItem(const norvex::messages::StoredMessage& m) {
  deliverySupportItem item;
  item.Kind = "outbox";
  item.Key = "outbox|" + std::string(TrimSpace(m.MessageID));
  item.Conversation = std::string(TrimSpace(m.RecipientFingerprint));
  item.Outbox = m;
  // Before the first attempt the creation time stands in.
  item.SortAt = m.LastAttemptAt.IsZero() ? m.CreatedAt : m.LastAttemptAt;
  return item;
}

std::vector<deliverySupportItem> deliverySupportItems(
    const std::vector<norvex::receipts::QueuedEnvelope>& receipts,
    const std::vector<norvex::mailbox::QueueItem>& mailbox,
    const std::vector<norvex::messages::StoredMessage>& outbox, int filter) {
  std::vector<deliverySupportItem> all;
  all.reserve(receipts.size() + mailbox.size() + outbox.size());
  for (const auto& r : receipts) all.push_back(deliverySupportReceiptItem(r));
  for (const auto& m : mailbox) all.push_back(deliverySupportMailboxItem(m));
  for (const auto& m : outbox) all.push_back(deliverySupportOutboxItem(m));
  // Items with equal times keep the order in which they were added: receipts, then mailbox, then
  // outbox.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.SortAt > b.SortAt; });
  // The positions match deliverySupportFilterNames, and the strings must equal the Kind values set
  // by the three item builders. The empty string at 0 lets all kinds through.
  static const std::array<const char*, 4> kinds{"", "receipt", "mailbox", "outbox"};
  const std::string_view wanted = kinds[static_cast<size_t>(std::clamp(filter, 0, 3))];
  std::vector<deliverySupportItem> out;
  for (auto& item : all) {
    // As in supportTransfersShown, the limit applies after the filter, so newer items of other
    // kinds take no place from the wanted ones.
    if (out.size() >= static_cast<size_t>(kDeliverySupportRows)) break;
    if (wanted.empty() || item.Kind == wanted) out.push_back(std::move(item));
  }
  return out;
}

std::string deliverySupportRowText(const deliverySupportItem& item, std::string_view label) {
  // Kind tells which payload the builder filled; the others hold default values and must not be
  // read. The last line takes whatever is neither a receipt nor mailbox, so a new kind needs its
  // own branch before it.
  if (item.Kind == "receipt") {
    return Sprintf("Receipt%s%s%s%s%s%s", kDot, item.Receipt.Kind, kDot, item.Receipt.TargetType,
                   kDot, label);
  }
  if (item.Kind == "mailbox")
    return std::string("Mailbox") + kDot + mailboxQueueText(label, item.Mailbox);
  return std::string("Outbox") + kDot + outboxListText(item.Outbox, label);
}

std::string formatReceiptDetails(std::string_view label, const catalog::Catalog& text,
                                 const norvex::receipts::QueuedEnvelope& r) {
  std::vector<std::string> lines{text.ReceiptDetails + ":",
                                 "kind: " + r.Kind,
                                 "target: " + r.TargetType,
                                 text.TransferPartner + ": " + std::string(label),
                                 "message: " + shortFingerprint(r.MessageID),
                                 Sprintf("attempts: %d", r.AttemptCount)};
  // Trims the value, skips it when nothing is left, and otherwise adds the name with the shortened
  // id. It writes into lines through a reference, so the order of the calls below is the order on
  // screen.
  const auto addShort = [&lines](const char* name, std::string_view value) {
    if (auto v = TrimSpace(value); !v.empty()) lines.push_back(name + shortFingerprint(v));
  };
  addShort("target id: ", r.TargetMessageID);
  addShort("channel: ", r.ChannelID);
  addShort("channel message: ", r.ChannelMessageID);
  if (!r.LastAttemptAt.IsZero()) {
    lines.push_back("last attempt: " + paths::localMinuteText(r.LastAttemptAt));
  }
  if (!r.NextAttemptAt.IsZero()) {
    lines.push_back("next attempt: " + paths::localMinuteText(r.NextAttemptAt));
  }
  if (auto e = TrimSpace(r.LastError); !e.empty()) lines.push_back("error: " + std::string(e));
  return joinLines(lines);
}

std::vector<networkSupportItem> networkSupportItems(
    const std::vector<norvex::discovery::Peer>& peers, const norvex::dht::Status& status) {
  std::vector<networkSupportItem> out;
  for (const auto& p : peers) {
    networkSupportItem item;
    item.Kind = "peer";
    item.Key = "peer|" + std::string(TrimSpace(p.Fingerprint));
    item.Peer = p;
    out.push_back(std::move(item));
  }
  for (const auto& b : status.BootstrapPeers) {
    const std::string address(TrimSpace(b));
    // Blank addresses are dropped. Peers above are kept without such a check, so the list can be
    // longer than the number of bootstrap addresses but not shorter than the number of peers.
    if (address.empty()) continue;
    networkSupportItem item;
    item.Kind = "bootstrap";
    item.Key = "bootstrap|" + address;
    item.Bootstrap = address;
    out.push_back(std::move(item));
  }
  return out;
}

std::string networkSupportRowText(const networkSupportItem& item) {
  if (item.Kind == "peer") return std::string("Peer") + kDot + discoveryPeerListText(item.Peer);
  return std::string("Bootstrap") + kDot + item.Bootstrap;
}

std::string networkSupportBootstrapDetails(std::string_view address) {
  return joinLines({"Bootstrap peer:", "address: " + std::string(address),
                    "Used as a configured DHT bootstrap route for discovery and republish "
                    "recovery."});
}

const supportSnapshotMode& supportSnapshotModeFor(int mode) {
  static const std::array<supportSnapshotMode, 2> modes{{
      {"Support Snapshot", "Copy Snapshot", "Support snapshot unavailable right now."},
      {"Raw Diagnostics", "Copy Diagnostics", "Raw diagnostics unavailable right now."},
  }};
  // Only mode 1 selects the raw texts; other values fall back to the snapshot, which keeps the
  // index at 0 or 1. supportSnapshotText makes the same choice.
  return modes[mode == 1 ? 1 : 0];
}

std::string supportSnapshotText(const std::string& json, int mode) {
  // Raw diagnostics are returned whole, whatever their length.
  if (mode == 1) return json;
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = json.find('\n', start);
    // The piece after the last line break is added too, even when it is empty. "a\nb" gives "a"
    // and "b", while "a\n" gives "a" and an empty line, which counts toward the limit.
    if (nl == std::string::npos) {
      lines.push_back(json.substr(start));
      break;
    }
    lines.push_back(json.substr(start, nl - start));
    start = nl + 1;
  }
  // Text of exactly kSupportSnapshotLines lines is returned unchanged. One line more and it is cut
  // to the limit, then gets two closing lines, so the result has kSupportSnapshotLines + 2 lines
  // and no longer parses as JSON.
  if (lines.size() <= static_cast<size_t>(kSupportSnapshotLines)) return json;
  lines.resize(kSupportSnapshotLines);
  lines.emplace_back("...");
  lines.emplace_back("(full support snapshot truncated here)");
  return joinLines(lines);
}

}  // namespace dovavarod::viewmodels
