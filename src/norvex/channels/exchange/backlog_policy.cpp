/*
 * Judges backlog rows by the figures handed in and returns lists of indexes; reading and writing
 * the table is left to the caller. A first pass takes out the rows held for stored bytes, failures
 * or age, the first matching test deciding, and the rest are then all paused or share the pending
 * limits. Both functions fill their budgets greedily in input order, so the caller's sorting
 * decides which rows win.
 */
#include "norvex/channels/exchange/backlog_policy.h"

#include <utility>

namespace norvex::exchange {

Result<std::vector<MailboxHoldClass>> PlanMailboxHoldReasons(
    std::span<const MailboxBacklogEntry> rows, const MailboxBacklogLimits& limits, Time now,
    const MailboxHoldWords& words) {
  std::vector<MailboxHoldClass> out;
  if (limits.Off()) return out;
  // At 0 the test below would hold even rows that never failed.
  const int64_t failureLimit = limits.FailureLimit < 1 ? 1 : limits.FailureLimit;
  std::vector<size_t> storage, failure, archived, stale, eligible, accepted, overCount, overQuota;
  int64_t stored = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const MailboxBacklogEntry& b = rows[i];
    if (b.HoldReason == kHoldDiscarded || b.HoldReason == kHoldPurged ||
        b.HoldReason == kHoldPruned) {
      continue;
    }
    // A row that would pass the stored bytes is skipped by the sum, so a later, smaller row can
    // still fit; the oldest row always counts.
    if (stored > 0 && stored + b.Bytes > limits.MaxStoredBytes) {
      storage.push_back(i);
      continue;
    }
    // Added before the failure and age tests, as a row held by those still takes up stored bytes.
    stored += b.Bytes;
    if (b.Failures >= failureLimit) {
      failure.push_back(i);
      continue;
    }
    if (!b.Anchor.empty()) {
      auto at = ParseRFC3339(b.Anchor);
      if (!at) return Fail(at.error());
      const Duration age = now.Sub(*at);
      // Tested before the stale limit, which with its shorter age would claim these rows too.
      if (age >= limits.ArchiveAge) {
        archived.push_back(i);
        continue;
      }
      if (age >= limits.MaxPendingAge) {
        stale.push_back(i);
        continue;
      }
    }
    eligible.push_back(i);
  }

  if (limits.Paused) {
    out = {{words.Paused, std::move(eligible)},
           {words.ArchivedLimit, std::move(archived)},
           {words.StaleLimit, std::move(stale)},
           {words.StorageLimit, std::move(storage)},
           {words.FailureLimit, std::move(failure)}};
    return out;
  }
  // With 8 MiB pending and rows of 5, 5 and 2, the first is taken, the second would make 10 and
  // the third brings 7.
  int64_t count = 0, bytes = 0;
  for (size_t i : eligible) {
    // The count is tested first, so a row over both limits carries BacklogLimit.
    if (count >= limits.MaxPending) {
      overCount.push_back(i);
    } else if (bytes > 0 && bytes + rows[i].Bytes > limits.MaxPendingBytes) {
      overQuota.push_back(i);
    } else {
      accepted.push_back(i);
      ++count;
      bytes += rows[i].Bytes;
    }
  }
  out = {{"", std::move(accepted)},
         {words.BacklogLimit, std::move(overCount)},
         {words.QuotaLimit, std::move(overQuota)},
         {words.StorageLimit, std::move(storage)},
         {words.ArchivedLimit, std::move(archived)},
         {words.StaleLimit, std::move(stale)},
         {words.FailureLimit, std::move(failure)}};
  return out;
}

std::vector<size_t> PlanRetentionPrunes(std::span<const int64_t> bytes, int64_t budget) {
  std::vector<size_t> marked;
  int64_t kept = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Sizes 6, 6, 3 with a budget of 10: 6 is kept, 12 is too much, 9 fits.
    if (kept > 0 && kept + bytes[i] > budget) {
      marked.push_back(i);
    } else {
      kept += bytes[i];
    }
  }
  return marked;
}

}  // namespace norvex::exchange
