/*
 * Manages the channel deliveries that still wait for a mailbox deposit: which of them are held
 * back from retrying, and what becomes of their payloads. ReconcileMailboxBacklog reads the rows,
 * lets PlanMailboxHoldReasons sort them into classes and writes the new reasons. The user
 * operations load their row through fallbackRow, check its hold reason where the step demands one
 * and run a single update. Payloads go in two stages: a purge marks the row and keeps the payload,
 * and a prune, by hand or through the two automatic passes, overwrites it.
 */
#include "norvex/channels/exchange/backlog.h"

#include <algorithm>
#include <utility>

#include "norvex/base/bytes.h"
#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/channels/exchange/delivery.h"
#include "norvex/protocol/channel_transport_message.h"
#include "norvex/storage/sqlite/rows.h"
#include "norvex/storage/sqlite/store.h"
#include "norvex/storage/sqlite/tx.h"

namespace norvex::exchange {

namespace {

// Times are compared and ordered as instants: RFC 3339 text with its trailing fraction zeros
// dropped does not sort in time order (".1Z" after ".12Z").
constexpr std::string_view kBacklog =
    "state IN ('pending', 'failed', 'delivering') AND COALESCE(mailbox_state, '') <> 'deposited'";

// The columns are in the order the scan in ReconcileMailboxBacklog expects. The last attempt stays
// NULL here rather than becoming empty text, because the later guarded update compares against the
// value as read. Text and id after the instant make the order fixed when times are equal.
const std::string kSelectBacklog =
    std::string(
        "SELECT delivery_id, COALESCE(mailbox_attempt_count, 0), "
        "LENGTH(COALESCE(payload_json, '')), mailbox_last_attempt_at, created_at, "
        "COALESCE(mailbox_hold_reason, '') FROM channel_delivery WHERE ")
        .append(kBacklog)
        .append(" ORDER BY julianday(created_at), created_at, delivery_id");
// The age runs from the last attempt, or from creation when there was none, and a row exactly at
// the cutoff is included. PurgeMailboxRetry stamps the last attempt, so for its rows the age
// counts from the purge. A time SQLite cannot parse yields NULL, which fails the comparison and
// leaves the row out.
const std::string kSelectPrunable =
    std::string("SELECT delivery_id FROM channel_delivery WHERE ")
        .append(kBacklog)
        .append(
            " AND mailbox_hold_reason = 'purged' AND "
            "julianday(COALESCE(mailbox_last_attempt_at, created_at)) <= julianday(?) "
            "ORDER BY julianday(COALESCE(mailbox_last_attempt_at, created_at)), delivery_id");
// Newest first, the order in which PlanRetentionPrunes then receives the sizes. Turning it round
// would change which rows the budget covers.
const std::string kSelectRetained =
    std::string(
        "SELECT delivery_id, LENGTH(COALESCE(payload_json, '')) FROM channel_delivery WHERE ")
        .append(kBacklog)
        .append(
            " AND mailbox_hold_reason = 'purged' "
            "ORDER BY julianday(COALESCE(mailbox_last_attempt_at, created_at)) DESC, "
            "delivery_id DESC");

// Written only while the row holds what the reconciliation read.
constexpr std::string_view kSetHoldIfUnchanged =
    "UPDATE channel_delivery SET mailbox_hold_reason = ? WHERE delivery_id = ? AND "
    "COALESCE(mailbox_hold_reason, '') = ? AND mailbox_last_attempt_at IS ?";
// Tells a row that is gone from one that merely changed, as the guarded update affects no row in
// either case.
constexpr std::string_view kExists = "SELECT 1 FROM channel_delivery WHERE delivery_id = ?";

// Lifts the hold, makes the row due at once and resets the attempt count, so earlier failures no
// longer count against it.
constexpr std::string_view kForce =
    "UPDATE channel_delivery SET mailbox_last_attempt_at = ?, mailbox_next_attempt_at = ?, "
    "mailbox_hold_reason = '', mailbox_attempt_count = 0 WHERE delivery_id = ?";
// Shared by discard and purge. With no next attempt the row has no retry time, while the payload
// and the attempt count stay as they are.
constexpr std::string_view kHold =
    "UPDATE channel_delivery SET mailbox_last_attempt_at = ?, mailbox_next_attempt_at = NULL, "
    "mailbox_hold_reason = ? WHERE delivery_id = ?";
// Overwrites the payload, which cannot be undone from this row.
constexpr std::string_view kPrune =
    "UPDATE channel_delivery SET payload_json = ?, mailbox_last_attempt_at = ?, "
    "mailbox_next_attempt_at = NULL, mailbox_hold_reason = 'pruned' WHERE delivery_id = ?";

struct backlogRow {
  mailboxBacklogRead Read;
  int64_t Failures = 0;
  int64_t Bytes = 0;
  std::string CreatedAt;
};

// The updates passed here select by delivery_id alone, so no affected row means that the delivery
// vanished after it was looked up.
Result<void> execUpdate(const channels::Service& s, const Context& ctx, std::string_view sql,
                        std::span<const sqlite::Value> args) {
  auto r = s.db().Exec(ctx, sql, args);
  if (!r) return Fail(Errorf("update channel delivery: %w", r.error()));
  if (r->RowsAffected == 0) return Fail(ErrDeliveryNotFound);
  return {};
}

// The refusals every user operation shares; the row when it may go on.
Result<Delivery> fallbackRow(const channels::Service& s, const Context& ctx, std::string_view id) {
  // Three outcomes are possible: a failed read, no such row, or the row. The id is trimmed for the
  // lookup, and callers go on with the stored DeliveryID instead of the text they were given.
  auto row = LookupDelivery(s, ctx, TrimSpace(id));
  if (!row) return Fail(row.error());
  if (!*row) return Fail(ErrDeliveryNotFound);
  Delivery& d = **row;
  if (d.State == kDeliveryDelivered) {
    return Fail(Errorf("channel delivery %s is already delivered", d.DeliveryID));
  }
  // The mailbox must be waiting for discovery or have failed; any other mailbox state is refused,
  // even if the delivery itself is still open.
  if (d.MailboxState != kMailboxWaitingDiscovery && d.MailboxState != kMailboxFailed) {
    return Fail(Errorf("channel delivery %s is not in mailbox fallback", d.DeliveryID));
  }
  // d is a reference into row, so without the move the whole delivery, payload included, would be
  // copied.
  return std::move(d);
}

// Stops at the first failure and reports it together with the count so far: if the second of three
// ids fails, Pruned is 1 and the third is not tried. All rows get the same timestamp.
AutoPruneResult pruneAll(const channels::Service& s, const Context& ctx,
                         const std::vector<std::string>& ids) {
  AutoPruneResult out;
  const Time now = s.clock().Now();
  for (const std::string& id : ids) {
    if (auto r = PruneMailboxRetry(s, ctx, id, now); !r) {
      out.Status = Fail(r.error());
      return out;
    }
    ++out.Pruned;
  }
  return out;
}

}  // namespace

// Writes one reason to a set of rows, but skips a row whose hold reason or last attempt differs
// from what was read. Skipping is not an error; a missing row is.
Result<void> setMailboxHoldReason(const channels::Service& s, const Context& ctx,
                                  const std::vector<const mailboxBacklogRead*>& rows,
                                  std::string_view reason) {
  for (const mailboxBacklogRead* row : rows) {
    const std::string id(TrimSpace(row->ID));
    // A missing time must be bound as NULL. The statement compares with IS, which matches NULL to
    // NULL, where an equals sign would never match.
    const sqlite::Value last =
        row->LastAttemptAt ? sqlite::Value(*row->LastAttemptAt) : sqlite::Value();
    // The new reason comes first and the reason that was read third; swapping them would guard on
    // the new value.
    const sqlite::Value args[] = {reason, id, row->HoldReason, last};
    auto r = s.db().Exec(ctx, kSetHoldIfUnchanged, args);
    if (!r) return Fail(Errorf("update channel delivery: %w", r.error()));
    if (r->RowsAffected > 0) continue;
    // Changed since it was read (a user's discard or force, a mark): the next pass judges it.
    auto exists = s.db().QueryRow(ctx, kExists, id);
    if (!exists) {
      if (IsError(exists.error(), sqlite::ErrNoRows)) return Fail(ErrDeliveryNotFound);
      return Fail(Errorf("update channel delivery: %w", exists.error()));
    }
  }
  return {};
}

Result<void> ReconcileMailboxBacklog(const channels::Service& s, const Context& ctx, int maxPending,
                                     int64_t maxPendingBytes, int64_t maxStoredBytes,
                                     Duration maxPendingAge, Duration archiveAge, bool paused,
                                     int failureLimit) {
  const MailboxBacklogLimits limits{maxPending, maxPendingBytes, maxStoredBytes, maxPendingAge,
                                    archiveAge, paused,          failureLimit};
  // With no limit in force the pass ends before it reads anything, and existing hold reasons stay.
  if (limits.Off()) return {};
  auto rows = s.db().Query(ctx, kSelectBacklog);
  if (!rows) return Fail(Errorf("query mailbox-backed channel backlog: %w", rows.error()));
  std::vector<backlogRow> backlog;
  auto walked = sqlite::ForEachRow(
      *rows, "iterate mailbox-backed channel backlog: %w",
      [&](const sqlite::Rows& row) -> Result<void> {
        backlogRow b;
        if (auto r = row.Scan(b.Read.ID, b.Failures, b.Bytes, b.Read.LastAttemptAt, b.CreatedAt,
                              b.Read.HoldReason);
            !r) {
          return Fail(Errorf("scan mailbox-backed channel backlog: %w", r.error()));
        }
        backlog.push_back(std::move(b));
        return {};
      });
  if (!walked) return Fail(walked.error());

  // Entry i describes backlog row i, and the plan refers to rows by that index, so both vectors
  // must keep the same order and length.
  std::vector<MailboxBacklogEntry> entries;
  entries.reserve(backlog.size());
  for (const backlogRow& b : backlog) {
    // A row that was never tried, or has an empty time, is aged from its creation.
    const std::string& anchor = b.Read.LastAttemptAt && !b.Read.LastAttemptAt->empty()
                                    ? *b.Read.LastAttemptAt
                                    : b.CreatedAt;
    entries.push_back({b.Failures, b.Bytes, anchor, b.Read.HoldReason});
  }
  auto plan = PlanMailboxHoldReasons(entries, limits, s.clock().Now());
  // An anchor that cannot be parsed ends the pass before the transaction begins, so no row is
  // changed.
  if (!plan) {
    return Fail(Errorf("parse mailbox-backed channel backlog age anchor: %w", plan.error()));
  }
  // One transaction for the pass's writes, committed also when a write fails, so that the rows
  // written before the failure keep their new reason.
  auto tx = s.db().Begin(ctx);
  if (!tx) return Fail(Errorf("update channel delivery: %w", tx.error()));
  // Writes have to go through this service to belong to the transaction; s itself still works
  // outside it.
  const channels::Service t = s.over(*tx);
  Result<void> written;
  for (const MailboxHoldClass& c : *plan) {
    std::vector<const mailboxBacklogRead*> list;
    list.reserve(c.Rows.size());
    // These pointers reach into backlog, which must not grow or move from here on.
    for (size_t i : c.Rows) list.push_back(&backlog[i].Read);
    written = setMailboxHoldReason(t, ctx, list, c.Reason);
    if (!written) break;
  }
  // When a write has already failed, its error is the one returned and a commit error is dropped.
  // A commit error counts only if all the writes succeeded.
  if (auto c = tx->Commit(); !c && written) {
    return Fail(Errorf("update channel delivery: %w", c.error()));
  }
  return written;
}

Result<void> ForceMailboxRetryNow(const channels::Service& s, const Context& ctx,
                                  std::string_view id, Time at) {
  auto d = fallbackRow(s, ctx, id);
  if (!d) return Fail(d.error());
  // Purged and pruned rows cannot be forced. Rows that are archived or discarded can, which makes
  // this the way back from a discard.
  if (d->MailboxHoldReason == kHoldPurged) {
    return Fail(Errorf("channel delivery %s mailbox backlog was purged", d->DeliveryID));
  }
  if (d->MailboxHoldReason == kHoldPruned) {
    return Fail(Errorf("channel delivery %s mailbox backlog was pruned", d->DeliveryID));
  }
  const std::string when = nowIfZero(s, at).FormatRFC3339Nano();
  // The same time is bound as last and as next attempt, so the row is due from that moment.
  const sqlite::Value args[] = {when, when, d->DeliveryID};
  return execUpdate(s, ctx, kForce, args);
}

Result<void> DiscardMailboxRetry(const channels::Service& s, const Context& ctx,
                                 std::string_view id, Time at) {
  auto d = fallbackRow(s, ctx, id);
  if (!d) return Fail(d.error());
  const std::string when = nowIfZero(s, at).FormatRFC3339Nano();
  // The payload is left alone, so a discarded delivery can still be forced or go on to a purge.
  const sqlite::Value args[] = {when, kHoldDiscarded, d->DeliveryID};
  return execUpdate(s, ctx, kHold, args);
}

Result<void> PurgeMailboxRetry(const channels::Service& s, const Context& ctx, std::string_view id,
                               Time at) {
  auto d = fallbackRow(s, ctx, id);
  if (!d) return Fail(d.error());
  // A purge is a second step: the row must already have been archived by a limit or discarded, so
  // a delivery still being retried cannot be purged directly.
  if (d->MailboxHoldReason != kHoldArchivedLimit && d->MailboxHoldReason != kHoldDiscarded) {
    return Fail(
        Errorf("channel delivery %s is not archived or discarded mailbox backlog", d->DeliveryID));
  }
  const std::string when = nowIfZero(s, at).FormatRFC3339Nano();
  const sqlite::Value args[] = {when, kHoldPurged, d->DeliveryID};
  return execUpdate(s, ctx, kHold, args);
}

Result<void> PruneMailboxRetry(const channels::Service& s, const Context& ctx, std::string_view id,
                               Time at) {
  auto d = fallbackRow(s, ctx, id);
  if (!d) return Fail(d.error());
  // Only a purged row may lose its payload. The update sets the reason to pruned, so a second call
  // for the same row is refused here.
  if (d->MailboxHoldReason != kHoldPurged) {
    return Fail(Errorf("channel delivery %s is not purged mailbox backlog", d->DeliveryID));
  }
  // The payload becomes an empty transport message rather than NULL or empty text, so the column
  // still holds JSON of the usual form.
  auto empty = CanonicalJSON(protocol::ToJSON(protocol::ChannelTransportMessage{}));
  if (!empty) return Fail(Errorf("marshal pruned channel payload: %w", empty.error()));
  const std::string when = nowIfZero(s, at).FormatRFC3339Nano();
  // A BLOB like every payload, so that LENGTH counts its bytes.
  const sqlite::Value args[] = {AsBytes(*empty), when, d->DeliveryID};
  return execUpdate(s, ctx, kPrune, args);
}

AutoPruneResult AutoPruneMailboxBacklog(const channels::Service& s, const Context& ctx,
                                        Time cutoff) {
  AutoPruneResult out;
  auto rows = s.db().Query(ctx, kSelectPrunable, cutoff.FormatRFC3339());
  if (!rows) {
    out.Status = Fail(Errorf("query prunable channel mailbox backlog: %w", rows.error()));
    return out;
  }
  // All ids are collected before the first prune, so no row is updated while the query is still
  // being walked.
  auto ids = sqlite::CollectRows(
      *rows, "iterate prunable channel mailbox backlog: %w",
      [](const sqlite::Rows& row) -> Result<std::string> {
        std::string id;
        if (auto r = row.Scan(id); !r) {
          return Fail(Errorf("scan prunable channel mailbox backlog: %w", r.error()));
        }
        return id;
      });
  if (!ids) {
    out.Status = Fail(ids.error());
    return out;
  }
  return pruneAll(s, ctx, *ids);
}

AutoPruneResult AutoPruneMailboxRetention(const channels::Service& s, const Context& ctx,
                                          int64_t budget) {
  AutoPruneResult out;
  // A budget of zero or less switches the limit off: nothing is pruned, and the result has a count
  // of 0.
  if (budget <= 0) return out;
  auto rows = s.db().Query(ctx, kSelectRetained);
  if (!rows) {
    out.Status = Fail(Errorf("query retained channel mailbox backlog: %w", rows.error()));
    return out;
  }
  // Filled in step, so that ids[i] and sizes[i] describe the same row and an index from the
  // planner can be used on either.
  std::vector<std::string> ids;
  std::vector<int64_t> sizes;
  auto walked = sqlite::ForEachRow(
      *rows, "iterate retained channel mailbox backlog: %w",
      [&](const sqlite::Rows& row) -> Result<void> {
        std::string id;
        int64_t bytes = 0;
        if (auto r = row.Scan(id, bytes); !r) {
          return Fail(Errorf("scan retained channel mailbox backlog: %w", r.error()));
        }
        ids.push_back(std::move(id));
        sizes.push_back(bytes);
        return {};
      });
  if (!walked) {
    out.Status = Fail(walked.error());
    return out;
  }
  std::vector<std::string> marked;
  // Each chosen id is moved out, so an index may come up only once, and ids must not be read
  // afterwards.
  for (size_t i : PlanRetentionPrunes(sizes, budget)) marked.push_back(std::move(ids[i]));
  return pruneAll(s, ctx, marked);
}

}  // namespace norvex::exchange
