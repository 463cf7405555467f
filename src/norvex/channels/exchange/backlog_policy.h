#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"

// The rules that bound a mailbox backlog, apart from the table they are applied to: from each
// row's failures, bytes, age anchor and present hold reason, which hold reason each row is to
// carry. The channel deliveries and the file offers and payloads read their own rows and write
// their own hold column; the judgement is this one.
namespace norvex::exchange {

// Hold reasons the reconciliation sets and clears.
inline constexpr std::string_view kHoldStorageLimit = "storage_limit";
inline constexpr std::string_view kHoldFailureLimit = "failure_limit";
inline constexpr std::string_view kHoldArchivedLimit = "archived_limit";
inline constexpr std::string_view kHoldStaleLimit = "stale_limit";
inline constexpr std::string_view kHoldPaused = "paused";
inline constexpr std::string_view kHoldBacklogLimit = "backlog_limit";
inline constexpr std::string_view kHoldQuotaLimit = "quota_limit";
// Holds of the user, which the reconciliation leaves alone.
inline constexpr std::string_view kHoldDiscarded = "discarded";
inline constexpr std::string_view kHoldPurged = "purged";
inline constexpr std::string_view kHoldPruned = "pruned";

// The limits a reconciliation is run with. A limit of 0 or less among the first five turns the
// reconciliation off; a failure limit below 1 is 1.
struct MailboxBacklogLimits {
  int MaxPending = 0;
  int64_t MaxPendingBytes = 0;
  int64_t MaxStoredBytes = 0;
  Duration MaxPendingAge{0};
  Duration ArchiveAge{0};
  bool Paused = false;
  int FailureLimit = 0;

  bool Off() const {
    return MaxPending <= 0 || MaxPendingBytes <= 0 || MaxStoredBytes <= 0 ||
           MaxPendingAge <= Duration(0) || ArchiveAge <= Duration(0);
  }
};

// The words written for each automatic class; every backlog writes the same ones unless it
// says otherwise.
struct MailboxHoldWords {
  std::string_view StorageLimit = kHoldStorageLimit;
  std::string_view FailureLimit = kHoldFailureLimit;
  std::string_view ArchivedLimit = kHoldArchivedLimit;
  std::string_view StaleLimit = kHoldStaleLimit;
  std::string_view Paused = kHoldPaused;
  std::string_view BacklogLimit = kHoldBacklogLimit;
  std::string_view QuotaLimit = kHoldQuotaLimit;
};

// One backlog row as read, in the backlog's order. Anchor is the age anchor as stored (RFC
// 3339 text; empty skips the age tests).
struct MailboxBacklogEntry {
  int64_t Failures = 0;
  int64_t Bytes = 0;
  std::string_view Anchor;
  std::string_view HoldReason;
};

// One reason and the rows (indexes into the entries) that are to carry it.
struct MailboxHoldClass {
  std::string_view Reason;
  std::vector<size_t> Rows;
};

// What an automatic prune did: the rows it pruned, also those before a failure that ended it.
struct AutoPruneResult {
  int64_t Pruned = 0;
  Result<void> Status;
};

// The classes to write, in the order they are to be written (the accepted rows, with the empty
// reason, first unless paused). Rows with a user hold appear in none. Nothing when the limits
// turn the reconciliation off; an anchor that does not parse fails with the parser's error.
Result<std::vector<MailboxHoldClass>> PlanMailboxHoldReasons(
    std::span<const MailboxBacklogEntry> rows, const MailboxBacklogLimits& limits, Time now,
    const MailboxHoldWords& words = {});

// The purged rows a retention prune drops, as indexes into bytes (each row's bytes, newest row
// first): a row is kept while the kept bytes stay within budget, the newest always, and a row
// that does not fit leaves room for a later, smaller one.
std::vector<size_t> PlanRetentionPrunes(std::span<const int64_t> bytes, int64_t budget);

}  // namespace norvex::exchange
