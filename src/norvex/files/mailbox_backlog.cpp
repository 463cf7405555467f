/*
 * Decides which outbound transfers still waiting on a mailbox may be retried, and clears out those
 * given up on. Two constant descriptors, kOffers and kPayloads, carry ready-made SQL, so one set
 * of helpers serves both backlogs and the Service methods at the end just choose a descriptor and
 * a reason. Reconciliation reads a whole backlog, has exchange::PlanMailboxHoldReasons sort it
 * into reasons and writes these back in one transaction. User operations load a single transfer,
 * check its present hold and update it. Deletion goes in steps: a row must be archived or
 * discarded before it is purged, and purged before it is pruned. The automatic prunes select
 * purged rows by age or by total size and send them through that same check.
 */
#include <string>
#include <utility>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/channels/exchange/backlog_policy.h"
#include "norvex/files/service.h"
#include "norvex/storage/sqlite/rows.h"
#include "norvex/storage/sqlite/store.h"
#include "norvex/storage/sqlite/tx.h"

// The backlogs of the two mailbox fallbacks of outbound transfers, bounded by the same rules
// as the channel deliveries' backlog: the offer backlog (the stored offer envelopes) and the
// payload backlog (the bytes still to send). Each differs from the other only in its rows and
// columns, which the Backlog below names.
namespace norvex::files {
namespace {

using exchange::AutoPruneResult;
using exchange::kHoldArchivedLimit;
using exchange::kHoldDiscarded;
using exchange::kHoldPruned;
using exchange::kHoldPurged;

// One of the two backlogs: its rows, its measures and the columns the user's operations write.
struct Backlog {
  std::string_view Name;  // "offer" or "payload", in the refusal texts
  // An SQL condition that is pasted after WHERE; it settles which transfers count towards the
  // limits and which the automatic prunes look at.
  std::string_view Rows;
  // An SQL expression, not a plain column: the size of one row as the limits and the retention
  // budget count it.
  std::string_view Bytes;
  std::string_view Failures;
  std::string_view LastAttempt;
  std::string_view NextAttempt;
  std::string_view Hold;
  // The statements below are assembled once by makeBacklog. Their placeholders are positional, so
  // a change to one of them has to be matched in the args array of the function that runs it.
  std::string Select;
  std::string SelectPrunable;
  std::string SelectRetained;
  std::string SetHoldIfUnchanged;
  std::string Force;
  std::string SetHold;
  std::string Prune;
  // Name doubles as the selector here and in InFallback: whatever is not "offer" is read through
  // the payload fields. The view points into t, so t has to outlive it.
  std::string_view HoldReasonOf(const Transfer& t) const {
    return Name == "offer" ? std::string_view(t.MailboxHoldReason)
                           : std::string_view(t.PayloadMailboxHoldReason);
  }
  // Tests the loaded transfer for the user operations and is narrower than Rows: a transfer with
  // no mailbox state yet can match the SQL condition and still be refused here. An upload in
  // progress counts as pending for payloads.
  bool InFallback(const Transfer& t) const {
    if (Name == "offer") {
      return t.MailboxState == kMailboxStateWaitingDiscovery ||
             t.MailboxState == kMailboxStateFailed;
    }
    return t.PayloadMailboxState == kMailboxStateWaitingDiscovery ||
           t.PayloadMailboxState == kMailboxStateFailed ||
           t.PayloadMailboxState == kPayloadStateInProgress;
  }
};

// The arguments become part of the SQL text, so they must be fixed SQL fragments and never outside
// input; values go in through the ? placeholders. The descriptor keeps views of the arguments,
// which therefore have to be string literals or live as long as it does.
Backlog makeBacklog(std::string_view name, std::string_view rows, std::string_view bytes,
                    std::string_view failures, std::string_view lastAttempt,
                    std::string_view nextAttempt, std::string_view hold,
                    std::string_view pruneDrops) {
  Backlog b;
  b.Name = name;
  b.Rows = rows;
  b.Bytes = bytes;
  b.Failures = failures;
  b.LastAttempt = lastAttempt;
  b.NextAttempt = nextAttempt;
  b.Hold = hold;
  // Age is counted from the last attempt, or from the last update when there was none. Purging
  // writes its own time as the last attempt, so for a purged row this is normally the time of the
  // purge.
  const std::string anchor = Sprintf("COALESCE(%s, updated_at)", lastAttempt);
  // Times are compared and ordered as instants: RFC 3339 text with its trailing fraction zeros
  // dropped does not sort in time order (".1Z" after ".12Z").
  b.Select = Sprintf(
      "SELECT transfer_id, COALESCE(%s, 0), %s, %s, updated_at, COALESCE(%s, '') "
      "FROM file_transfers WHERE %s ORDER BY julianday(updated_at), updated_at, transfer_id",
      failures, bytes, lastAttempt, hold, rows);
  // The bound is inclusive: a row purged at exactly the cutoff is selected. An anchor julianday
  // cannot read gives NULL, which fails the comparison and leaves the row out. The literal
  // 'purged' must stay equal to kHoldPurged.
  b.SelectPrunable = Sprintf(
      "SELECT transfer_id FROM file_transfers WHERE %s AND %s = 'purged' AND "
      "julianday(%s) <= julianday(?) ORDER BY julianday(%s), %s, transfer_id",
      rows, hold, anchor, anchor, anchor);
  // Newest first, because the sizes are handed to the retention planner in this order; the id
  // settles ties so that repeated passes see the same sequence.
  b.SelectRetained = Sprintf(
      "SELECT transfer_id, %s FROM file_transfers WHERE %s AND %s = 'purged' "
      "ORDER BY julianday(%s) DESC, %s DESC, transfer_id DESC",
      bytes, rows, hold, anchor, anchor);
  // IS rather than = for the last attempt, since NULL = NULL is not true in SQL and a row never
  // attempted would otherwise never match. The hold is compared through COALESCE because Select
  // read it that way. updated_at is left alone, so that a reconciliation does not make the row
  // look younger.
  b.SetHoldIfUnchanged = Sprintf(
      "UPDATE file_transfers SET %s = ? WHERE transfer_id = ? AND COALESCE(%s, '') = ? AND %s IS ?",
      hold, hold, lastAttempt);
  // Setting the next attempt to the present time makes the row due at once, and the cleared hold
  // and failure count let it start afresh.
  b.Force = Sprintf(
      "UPDATE file_transfers SET %s = ?, %s = ?, %s = '', %s = 0, updated_at = ? "
      "WHERE transfer_id = ?",
      lastAttempt, nextAttempt, hold, failures);
  // Clearing the next attempt takes the row off the retry schedule. The failure count and the
  // stored data stay, so a discarded row can still be forced later.
  b.SetHold = Sprintf(
      "UPDATE file_transfers SET %s = ?, %s = NULL, %s = ?, updated_at = ? WHERE transfer_id = ?",
      lastAttempt, nextAttempt, hold);
  // pruneDrops is a list of assignments, so it has to come first in SET without a trailing comma.
  // The reason is written as a literal, which is why this statement binds one value fewer than
  // SetHold.
  b.Prune = Sprintf(
      "UPDATE file_transfers SET %s, %s = ?, %s = NULL, %s = 'pruned', updated_at = ? "
      "WHERE transfer_id = ?",
      pruneDrops, lastAttempt, nextAttempt, hold);
  return b;
}

// COALESCE keeps transfers whose mailbox_state is NULL: a bare NULL <> 'deposited' is not true and
// would drop them. Pruning empties the envelope, after which the row measures 0.
const Backlog kOffers = makeBacklog(
    "offer",
    "direction = 'outbound' AND status IN ('offered', 'transport_failed') AND "
    "COALESCE(mailbox_state, '') <> 'deposited'",
    "LENGTH(COALESCE(envelope_json, ''))", "mailbox_attempt_count", "mailbox_last_attempt_at",
    "mailbox_next_attempt_at", "mailbox_hold_reason", "envelope_json = NULL");
// Counts what is left to send: a file of 1000 bytes with next offset 400 counts 600, and an offset
// at or past the end counts 0 instead of going negative. Pruning sets the progress back to the
// start and does not touch the file at local_path.
const Backlog kPayloads =
    makeBacklog("payload",
                "direction = 'outbound' AND status IN ('offered', 'transport_delivered', "
                "'transport_failed') AND COALESCE(local_path, '') <> '' AND "
                "COALESCE(recipient_status, '') <> 'downloaded' AND "
                "COALESCE(payload_mailbox_state, '') <> 'completed'",
                "CASE WHEN file_size > COALESCE(payload_mailbox_next_offset, 0) "
                "THEN file_size - COALESCE(payload_mailbox_next_offset, 0) ELSE 0 END",
                "payload_mailbox_failure_count", "payload_mailbox_last_attempt_at",
                "payload_mailbox_next_attempt_at", "payload_mailbox_hold_reason",
                "payload_mailbox_next_index = 0, payload_mailbox_next_offset = 0");

// One backlog row as the reconciliation read it; its hold is written only while the row still
// holds the reason and last attempt it was read with, so that a user's operation or a mark
// made in between is judged by the next pass instead of being overwritten.
struct BacklogRow {
  std::string ID;
  int64_t Failures = 0;
  int64_t Bytes = 0;
  // Optional so that NULL and an empty string stay apart; the guarded update compares against
  // exactly what was read.
  std::optional<std::string> LastAttemptAt;
  std::string UpdatedAt;
  std::string HoldReason;
};

// Writes one reason to the rows picked by which, whose values are indexes into rows. It runs on
// the connection it is given, so the caller decides the transaction.
Result<void> setMailboxHoldReason(const Context& ctx, sqlite::Conn db, const Backlog& b,
                                  const std::vector<BacklogRow>& rows,
                                  const std::vector<size_t>& which, std::string_view reason) {
  for (size_t i : which) {
    const BacklogRow& row = rows[i];
    const std::string id(TrimSpace(row.ID));
    const sqlite::Value last =
        row.LastAttemptAt ? sqlite::Value(*row.LastAttemptAt) : sqlite::Value();
    const sqlite::Value args[] = {reason, id, row.HoldReason, last};
    auto r = db.Exec(ctx, b.SetHoldIfUnchanged, args);
    if (!r) return Fail(Errorf("update file transfer: %w", r.error()));
    // No row affected means either that the hold or last attempt has changed since the read, which
    // is skipped, or that the transfer is gone, which ends the pass with ErrTransferNotFound. The
    // lookup tells the two apart.
    if (r->RowsAffected > 0) continue;
    auto exists = db.QueryRow(ctx, "SELECT 1 FROM file_transfers WHERE transfer_id = ?", id);
    if (!exists) {
      if (IsError(exists.error(), sqlite::ErrNoRows)) return Fail(ErrTransferNotFound);
      return Fail(Errorf("update file transfer: %w", exists.error()));
    }
  }
  return {};
}

Result<void> reconcileMailboxHoldReason(const Context& ctx, sqlite::Conn db, Time now,
                                        const Backlog& b,
                                        const exchange::MailboxBacklogLimits& limits) {
  // With the limits off nothing is read or written, so holds set by earlier passes stay in place.
  if (limits.Off()) return {};
  auto rows = db.Query(ctx, b.Select);
  if (!rows) return Fail(Errorf("query file mailbox backlog: %w", rows.error()));
  std::vector<BacklogRow> backlog;
  auto walked = sqlite::ForEachRow(
      *rows, "iterate file mailbox backlog: %w", [&](const sqlite::Rows& row) -> Result<void> {
        BacklogRow r;
        if (auto s =
                row.Scan(r.ID, r.Failures, r.Bytes, r.LastAttemptAt, r.UpdatedAt, r.HoldReason);
            !s) {
          return Fail(Errorf("scan file mailbox backlog: %w", s.error()));
        }
        backlog.push_back(std::move(r));
        return {};
      });
  if (!walked) return Fail(walked.error());

  // Entries are built in the same order as backlog, with none left out, because the plan answers
  // with indexes that are then used on backlog.
  std::vector<exchange::MailboxBacklogEntry> entries;
  entries.reserve(backlog.size());
  for (const BacklogRow& r : backlog) {
    // An empty last attempt counts as none, and the age then runs from updated_at.
    const std::string& anchor =
        r.LastAttemptAt && !r.LastAttemptAt->empty() ? *r.LastAttemptAt : r.UpdatedAt;
    entries.push_back({r.Failures, r.Bytes, anchor, r.HoldReason});
  }
  auto plan = exchange::PlanMailboxHoldReasons(entries, limits, now);
  // A planning error, such as a time that cannot be parsed, ends the pass before the transaction
  // is opened, so no hold changes.
  if (!plan) return Fail(Errorf("parse file mailbox backlog age anchor: %w", plan.error()));

  // One transaction for the pass's writes, committed also when a write fails, so that the rows
  // written before the failure keep their new reason.
  auto tx = db.Begin(ctx);
  if (!tx) return Fail(Errorf("update file transfer: %w", tx.error()));
  Result<void> written;
  for (const exchange::MailboxHoldClass& c : *plan) {
    written = setMailboxHoldReason(ctx, *tx, b, backlog, c.Rows, c.Reason);
    if (!written) break;
  }
  // A failed write takes precedence: the commit error is returned only when the writes themselves
  // went through.
  if (auto c = tx->Commit(); !c && written) {
    return Fail(Errorf("update file transfer: %w", c.error()));
  }
  return written;
}

// Callers pass a zero Time to mean the present moment on the service's clock.
Time nowIfZero(const Service& s, Time t) { return t.IsZero() ? s.clock().Now() : t; }

// The refusals every user operation shares; the transfer when it may go on.
Result<Transfer> backlogTransfer(const Service& s, const Context& ctx, const Backlog& b,
                                 std::string_view id) {
  auto t = s.lookupRequiredTransfer(ctx, TrimSpace(id));
  if (!t) return Fail(t.error());
  if (t->Direction != kDirectionOutbound) {
    return Fail(Errorf("transfer %s is not outbound", t->TransferID));
  }
  if (!b.InFallback(*t)) {
    return Fail(Errorf("transfer %s %s mailbox fallback is not pending", t->TransferID, b.Name));
  }
  return t;
}

// Puts a transfer back in line at once. Archived and discarded rows may return this way; purged
// and pruned ones are refused, as they are on their way to deletion or already past it.
Result<void> forceMailboxRetry(const Service& s, const Context& ctx, const Backlog& b,
                               std::string_view id, Time at) {
  auto t = backlogTransfer(s, ctx, b, id);
  if (!t) return Fail(t.error());
  const std::string_view hold = b.HoldReasonOf(*t);
  if (hold == kHoldPurged || hold == kHoldPruned) {
    return Fail(Errorf("transfer %s %s mailbox backlog was %s", t->TransferID, b.Name, hold));
  }
  const std::string when = nowIfZero(s, at).FormatRFC3339Nano();
  const sqlite::Value args[] = {when, when, when, t->TransferID};
  return s.execTransferUpdate(ctx, b.Force, args);
}

// Moves a transfer one step along: a discard needs no earlier hold, a purge needs an archived or
// discarded row, and a prune needs a purged one. For example, pruning a row that is merely
// discarded is refused until it has been purged.
Result<void> holdMailboxRetry(const Service& s, const Context& ctx, const Backlog& b,
                              std::string_view id, Time at, std::string_view reason) {
  auto t = backlogTransfer(s, ctx, b, id);
  if (!t) return Fail(t.error());
  const std::string_view hold = b.HoldReasonOf(*t);
  if (reason == kHoldPurged && hold != kHoldArchivedLimit && hold != kHoldDiscarded) {
    return Fail(Errorf("transfer %s %s mailbox backlog is not archived or discarded", t->TransferID,
                       b.Name));
  }
  const std::string when = nowIfZero(s, at).FormatRFC3339Nano();
  if (reason == kHoldPruned) {
    if (hold != kHoldPurged) {
      return Fail(Errorf("transfer %s %s mailbox backlog is not purged", t->TransferID, b.Name));
    }
    const sqlite::Value args[] = {when, when, t->TransferID};
    return s.execTransferUpdate(ctx, b.Prune, args);
  }
  // The time lands in the last-attempt column too, so a purge restarts the age that SelectPrunable
  // measures.
  const sqlite::Value args[] = {when, reason, when, t->TransferID};
  return s.execTransferUpdate(ctx, b.SetHold, args);
}

// Prunes one by one through holdMailboxRetry, which checks the hold again, so a transfer forced or
// changed since the select is refused. The first failure ends the batch: if the third of five
// fails, Pruned is 2 and the last two are not tried.
AutoPruneResult pruneMailboxTransfers(const Service& s, const Context& ctx, const Backlog& b,
                                      const std::vector<std::string>& ids) {
  AutoPruneResult out;
  const Time now = s.clock().Now();
  for (const std::string& id : ids) {
    if (auto r = holdMailboxRetry(s, ctx, b, id, now, kHoldPruned); !r) {
      out.Status = Fail(r.error());
      return out;
    }
    ++out.Pruned;
  }
  return out;
}

AutoPruneResult autoPruneMailboxBacklog(const Service& s, const Context& ctx, const Backlog& b,
                                        Time cutoff) {
  AutoPruneResult out;
  auto rows = s.db().Query(ctx, b.SelectPrunable, cutoff.FormatRFC3339Nano());
  if (!rows) {
    // The doubled %% survives Sprintf as a single one, leaving a %w for Errorf to wrap the error
    // with.
    out.Status =
        Fail(Errorf(Sprintf("query prunable file %s mailbox backlog: %%w", b.Name), rows.error()));
    return out;
  }
  const std::string scanFormat = Sprintf("scan prunable file %s mailbox backlog: %%w", b.Name);
  // The ids are gathered before any pruning starts, since pruning changes the hold this query
  // selects on.
  auto ids =
      sqlite::CollectRows(*rows, Sprintf("iterate prunable file %s mailbox backlog: %%w", b.Name),
                          [&](const sqlite::Rows& row) -> Result<std::string> {
                            std::string id;
                            if (auto r = row.Scan(id); !r)
                              return Fail(Errorf(scanFormat, r.error()));
                            return id;
                          });
  if (!ids) {
    out.Status = Fail(ids.error());
    return out;
  }
  return pruneMailboxTransfers(s, ctx, b, *ids);
}

AutoPruneResult autoPruneMailboxRetention(const Service& s, const Context& ctx, const Backlog& b,
                                          int64_t budget) {
  AutoPruneResult out;
  // A budget of zero or less switches retention pruning off rather than pruning everything.
  if (budget <= 0) return out;
  auto rows = s.db().Query(ctx, b.SelectRetained);
  if (!rows) {
    out.Status =
        Fail(Errorf(Sprintf("query retained file %s mailbox backlog: %%w", b.Name), rows.error()));
    return out;
  }
  const std::string scanFormat = Sprintf("scan retained file %s mailbox backlog: %%w", b.Name);
  // ids and sizes run in parallel: the planner sees the sizes alone and its indexes are used to
  // find the ids.
  std::vector<std::string> ids;
  std::vector<int64_t> sizes;
  auto walked =
      sqlite::ForEachRow(*rows, Sprintf("iterate retained file %s mailbox backlog: %%w", b.Name),
                         [&](const sqlite::Rows& row) -> Result<void> {
                           std::string id;
                           int64_t bytes = 0;
                           if (auto r = row.Scan(id, bytes); !r)
                             return Fail(Errorf(scanFormat, r.error()));
                           ids.push_back(std::move(id));
                           sizes.push_back(bytes);
                           return {};
                         });
  if (!walked) {
    out.Status = Fail(walked.error());
    return out;
  }
  std::vector<std::string> marked;
  for (size_t i : exchange::PlanRetentionPrunes(sizes, budget)) marked.push_back(std::move(ids[i]));
  return pruneMailboxTransfers(s, ctx, b, marked);
}

}  // namespace

// The braces fill the limits by position, and several neighbours share a type, so a swapped pair
// would still compile. The order here must follow the fields of MailboxBacklogLimits.
Result<void> Service::ReconcileOfferMailboxBacklog(const Context& ctx, int maxPending,
                                                   int64_t maxPendingBytes, int64_t maxStoredBytes,
                                                   Duration maxPendingAge, Duration archiveAge,
                                                   bool paused, int failureLimit) const {
  return reconcileMailboxHoldReason(ctx, db_, clock_.Now(), kOffers,
                                    {maxPending, maxPendingBytes, maxStoredBytes, maxPendingAge,
                                     archiveAge, paused, failureLimit});
}

Result<void> Service::ReconcilePayloadMailboxBacklog(const Context& ctx, int maxPending,
                                                     int64_t maxPendingBytes,
                                                     int64_t maxStoredBytes, Duration maxPendingAge,
                                                     Duration archiveAge, bool paused,
                                                     int failureLimit) const {
  return reconcileMailboxHoldReason(ctx, db_, clock_.Now(), kPayloads,
                                    {maxPending, maxPendingBytes, maxStoredBytes, maxPendingAge,
                                     archiveAge, paused, failureLimit});
}

Result<void> Service::ForceOfferMailboxRetryNow(const Context& ctx, std::string_view id,
                                                Time at) const {
  return forceMailboxRetry(*this, ctx, kOffers, id, at);
}
Result<void> Service::ForcePayloadMailboxRetryNow(const Context& ctx, std::string_view id,
                                                  Time at) const {
  return forceMailboxRetry(*this, ctx, kPayloads, id, at);
}
Result<void> Service::DiscardOfferMailboxRetry(const Context& ctx, std::string_view id,
                                               Time at) const {
  return holdMailboxRetry(*this, ctx, kOffers, id, at, kHoldDiscarded);
}
Result<void> Service::DiscardPayloadMailboxRetry(const Context& ctx, std::string_view id,
                                                 Time at) const {
  return holdMailboxRetry(*this, ctx, kPayloads, id, at, kHoldDiscarded);
}
// Unlike DiscardPayloadMailboxRetry, this does not ask that the payload fallback be pending, so it
// can hold a payload back before any mailbox attempt has been made. It needs just an existing
// outbound transfer, and replaces whatever hold is there.
Result<void> Service::KeepPayloadOutOfMailbox(const Context& ctx, std::string_view id,
                                              Time at) const {
  auto t = lookupRequiredTransfer(ctx, TrimSpace(id));
  if (!t) return Fail(t.error());
  if (t->Direction != kDirectionOutbound) {
    return Fail(Errorf("transfer %s is not outbound", t->TransferID));
  }
  const std::string when = nowIfZero(*this, at).FormatRFC3339Nano();
  const sqlite::Value args[] = {when, kHoldDiscarded, when, t->TransferID};
  return execTransferUpdate(ctx, kPayloads.SetHold, args);
}
// Purging marks the row and starts its retention period; the envelope stays stored until the row
// is pruned.
Result<void> Service::PurgeOfferMailboxRetry(const Context& ctx, std::string_view id,
                                             Time at) const {
  return holdMailboxRetry(*this, ctx, kOffers, id, at, kHoldPurged);
}
Result<void> Service::PurgePayloadMailboxRetry(const Context& ctx, std::string_view id,
                                               Time at) const {
  return holdMailboxRetry(*this, ctx, kPayloads, id, at, kHoldPurged);
}
Result<void> Service::PruneOfferMailboxRetry(const Context& ctx, std::string_view id,
                                             Time at) const {
  return holdMailboxRetry(*this, ctx, kOffers, id, at, kHoldPruned);
}
Result<void> Service::PrunePayloadMailboxRetry(const Context& ctx, std::string_view id,
                                               Time at) const {
  return holdMailboxRetry(*this, ctx, kPayloads, id, at, kHoldPruned);
}
// Prunes by age: purged offers whose anchor is at or before cutoff.
AutoPruneResult Service::AutoPruneOfferMailboxBacklog(const Context& ctx, Time cutoff) const {
  return autoPruneMailboxBacklog(*this, ctx, kOffers, cutoff);
}
AutoPruneResult Service::AutoPrunePayloadMailboxBacklog(const Context& ctx, Time cutoff) const {
  return autoPruneMailboxBacklog(*this, ctx, kPayloads, cutoff);
}
// Prunes by size: budget is in the units of the backlog's Bytes expression, which for offers is
// the LENGTH of the stored envelope.
AutoPruneResult Service::AutoPruneOfferMailboxRetention(const Context& ctx, int64_t budget) const {
  return autoPruneMailboxRetention(*this, ctx, kOffers, budget);
}
// For payloads the budget is weighed against the bytes still to send, so a purged transfer that
// was nearly finished takes up little of it.
AutoPruneResult Service::AutoPrunePayloadMailboxRetention(const Context& ctx,
                                                          int64_t budget) const {
  return autoPruneMailboxRetention(*this, ctx, kPayloads, budget);
}

}  // namespace norvex::files
