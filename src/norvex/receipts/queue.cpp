/*
 * Holds sealed delivery receipts in an SQLite table until they are sent or given up. QueueEnvelope
 * adds a row with attempt count 1 that is due at once, ListRetryable hands out the due rows, and
 * after a try the caller either calls MarkAttemptFailed, which moves the due time back, or
 * DeleteQueued. ForceRetryNow puts a row back to count 1. The reads share one column list and one
 * row scanner, and the updates share one helper that turns an untouched table into an error.
 * Without a database, queueing fails, while the public reads come back empty and the updates
 * succeed without doing anything.
 */
#include <string>
#include <utility>

#include "norvex/base/bytes.h"
#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/identity/identity.h"
#include "norvex/messages/messages.h"
#include "norvex/receipts/service.h"
#include "norvex/storage/sqlite/rows.h"

namespace norvex::receipts {
namespace {

// Stands in for a limit below 1 in both list methods, so a caller passes 0 to get 32 rows.
constexpr int kDefaultLimit = 32;

// The fourteen columns in the order of QueuedEnvelope, NULLs read as their defaults, as
// scanQueuedEnvelope reads them.
constexpr std::string_view kQueueColumns =
    "receipt_message_id, recipient_fingerprint, COALESCE(kind, ''), COALESCE(target_type, ''), "
    "COALESCE(target_message_id, ''), COALESCE(channel_id, ''), "
    "COALESCE(channel_message_id, ''), envelope_json, COALESCE(attempt_count, 0), "
    "COALESCE(last_attempt_at, ''), COALESCE(next_attempt_at, ''), COALESCE(last_error, ''), "
    "created_at, updated_at";

// The rest is pasted into the statement as it stands, so pass fixed text here and bind values
// through the ? placeholders.
std::string selectQueue(std::string_view rest) {
  return Sprintf("SELECT %s FROM delivery_receipt_queue %s", kQueueColumns, rest);
}

const std::string kLookupQueued = selectQueue("WHERE receipt_message_id = ?");
// Two rows are enough to tell a unique prefix from an ambiguous one, so the query never reads
// further.
const std::string kLookupQueuedPrefix = selectQueue(
    "WHERE receipt_message_id LIKE ? ORDER BY updated_at DESC, receipt_message_id DESC LIMIT 2");
// Newest first. The order is by instant through julianday, not by the stored text, and the id
// breaks ties so that the result is stable.
const std::string kListQueued =
    selectQueue("ORDER BY julianday(updated_at) DESC, receipt_message_id DESC LIMIT ?");
// Due rows: no due time, or one not later than now. They are taken in due-instant order (the
// stored text does not sort in time order within a second); NULL and empty due times have no
// instant and sort first, along the due-instant index, so that the scan stops after limit rows.
const std::string kListRetryable = selectQueue(
    "WHERE (COALESCE(attempt_count, 0) < ? OR kind = ?) AND "
    "(next_attempt_at IS NULL OR next_attempt_at = '' "
    "OR julianday(next_attempt_at) <= julianday(?)) "
    "ORDER BY julianday(next_attempt_at), julianday(updated_at), receipt_message_id LIMIT ?");

// OR IGNORE leaves the first row as it is when the same receipt id is queued again. The count is
// the literal 1, so the fourteen columns take thirteen bound values, and the argument array in
// QueueEnvelope must follow this order.
constexpr std::string_view kInsertQueued =
    "INSERT OR IGNORE INTO delivery_receipt_queue (receipt_message_id, recipient_fingerprint, "
    "kind, target_type, target_message_id, channel_id, channel_message_id, envelope_json, "
    "attempt_count, last_attempt_at, next_attempt_at, last_error, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?)";
// The id is bound last here and in the next two statements, after the new values.
constexpr std::string_view kMarkAttemptFailed =
    "UPDATE delivery_receipt_queue SET attempt_count = ?, last_attempt_at = ?, "
    "next_attempt_at = ?, updated_at = ?, last_error = ? WHERE receipt_message_id = ?";
// Leaves last_attempt_at and last_error alone, so the record of the last failure survives a forced
// retry.
constexpr std::string_view kForceRetry =
    "UPDATE delivery_receipt_queue SET attempt_count = 1, next_attempt_at = ?, updated_at = ? "
    "WHERE receipt_message_id = ?";
constexpr std::string_view kDeleteQueued =
    "DELETE FROM delivery_receipt_queue WHERE receipt_message_id = ?";

// The format needs a %w for the parser's error. On failure the output time keeps its old value.
Result<void> parseTime(std::string_view text, std::string_view format, Time& out) {
  auto t = ParseRFC3339(text);
  if (!t) return Fail(Errorf(format, t.error()));
  out = *t;
  return {};
}

// Any reader of one row: a single-row result or a cursor's current row.
template <class QueueRowScanner>
Result<QueuedEnvelope> scanQueuedEnvelope(const QueueRowScanner& row) {
  QueuedEnvelope q;
  Bytes envelope;
  std::string lastAttempt, nextAttempt, createdAt, updatedAt;
  // Columns are matched by position alone: a change to kQueueColumns needs the same change in this
  // argument list. The times arrive as text and are parsed further down.
  if (auto r =
          row.Scan(q.MessageID, q.RecipientFingerprint, q.Kind, q.TargetType, q.TargetMessageID,
                   q.ChannelID, q.ChannelMessageID, envelope, q.AttemptCount, lastAttempt,
                   nextAttempt, q.LastError, createdAt, updatedAt);
      !r) {
    return Fail(r.error());
  }
  const std::string_view text = AsText(envelope);
  // The canonical decoder is tried first and its error is dropped. Text it rejects still gets a
  // chance through the general JSON reader, so a row fails here only when both refuse it, and the
  // error reported is the second one's.
  if (auto canonical = protocol::DecodeCanonicalDirectMessageEnvelope(text)) {
    q.Envelope = std::move(*canonical);
  } else {
    auto j = ParseJSON(text);
    if (!j) return Fail(Errorf("decode queued delivery receipt envelope: %w", j.error()));
    if (auto r = protocol::FromJSON(*j, q.Envelope); !r) {
      return Fail(Errorf("decode queued delivery receipt envelope: %w", r.error()));
    }
  }
  // The creation and update times are mandatory: text that doesn't parse fails the whole row, and
  // with it the list being read.
  if (auto r = parseTime(createdAt, "parse queued delivery receipt created_at: %w", q.CreatedAt);
      !r) {
    return Fail(r.error());
  }
  if (auto r = parseTime(updatedAt, "parse queued delivery receipt updated_at: %w", q.UpdatedAt);
      !r) {
    return Fail(r.error());
  }
  // NULL was turned into empty text by the query. Empty means no time, so the field keeps its zero
  // value instead of failing in the parser.
  if (!lastAttempt.empty()) {
    if (auto r = parseTime(lastAttempt, "parse queued delivery receipt last_attempt_at: %w",
                           q.LastAttemptAt);
        !r) {
      return Fail(r.error());
    }
  }
  if (!nextAttempt.empty()) {
    if (auto r = parseTime(nextAttempt, "parse queued delivery receipt next_attempt_at: %w",
                           q.NextAttemptAt);
        !r) {
      return Fail(r.error());
    }
  }
  return q;
}

}  // namespace

// Doubles the wait with each count from 2 up and stops at sixteen intervals. With a 10 s interval,
// count 4 runs the loop for n = 2 and 3, giving multiplier 4 and 40 s; count 6 reaches 16 and 160
// s, where it stays. A count below 2, or an interval of zero or less, means due now.
Time Service::NextAttemptAt(Time now, Duration interval, int64_t attemptCount) {
  if (interval <= Duration(0) || attemptCount < 2) return now;
  int64_t multiplier = 1;
  // The cap also ends the loop, so a huge count costs four rounds and cannot overflow the
  // multiplier.
  for (int64_t n = 2; n < attemptCount && multiplier < 16; ++n) multiplier *= 2;
  return now.Add(interval * multiplier);
}

Result<void> Service::QueueEnvelope(const Context& ctx, std::string_view recipientFingerprint,
                                    Time now, const protocol::DirectMessageEnvelope& envelope,
                                    std::string_view kind, std::string_view targetType,
                                    std::string_view targetMessageID, std::string_view channelID,
                                    std::string_view channelMessageID,
                                    std::string_view lastError) const {
  if (!db_) return Fail(Errorf("delivery receipt queue storage is not configured"));
  // Normalized before the check, so a recipient of blanks alone counts as missing.
  const std::string recipient = identity::NormalizeFingerprint(recipientFingerprint);
  if (recipient.empty()) {
    return Fail(Errorf("delivery receipt queue recipient fingerprint is required"));
  }
  // The key is computed from the envelope itself. The same envelope therefore meets its earlier
  // row, which is what makes queueing twice harmless.
  auto id = messages::MessageID(envelope);
  if (!id) return Fail(id.error());
  auto json = CanonicalJSON(protocol::ToJSON(envelope));
  if (!json) return Fail(Errorf("marshal queued delivery receipt envelope: %w", json.error()));
  // One text serves as last attempt, next attempt, created and updated time, so a new row is due
  // from the moment it is stored.
  const std::string at = nowOr(now).FormatRFC3339Nano();
  // A BLOB, as the sealed bytes are kept exactly as they were built.
  const sqlite::Value args[] = {*id,
                                recipient,
                                TrimSpace(kind),
                                TrimSpace(targetType),
                                TrimSpace(targetMessageID),
                                TrimSpace(channelID),
                                TrimSpace(channelMessageID),
                                sqlite::Value(AsBytes(*json)),
                                at,
                                at,
                                TrimSpace(lastError),
                                at,
                                at};
  // The affected row count is not looked at: an ignored duplicate is reported as success.
  if (auto r = db_->Exec(ctx, kInsertQueued, args); !r) {
    return Fail(Errorf("insert delivery receipt retry row: %w", r.error()));
  }
  return {};
}

Result<std::vector<QueuedEnvelope>> Service::ListRetryable(const Context& ctx, Time now,
                                                           int maxAttempts, int limit,
                                                           std::string_view pastLimitKind) const {
  if (!db_) return std::vector<QueuedEnvelope>();
  // With a maximum of 1, a freshly queued row is not listed, as its count of 1 is not below 1,
  // unless its kind is pastLimitKind.
  if (maxAttempts < 1) maxAttempts = 1;
  if (limit < 1) limit = kDefaultLimit;
  // No kind is empty, so an empty one lists no row past the limit.
  auto rows = db_->Query(ctx, kListRetryable, maxAttempts, std::string(pastLimitKind),
                         nowOr(now).FormatRFC3339Nano(), limit);
  if (!rows) return Fail(Errorf("query retryable delivery receipts: %w", rows.error()));
  return sqlite::CollectRows(*rows, "iterate retryable delivery receipts: %w",
                             scanQueuedEnvelope<sqlite::Rows>);
}

// Shows the queue as it is: rows that are not yet due or have used up their attempts are included.
Result<std::vector<QueuedEnvelope>> Service::ListQueued(const Context& ctx, int limit) const {
  if (!db_) return std::vector<QueuedEnvelope>();
  if (limit < 1) limit = kDefaultLimit;
  auto rows = db_->Query(ctx, kListQueued, limit);
  if (!rows) return Fail(Errorf("query queued delivery receipts: %w", rows.error()));
  return sqlite::CollectRows(*rows, "iterate queued delivery receipts: %w",
                             scanQueuedEnvelope<sqlite::Rows>);
}

// Uses the database without checking it, so the caller must have done so. No such row gives an
// empty optional, and an error is left for real failures.
Result<std::optional<QueuedEnvelope>> Service::lookupQueued(const Context& ctx,
                                                            std::string_view id) const {
  auto row = db_->QueryRow(ctx, kLookupQueued, TrimSpace(id));
  if (!row) {
    if (IsError(row.error(), sqlite::ErrNoRows)) return std::optional<QueuedEnvelope>();
    return Fail(Errorf("lookup queued delivery receipt: %w", row.error()));
  }
  auto q = scanQueuedEnvelope(*row);
  if (!q) return Fail(Errorf("lookup queued delivery receipt: %w", q.error()));
  return std::optional<QueuedEnvelope>(std::move(*q));
}

Result<std::optional<QueuedEnvelope>> Service::LookupByMessagePrefix(
    const Context& ctx, std::string_view prefix) const {
  if (!db_) return std::optional<QueuedEnvelope>();
  const std::string_view p = TrimSpace(prefix);
  // An empty prefix would become the pattern "%" and match the whole queue.
  if (p.empty()) return std::optional<QueuedEnvelope>();
  auto exact = lookupQueued(ctx, p);
  // Returns on a failure as well as on a hit. Trying the exact id first means a full id is found
  // even if it is also the start of a longer one.
  if (!exact || *exact) return exact;
  // SQLite's LIKE ignores ASCII case by default, so a prefix typed in upper case matches here
  // though the exact lookup misses it.
  auto rows = db_->Query(ctx, kLookupQueuedPrefix, std::string(p) + "%");
  if (!rows) return Fail(Errorf("lookup queued delivery receipt by prefix: %w", rows.error()));
  auto found = sqlite::CollectRows(*rows, "iterate queued delivery receipt prefix rows: %w",
                                   scanQueuedEnvelope<sqlite::Rows>);
  if (!found) return Fail(found.error());
  if (found->empty()) return std::optional<QueuedEnvelope>();
  if (found->size() > 1) return Fail(Errorf("queued delivery receipt prefix %q is ambiguous", p));
  return std::optional<QueuedEnvelope>(std::move(found->front()));
}

Result<void> Service::execQueueUpdate(const Context& ctx, std::string_view sql,
                                      std::span<const sqlite::Value> args) const {
  auto r = db_->Exec(ctx, sql, args);
  if (!r) return Fail(Errorf("update delivery receipt queue: %w", r.error()));
  // SQLite counts the rows that the WHERE clause matched, even if their values stay the same, so
  // zero means that no row has this id.
  if (r->RowsAffected == 0) return Fail(ErrQueuedReceiptNotFound);
  return {};
}

// The count is stored as given, not incremented: the caller passes the new total, which also sets
// the length of the wait.
Result<void> Service::MarkAttemptFailed(const Context& ctx, std::string_view receiptMessageID,
                                        std::string_view failure, Duration retryInterval,
                                        int64_t attemptCount, Time now) const {
  if (!db_) return {};
  // Resolved once, so that the attempt time and the due time derive from the same instant.
  now = nowOr(now);
  const std::string at = now.FormatRFC3339Nano();
  const std::string next = NextAttemptAt(now, retryInterval, attemptCount).FormatRFC3339Nano();
  const sqlite::Value args[] = {
      attemptCount, at, next, at, TrimSpace(failure), TrimSpace(receiptMessageID)};
  return execQueueUpdate(ctx, kMarkAttemptFailed, args);
}

// Makes an exhausted row eligible again: with a maximum of 8, count 8 is refused, while the count
// of 1 written here passes.
Result<void> Service::ForceRetryNow(const Context& ctx, std::string_view receiptMessageID,
                                    Time now) const {
  if (!db_) return {};
  const std::string at = nowOr(now).FormatRFC3339Nano();
  const sqlite::Value args[] = {at, at, TrimSpace(receiptMessageID)};
  return execQueueUpdate(ctx, kForceRetry, args);
}

// Deleting an id a second time gives ErrQueuedReceiptNotFound, so a caller that may race with
// another delete has to expect it.
Result<void> Service::DeleteQueued(const Context& ctx, std::string_view receiptMessageID) const {
  if (!db_) return {};
  const sqlite::Value args[] = {TrimSpace(receiptMessageID)};
  return execQueueUpdate(ctx, kDeleteQueued, args);
}

}  // namespace norvex::receipts
