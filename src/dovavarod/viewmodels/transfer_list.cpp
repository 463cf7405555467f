/*
 * Decides which transfers a list shows, in what order and with what row text. Filter input is
 * first reduced to a known set of words, with anything unrecognised becoming "all", and a transfer
 * must then pass the direction, state and text checks together. Sorting compares by the chosen key
 * and then falls through to latest activity and id, so the result is predictable on ties. Nothing
 * is kept between calls: the functions work on their arguments and return copies.
 */
#include "dovavarod/viewmodels/transfer_list.h"

#include <algorithm>
#include <array>

#include "dovavarod/settings/settings.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "dovavarod/viewmodels/transfer_cards.h"
#include "norvex/base/text.h"

namespace dovavarod::viewmodels {
namespace {

using norvex::ToLower;
using norvex::TrimSpace;
using norvex::files::Transfer;

// The groups don't overlap, and an unknown state such as "all" accepts everything. A status
// outside the four groups, for example an empty one, therefore shows up only when no group is
// chosen. The status is compared exactly, without trimming.
bool inGroup(std::string_view state, std::string_view status) {
  if (state == "pending") return status == "offered" || status == "received_offer";
  if (state == "active") return status == "downloading";
  if (state == "completed") return status == "transport_delivered" || status == "downloaded";
  if (state == "failed") return status == "transport_failed" || status == "download_failed";
  return true;
}

// A transfer that was never updated counts from its creation, so it doesn't sink to the end of a
// newest-first list.
norvex::Time activityTime(const Transfer& t) {
  return t.UpdatedAt.IsZero() ? t.CreatedAt : t.UpdatedAt;
}

// When the size is unknown, the bytes moved so far stand in: size 0 with 600 bytes transferred
// sorts as 600.
int64_t sortSize(const Transfer& t) { return t.FileSize > 0 ? t.FileSize : t.BytesTransferred; }

std::string lowerTrimmed(std::string_view s) { return ToLower(TrimSpace(s)); }

}  // namespace

// Returns a copy of the first match. The flag is what tells a miss from a transfer with empty
// fields.
std::pair<Transfer, bool> findTransferByID(const std::vector<Transfer>& transfers,
                                           std::string_view id) {
  const std::string_view want = TrimSpace(id);
  for (const auto& t : transfers) {
    if (TrimSpace(t.TransferID) == want) return {t, true};
  }
  return {Transfer{}, false};
}

// Words are trimmed but matched with their case, so " pending " is kept while "Failed" becomes
// "all". The query keeps its case here and is lowered when it is matched.
transferListFilter normalizeTransferListFilter(std::string_view query, std::string_view direction,
                                               std::string_view state) {
  transferListFilter f{std::string(TrimSpace(query)), "all", "all"};
  const std::string_view d = TrimSpace(direction);
  if (d == "inbound" || d == "outbound") f.Direction = std::string(d);
  const std::string_view s = TrimSpace(state);
  if (s == "pending" || s == "active" || s == "completed" || s == "failed")
    f.State = std::string(s);
  return f;
}

// Expects a normalised direction: the argument is not trimmed, and any other word lets every
// transfer through. The transfer's own direction is trimmed.
bool transferMatchesDirectionFilter(std::string_view direction, const Transfer& t) {
  if (direction == "inbound" || direction == "outbound") return TrimSpace(t.Direction) == direction;
  return true;
}

bool transferMatchesStateFilter(std::string_view state, const Transfer& t) {
  return inGroup(TrimSpace(state), t.Status);
}

bool transferMatchesQueryFilter(std::string_view label, std::string_view query, const Transfer& t) {
  const std::string needle = lowerTrimmed(query);
  if (needle.empty()) return true;
  // Both the raw status and its display label are searched, so either wording finds the row. The
  // texts are tested one at a time, so a query can't match across the end of one and the start of
  // the next.
  const std::array<std::string, 10> haystack = {
      conversationTransferHeading(t),
      std::string(label),
      t.TransferID,
      t.Status,
      displayTransferStatus(t.Status),
      t.LocalPath,
      t.LastError,
      t.RecipientStatus,
      t.MailboxState,
      t.PayloadMailboxState,
  };
  return std::ranges::any_of(haystack, [&](const std::string& text) {
    return lowerTrimmed(text).find(needle) != std::string::npos;
  });
}

bool transferMatchesFilter(std::string_view label, std::string_view query,
                           std::string_view direction, std::string_view state, const Transfer& t) {
  const transferListFilter f = normalizeTransferListFilter(query, direction, state);
  return transferMatchesDirectionFilter(f.Direction, t) && transferMatchesStateFilter(f.State, t) &&
         transferMatchesQueryFilter(label, f.Query, t);
}

std::vector<Transfer> filterTransferList(const std::vector<Transfer>& transfers,
                                         const transferLabelFunc& label, std::string_view query,
                                         std::string_view direction, std::string_view state) {
  const transferListFilter f = normalizeTransferListFilter(query, direction, state);
  std::vector<Transfer> out;
  for (const auto& t : transfers) {
    // An empty std::function throws when called, hence the test before label(t). Normalising the
    // filter again inside the callee changes nothing, because normalised values map to themselves.
    if (transferMatchesFilter(label ? label(t) : std::string(), f.Query, f.Direction, f.State, t)) {
      out.push_back(t);
    }
  }
  return out;
}

// Lower ranks come first: running, waiting, failed, finished, then unknown. Keep these groups in
// step with inGroup, which divides the same statuses.
int transferStatusSortRank(std::string_view status) {
  const std::string_view s = TrimSpace(status);
  if (s == "downloading") return 0;
  if (s == "offered" || s == "received_offer") return 1;
  if (s == "download_failed" || s == "transport_failed") return 2;
  if (s == "downloaded" || s == "transport_delivered") return 3;
  return 4;
}

// Takes the list by value, so the caller's order is untouched. A mode without a branch of its own,
// such as "newest", goes straight to the activity time.
std::vector<Transfer> sortTransferList(std::vector<Transfer> transfers, std::string_view mode) {
  const std::string m = settings::normalizeTransferListSortMode(mode);
  std::ranges::stable_sort(transfers, [&m](const Transfer& a, const Transfer& b) {
    if (m == "name") {
      const std::string ka = lowerTrimmed(conversationTransferHeading(a));
      const std::string kb = lowerTrimmed(conversationTransferHeading(b));
      if (ka != kb) return ka < kb;
    } else if (m == "state") {
      const int ra = transferStatusSortRank(a.Status);
      const int rb = transferStatusSortRank(b.Status);
      if (ra != rb) return ra < rb;
    } else if (m == "largest") {
      if (sortSize(a) != sortSize(b)) return sortSize(a) > sortSize(b);
    }
    if (activityTime(a) != activityTime(b)) return activityTime(a) > activityTime(b);
    // The last tie-break is the id in descending order: of two equal transfers "b" and "c", "c"
    // comes first. Equal ids keep their input order.
    return TrimSpace(a.TransferID) > TrimSpace(b.TransferID);
  });
  return transfers;
}

// The two modes exclude each other: a failed download is picked by retry alone. Without retry, any
// inbound status short of downloaded or failed qualifies, including an empty one.
bool transferRecoverableByDownload(bool retry, const Transfer& t) {
  if (TrimSpace(t.Direction) != "inbound") return false;
  if (retry) return t.Status == "download_failed";
  return t.Status != "downloaded" && t.Status != "download_failed";
}

std::vector<Transfer> recoverableTransfers(const std::vector<Transfer>& transfers, bool retry) {
  std::vector<Transfer> out;
  for (const auto& t : transfers) {
    if (transferRecoverableByDownload(retry, t)) out.push_back(t);
  }
  return out;
}

std::string compactTransferListStatus(const Transfer& t, const transferPathProbe& onDisk) {
  std::string out = displayTransferStatus(t.Status);
  if (const std::string p = fileTransferProgressLabel(t.BytesTransferred, t.FileSize); !p.empty()) {
    out += std::string(kSeparator) + p;
  }
  // The probe may be empty, and it is asked last, so transfers that are not downloaded don't cost
  // a lookup.
  if (t.Status == "downloaded" && onDisk && onDisk(t)) out += std::string(kSeparator) + "local";
  return out;
}

// The separator before the label is always written, so an empty label leaves the row ending in it.
std::string fileListText(std::string_view label, const Transfer& t,
                         const transferPathProbe& onDisk) {
  return conversationTransferHeading(t) + std::string(kSeparator) +
         compactTransferListStatus(t, onDisk) + std::string(kSeparator) + std::string(label);
}

}  // namespace dovavarod::viewmodels
