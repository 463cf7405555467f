#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "norvex/channels/exchange/backlog_policy.h"
#include "norvex/channels/service.h"

// The bound on the channel deliveries nobody acknowledges: each mailbox pass first gives every
// undelivered, undeposited row of the delivery ledger a hold reason from the configured limits,
// or frees it, and the user can force, discard, purge and prune rows in the mailbox fallback.
// A held row is taken by neither retry list. Nothing is kept in memory.
namespace norvex::exchange {

// Sets or clears the hold reason of every backlog row without a user hold. A row whose hold
// reason or last mailbox attempt changed after it was read is left for the next pass. A limit
// of 0 or less among the first five does nothing.
Result<void> ReconcileMailboxBacklog(const channels::Service& s, const Context& ctx, int maxPending,
                                     int64_t maxPendingBytes, int64_t maxStoredBytes,
                                     Duration maxPendingAge, Duration archiveAge, bool paused,
                                     int failureLimit);

// The user operations on a row in the mailbox fallback; the zero time is now.
// Puts the row back into the fallback at once, with a fresh failure count.
Result<void> ForceMailboxRetryNow(const channels::Service& s, const Context& ctx,
                                  std::string_view id, Time at);
Result<void> DiscardMailboxRetry(const channels::Service& s, const Context& ctx,
                                 std::string_view id, Time at);
// Only an archived or discarded row.
Result<void> PurgeMailboxRetry(const channels::Service& s, const Context& ctx, std::string_view id,
                               Time at);
// Only a purged row; its payload becomes an empty message.
Result<void> PruneMailboxRetry(const channels::Service& s, const Context& ctx, std::string_view id,
                               Time at);

// Prunes purged rows whose last attempt (or creation) is at or before cutoff, oldest first.
AutoPruneResult AutoPruneMailboxBacklog(const channels::Service& s, const Context& ctx,
                                        Time cutoff);
// Keeps the newest purged rows whose payloads fit into budget bytes and prunes the rest; a
// budget of 0 or less prunes nothing.
AutoPruneResult AutoPruneMailboxRetention(const channels::Service& s, const Context& ctx,
                                          int64_t budget);

// One row as the reconciliation read it; it is written only while it still holds these.
struct mailboxBacklogRead {
  std::string ID;
  std::string HoldReason;
  std::optional<std::string> LastAttemptAt;
};

// Writes reason to each row in turn while the row still holds what it was read with; the first
// failure ends it (ErrDeliveryNotFound when a row is gone).
Result<void> setMailboxHoldReason(const channels::Service& s, const Context& ctx,
                                  const std::vector<const mailboxBacklogRead*>& rows,
                                  std::string_view reason);

}  // namespace norvex::exchange
