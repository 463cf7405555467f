#pragma once

// The Support Center's fixed parts and texts: the section table and the deep tools each
// section offers, the three section summaries, the recent-transfer list, the merged delivery
// list with the receipt details, the peer and bootstrap list and the support snapshot's cut.
// Pure functions, any thread; times are local, to the minute.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovavarod/catalog/catalog.h"
#include "norvex/app/messaging.h"  // the queued receipts it hands out
#include "norvex/connectivity/mailbox/queue_item.h"
#include "norvex/connectivity/mailbox/state.h"
#include "norvex/connectivity/state.h"
#include "norvex/discovery/dht/status.h"
#include "norvex/discovery/peer.h"
#include "norvex/files/transfer.h"
#include "norvex/messages/messages.h"

namespace dovavarod::viewmodels {

// The section rows, in table order.
enum supportSectionRow : int {
  kSupportTransferRow = 0,
  kSupportDeliveryRow = 1,
  kSupportNetworkRow = 2,
  kSupportSectionCount = 3,
};

struct supportSectionInfo {
  const char* title;
  const char* state;
  const char* details;
};
const std::array<supportSectionInfo, kSupportSectionCount>& supportSections();
// The row the dialog opens on: the first whose trimmed title equals the trimmed title without
// regard to case; row 0 for a blank title or one that names no section.
int initialSupportSectionRow(std::string_view title);
// The row of the section with that fixed title; fallback when there is none.
int supportSectionPosition(std::string_view fixedTitle, int fallback);
// details, then an empty line and the note when the note is not blank.
std::string supportSectionDetailsText(std::string_view note, std::string_view details);

// The deep tools a row offers, by label, in table order; the Delivery Support row follows the
// delivery filter. Labels: "Transfer History...", "Mailbox...", "Outbox...", "Network...".
std::vector<std::string> supportSectionActionLabels(int row, int deliveryFilter);
// The Deep Tools button: shown exactly when there is a tool; the one tool's label, else
// "Deep Tools...".
struct deepToolsButton {
  bool visible = false;
  std::string text;
};
deepToolsButton deepToolsButtonFor(const std::vector<std::string>& labels);

// A loaded summary: the header's state line and the note under the section's details.
struct supportSummary {
  std::string state;
  std::string details;
};
supportSummary transferSupportSummary(const std::vector<norvex::files::Transfer>& transfers);
// mailbox is the mailbox service's state, none when it does not run.
supportSummary deliverySupportSummary(size_t receipts, size_t outbound, size_t mailboxItems,
                                      size_t delegates,
                                      const std::optional<norvex::mailbox::State>& mailbox);
supportSummary networkSupportSummary(int peers, const norvex::connectivity::State* connectivity,
                                     const norvex::dht::Status& status);

// Transfer Support: the picker entries and list titles of the four filters.
inline constexpr int kSupportTransferFetch = 64;
inline constexpr int kSupportTransferRows = 16;
std::vector<std::string> supportTransferFilterNames();
std::string supportTransferFilterTitle(int filter);
// Later update first, then greater id; those of the filter; the first 16.
std::vector<norvex::files::Transfer> supportTransfersShown(
    std::vector<norvex::files::Transfer> transfers, int filter);

// Delivery Support.
inline constexpr int kDeliverySupportFetch = 24;
inline constexpr int kDeliverySupportRows = 24;
struct deliverySupportItem {
  std::string Kind;  // "receipt", "mailbox" or "outbox"
  std::string Key;
  std::string Conversation;
  norvex::receipts::QueuedEnvelope Receipt;
  norvex::mailbox::QueueItem Mailbox;
  norvex::messages::StoredMessage Outbox;
  norvex::Time SortAt;
};
std::vector<std::string> deliverySupportFilterNames();
std::string deliverySupportFilterTitle(int filter);
deliverySupportItem deliverySupportReceiptItem(const norvex::receipts::QueuedEnvelope& r);
deliverySupportItem deliverySupportMailboxItem(const norvex::mailbox::QueueItem& m);
deliverySupportItem deliverySupportOutboxItem(const norvex::messages::StoredMessage& m);
// One item per record (receipts, mailbox entries, messages), later SortAt first (stable), those
// of the filter, the first 24.
std::vector<deliverySupportItem> deliverySupportItems(
    const std::vector<norvex::receipts::QueuedEnvelope>& receipts,
    const std::vector<norvex::mailbox::QueueItem>& mailbox,
    const std::vector<norvex::messages::StoredMessage>& outbox, int filter);
// The row text; label is the recipient's contact label.
std::string deliverySupportRowText(const deliverySupportItem& item, std::string_view label);
std::string formatReceiptDetails(std::string_view label, const catalog::Catalog& text,
                                 const norvex::receipts::QueuedEnvelope& receipt);

// Network & Diagnostics.
struct networkSupportItem {
  std::string Kind;  // "peer" or "bootstrap"
  std::string Key;
  norvex::discovery::Peer Peer;
  std::string Bootstrap;
};
// The peers in order, then the non-blank bootstrap entries trimmed.
std::vector<networkSupportItem> networkSupportItems(
    const std::vector<norvex::discovery::Peer>& peers, const norvex::dht::Status& status);
std::string networkSupportRowText(const networkSupportItem& item);
std::string networkSupportBootstrapDetails(std::string_view address);
// Snapshot modes: 0 "Support Snapshot" (cut at 80 lines), 1 "Raw Diagnostics" (whole).
inline constexpr int kSupportSnapshotLines = 80;
struct supportSnapshotMode {
  const char* name;
  const char* copy;
  const char* failure;
};
const supportSnapshotMode& supportSnapshotModeFor(int mode);
std::string supportSnapshotText(const std::string& json, int mode);

}  // namespace dovavarod::viewmodels
