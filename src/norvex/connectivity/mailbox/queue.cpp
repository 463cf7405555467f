/*
 * Keeps outbound messages in the mailbox_queue table and moves each row from state to state until
 * its message is delivered. TrackOutbound and SyncUndelivered insert rows as queued, ResolveQueued
 * looks up the recipient's mailbox and makes a row ready or waiting_discovery, and the caller
 * takes ready rows from ListDepositable and reports back through MarkDeposited or
 * MarkDepositFailed. SyncUndelivered also deletes the rows of delivered messages. The table holds
 * the queue itself, so public methods that change rows end with refreshCounts, which an early
 * error return skips.
 */
#include <array>
#include <string>
#include <utility>

#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/connectivity/mailbox/mailbox_internal.h"
#include "norvex/connectivity/mailbox/service.h"

namespace norvex::mailbox {
namespace {

// The column order must match the argument order of Scan in scanQueueItem. COALESCE turns a NULL
// last_attempt_at into empty text, which the scan reads as never attempted. The trailing space
// matters because selectQueue appends the clause directly.
constexpr std::string_view kQueueColumns =
    "SELECT message_id, conversation_id, recipient_fingerprint, state, mailbox_fingerprint, "
    "endpoint_hints_json, attempt_count, reason, last_error, queued_at, updated_at, "
    "COALESCE(last_attempt_at, '') FROM mailbox_queue ";

std::string selectQueue(std::string_view rest) {
  std::string sql(kQueueColumns);
  sql.append(rest);
  return sql;
}

// julianday compares times as numbers, because the text does not sort by time when fractions
// differ in length: "22:13:20.5Z" sorts before "22:13:20Z" as text, since '.' comes before 'Z'.
const std::string kListQueue =
    selectQueue("ORDER BY julianday(updated_at) DESC, julianday(queued_at) DESC LIMIT ?");
const std::string kListDepositable =
    selectQueue("WHERE state = ? ORDER BY julianday(updated_at), julianday(queued_at) LIMIT ?");
// Oldest update first. Each lookup rewrites updated_at, so an item that failed moves behind those
// that have waited longer, and a small limit does not keep picking the same items.
const std::string kListPending = selectQueue(
    "WHERE state IN (?, ?) ORDER BY julianday(updated_at), julianday(queued_at) LIMIT ?");

// An item already queued keeps its row, whatever its state.
constexpr std::string_view kInsertQueueItem =
    "INSERT INTO mailbox_queue (message_id, conversation_id, recipient_fingerprint, state, "
    "mailbox_fingerprint, endpoint_hints_json, attempt_count, reason, last_error, queued_at, "
    "updated_at, last_attempt_at) VALUES (?, ?, ?, ?, '', '[]', 0, ?, '', ?, ?, NULL) "
    "ON CONFLICT(message_id) DO NOTHING";

// The delivery state is the message service's; the queue only reads it to let delivered
// messages go, in the same statement that deletes their items.
constexpr std::string_view kPruneDelivered =
    "DELETE FROM mailbox_queue WHERE EXISTS (SELECT 1 FROM message_delivery md "
    "WHERE md.message_id = mailbox_queue.message_id AND md.state = ?)";

// The increment happens in SQL, and no other update here touches attempt_count. The state is left
// alone, so the item stays pending until the lookup's outcome is written.
constexpr std::string_view kMarkAttempt =
    "UPDATE mailbox_queue SET attempt_count = attempt_count + 1, updated_at = ?, "
    "last_attempt_at = ? WHERE message_id = ?";
// Clears the mailbox and hints too, since the row may still carry those of an earlier lookup whose
// deposit failed.
constexpr std::string_view kMarkWaitingDiscovery =
    "UPDATE mailbox_queue SET state = ?, mailbox_fingerprint = '', endpoint_hints_json = '[]', "
    "updated_at = ?, last_error = ? WHERE message_id = ?";
constexpr std::string_view kMarkReady =
    "UPDATE mailbox_queue SET state = ?, mailbox_fingerprint = ?, endpoint_hints_json = ?, "
    "updated_at = ?, last_error = '' WHERE message_id = ?";
// Does not change attempt_count, which counts lookups, but does move last_attempt_at, so that
// column holds the time of the latest lookup or deposit.
constexpr std::string_view kMarkDepositOutcome =
    "UPDATE mailbox_queue SET state = ?, updated_at = ?, last_attempt_at = ?, last_error = ? "
    "WHERE message_id = ?";

// Used when a caller passes a limit below 1. SQLite reads a negative LIMIT as no limit, so the
// replacement also keeps such a call bounded.
constexpr int kDefaultPendingLimit = 32;
constexpr int kDefaultListLimit = 64;
constexpr int kDefaultDepositableLimit = 32;

// Turns one row into an item, or fails on the first column that does not parse.
Result<QueueItem> scanQueueItem(const sqlite::Rows& row) {
  QueueItem item;
  std::string hints;
  std::string queuedAt;
  std::string updatedAt;
  std::string lastAttemptAt;
  if (auto r = row.Scan(item.MessageID, item.ConversationID, item.RecipientFingerprint, item.State,
                        item.MailboxFingerprint, hints, item.AttemptCount, item.Reason,
                        item.LastError, queuedAt, updatedAt, lastAttemptAt);
      !r) {
    return Fail(r.error());
  }
  // Empty text is not valid JSON, so it is skipped and the hints stay empty.
  if (!hints.empty()) {
    if (auto r = DecodeJSON(hints, item.EndpointHints); !r) {
      return Fail(Errorf("decode mailbox endpoint hints: %w", r.error()));
    }
  }
  auto queued = ParseRFC3339(queuedAt);
  if (!queued) return Fail(Errorf("parse mailbox queued_at: %w", queued.error()));
  item.QueuedAt = *queued;
  auto updated = ParseRFC3339(updatedAt);
  if (!updated) return Fail(Errorf("parse mailbox updated_at: %w", updated.error()));
  item.UpdatedAt = *updated;
  // Empty stands for NULL here, and LastAttemptAt then keeps its zero value.
  if (!lastAttemptAt.empty()) {
    auto attempted = ParseRFC3339(lastAttemptAt);
    if (!attempted) {
      return Fail(Errorf("parse mailbox last_attempt_at: %w", attempted.error()));
    }
    item.LastAttemptAt = *attempted;
  }
  return item;
}

// Binds args to the placeholders of sql in order. The two formats tell a failed query from a
// failure while reading rows, and both need a %w for the cause.
template <class... Args>
Result<std::vector<QueueItem>> listQueue(const Context& ctx, sqlite::Conn db,
                                         std::string_view queryFormat,
                                         std::string_view iterateFormat, std::string_view sql,
                                         const Args&... args) {
  auto rows = db.Query(ctx, sql, args...);
  if (!rows) return Fail(Errorf(queryFormat, rows.error()));
  return sqlite::CollectRows(*rows, iterateFormat, scanQueueItem);
}

// The hints as the advertisement listed them; none is written as null, which reads back as
// none.
Result<std::string> encodeHints(const std::vector<std::string>& hints) {
  nlohmann::ordered_json j = nullptr;
  if (!hints.empty()) j = hints;
  auto text = CanonicalJSON(j);
  if (!text) return Fail(Errorf("marshal mailbox endpoint hints: %w", text.error()));
  return std::move(*text);
}

}  // namespace

// Keys come out in the order they are set. Optional fields are left out when empty, but
// last_attempt_at is written even when zero, as 0001-01-01T00:00:00Z.
nlohmann::ordered_json ToJSON(const QueueItem& item) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["message_id"] = item.MessageID;
  j["conversation_id"] = item.ConversationID;
  j["recipient_fingerprint"] = item.RecipientFingerprint;
  j["state"] = item.State;
  SetOptional(j, "mailbox_fingerprint", item.MailboxFingerprint);
  SetOptional(j, "endpoint_hints", item.EndpointHints);
  j["attempt_count"] = item.AttemptCount;
  SetOptional(j, "reason", item.Reason);
  SetOptional(j, "last_error", item.LastError);
  j["queued_at"] = item.QueuedAt.FormatRFC3339Nano();
  j["updated_at"] = item.UpdatedAt.FormatRFC3339Nano();
  j["last_attempt_at"] = item.LastAttemptAt.FormatRFC3339Nano();
  return j;
}

// Returns true only if a row was inserted. Inbound, unidentified and delivered messages give false
// without an error, and so does a message already queued, where the conflict clause leaves
// RowsAffected at 0. Callers refresh the counts themselves, so a batch does it once.
Result<bool> Service::trackOutbound(const Context& ctx, const messages::StoredMessage& message) {
  if (message.Direction != messages::kDirectionOutbound || message.MessageID.empty()) {
    return false;
  }
  if (message.DeliveryState == messages::kStateDelivered) return false;
  const std::string now = timeString(clock_.Now());
  auto inserted = db_.Exec(ctx, kInsertQueueItem, message.MessageID, message.ConversationID,
                           message.RecipientFingerprint, kQueueStateQueued,
                           kQueueReasonDirectMessageFallback, now, now);
  if (!inserted) return Fail(Errorf("insert mailbox queue item: %w", inserted.error()));
  return inserted->RowsAffected > 0;
}

Result<void> Service::TrackOutbound(const Context& ctx, const messages::StoredMessage& message) {
  if (auto r = trackOutbound(ctx, message); !r) return Fail(r.error());
  return refreshCounts(ctx);
}

Result<int> Service::pruneDelivered(const Context& ctx) {
  auto deleted = db_.Exec(ctx, kPruneDelivered, messages::kStateDelivered);
  if (!deleted) return Fail(Errorf("prune delivered mailbox queue items: %w", deleted.error()));
  return static_cast<int>(deleted->RowsAffected);
}

// The limit bounds only the messages read for queueing; pruning covers the whole table. Added
// counts new rows, so a repeated sync over the same messages reports 0.
Result<SyncCounts> Service::SyncUndelivered(const Context& ctx, int limit) {
  auto undelivered = messages_.ListUndeliveredOutbound(ctx, limit);
  if (!undelivered) return Fail(undelivered.error());
  SyncCounts counts;
  for (const auto& message : *undelivered) {
    auto added = trackOutbound(ctx, message);
    if (!added) return Fail(added.error());
    if (*added) counts.Added++;
  }
  auto pruned = pruneDelivered(ctx);
  if (!pruned) return Fail(pruned.error());
  counts.Pruned = *pruned;
  if (auto r = refreshCounts(ctx); !r) return Fail(r.error());
  return counts;
}

Result<std::vector<QueueItem>> Service::listPending(const Context& ctx, int limit) const {
  if (limit < 1) limit = kDefaultPendingLimit;
  return listQueue(ctx, db_, "query pending mailbox queue items: %w",
                   "iterate pending mailbox queue items: %w", kListPending, kQueueStateQueued,
                   kQueueStateWaitingDiscovery, limit);
}

// Looks up each item of one batch at most once, because the list is read before any row changes.
// The result counts only items made ready: three items with one failed lookup give 2.
Result<int> Service::ResolveQueued(const Context& ctx, Resolver* resolver, int limit) {
  if (resolver == nullptr) {
    // Recorded as well as returned, so that State shows the cause.
    recordError(ErrResolverNotConfigured);
    return Fail(ErrResolverNotConfigured);
  }
  auto pending = listPending(ctx, limit);
  if (!pending) return Fail(pending.error());
  int resolved = 0;
  for (const auto& item : *pending) {
    if (auto err = ctx.Err()) return Fail(*err);
    // One time serves both the attempt and its outcome, so last_attempt_at and updated_at agree
    // after a completed lookup.
    const Time now = clock_.Now();
    // Counted before the lookup, so a lookup cut short still shows as an attempt. If this write
    // fails, the resolver is not called.
    if (auto r = markAttempt(ctx, item.MessageID, now); !r) return Fail(r.error());
    auto mailbox = resolver->ResolveMailbox(ctx, item.RecipientFingerprint, "");
    if (!mailbox) {
      // A failed lookup belongs to its item: its text is stored and the loop goes on. Only a
      // failed write ends the call.
      if (auto r = markWaitingDiscovery(ctx, item.MessageID, now, mailbox.error().Text()); !r) {
        return Fail(r.error());
      }
      recordResolution(item.RecipientFingerprint, "", mailbox.error());
      continue;
    }
    if (auto r = markReady(ctx, item.MessageID, now, *mailbox); !r) return Fail(r.error());
    recordResolution(mailbox->OwnerFingerprint, mailbox->MailboxFingerprint, std::nullopt);
    resolved++;
  }
  if (auto r = refreshCounts(ctx); !r) return Fail(r.error());
  return resolved;
}

// Has no state filter, so deposited items are listed until they are pruned.
Result<std::vector<QueueItem>> Service::ListQueue(const Context& ctx, int limit) const {
  if (limit < 1) limit = kDefaultListLimit;
  return listQueue(ctx, db_, "query mailbox queue: %w", "iterate mailbox queue: %w", kListQueue,
                   limit);
}

Result<std::vector<QueueItem>> Service::ListDepositable(const Context& ctx, int limit) const {
  if (limit < 1) limit = kDefaultDepositableLimit;
  return listQueue(ctx, db_, "query depositable mailbox queue items: %w",
                   "iterate depositable mailbox queue items: %w", kListDepositable,
                   kQueueStateReady, limit);
}

Result<void> Service::MarkDeposited(const Context& ctx, std::string_view messageID, Time at) {
  return markDepositOutcome(ctx, messageID, at, kQueueStateDeposited, "");
}

Result<void> Service::MarkDepositFailed(const Context& ctx, std::string_view messageID, Time at,
                                        std::string_view errorText) {
  // Looked up again rather than kept ready: the mailbox or its hints may be stale (a delegate
  // that moved or dropped the owner), and a ready item is never looked up again. The stale
  // mailbox stays until the next lookup replaces or clears it.
  return markDepositOutcome(ctx, messageID, at, kQueueStateWaitingDiscovery, errorText);
}

Result<void> Service::markDepositOutcome(const Context& ctx, std::string_view messageID, Time at,
                                         std::string_view state, std::string_view errorText) {
  // A zero time means now.
  if (at.IsZero()) at = clock_.Now();
  const std::string when = timeString(at);
  // The values follow the placeholders of kMarkDepositOutcome; the time appears twice, for
  // updated_at and last_attempt_at.
  const std::array<sqlite::Value, 5> args{state, when, when, errorText, messageID};
  if (auto r = execUpdate(ctx, kMarkDepositOutcome, args); !r) return r;
  return refreshCounts(ctx);
}

Result<void> Service::markAttempt(const Context& ctx, std::string_view messageID, Time at) {
  const std::string when = timeString(at);
  const std::array<sqlite::Value, 3> args{when, when, messageID};
  return execUpdate(ctx, kMarkAttempt, args);
}

Result<void> Service::markWaitingDiscovery(const Context& ctx, std::string_view messageID, Time at,
                                           std::string_view errorText) {
  const std::string when = timeString(at);
  const std::array<sqlite::Value, 4> args{kQueueStateWaitingDiscovery, when, errorText, messageID};
  return execUpdate(ctx, kMarkWaitingDiscovery, args);
}

Result<void> Service::markReady(const Context& ctx, std::string_view messageID, Time at,
                                const ResolvedMailbox& mailbox) {
  // Encoded before the update, so a failure here leaves the state and the old mailbox as they
  // were.
  auto hints = encodeHints(mailbox.EndpointHints);
  if (!hints) return Fail(hints.error());
  const std::string when = timeString(at);
  const std::array<sqlite::Value, 5> args{kQueueStateReady, mailbox.MailboxFingerprint, *hints,
                                          when, messageID};
  return execUpdate(ctx, kMarkReady, args);
}

// Runs an update keyed by message id. SQLite counts matched rows even when their values do not
// change, so zero rows means that the id is not queued, for instance because it was pruned. That
// is returned as ErrNoRows, unwrapped.
Result<void> Service::execUpdate(const Context& ctx, std::string_view sql,
                                 std::span<const sqlite::Value> args) {
  auto updated = db_.Exec(ctx, sql, args);
  if (!updated) return Fail(Errorf("update mailbox queue: %w", updated.error()));
  if (updated->RowsAffected == 0) return Fail(sqlite::ErrNoRows);
  return {};
}

}  // namespace norvex::mailbox
