/*
 * Keeps one row per message and recipient in the channel_delivery table and tracks two routes to
 * the recipient side by side: direct sending, in state and attempt_count, and a mailbox fallback,
 * in the mailbox_ columns. TrackOutbound inserts pending rows, the list functions pick rows that
 * are due on either route, and the Record, Set, Mark, Replace and Close functions each write an
 * outcome with one UPDATE. Reads share one column list and one scanner, which must agree on order.
 * Updates share one helper that reports a statement touching no row as ErrDeliveryNotFound. State
 * lives in the table alone, so the WHERE guards in the SQL are what keep a late result from
 * reopening a delivered row.
 */
#include "norvex/channels/exchange/delivery.h"

#include <chrono>
#include <span>

#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/channels/exchange/backlog_policy.h"
#include "norvex/storage/sqlite/conn.h"
#include "norvex/storage/sqlite/rows.h"
#include "norvex/storage/sqlite/store.h"

namespace norvex::exchange {

namespace {

// Stands in for a list or batch limit below 1.
constexpr int kDefaultListLimit = 32;

// The record's order, which is not the table's.
constexpr std::string_view kColumns =
    "delivery_id, channel_message_id, channel_id, recipient_fingerprint, transport_message_id, "
    "payload_json, state, attempt_count, last_attempt_at, acked_at, delivered_via, last_error, "
    "mailbox_state, mailbox_fingerprint, mailbox_attempt_count, mailbox_last_attempt_at, "
    "mailbox_next_attempt_at, mailbox_deposited_at, mailbox_hold_reason, mailbox_last_error, "
    "created_at";

// The tail is pasted into the SQL as it is, so it has to be fixed text with ? for values; the
// statements below all follow that.
std::string selectDeliveries(std::string_view rest) {
  return std::string("SELECT ").append(kColumns).append(" FROM channel_delivery ").append(rest);
}

// These strings are built during static initialization. kColumns and kFree are constexpr, so they
// are ready before any of them is assembled.
const std::string kLookupByID = selectDeliveries("WHERE delivery_id = ?");
const std::string kLookupByTransportMessageID =
    selectDeliveries("WHERE transport_message_id = ? LIMIT 1");
// Two rows are enough to tell a unique prefix from an ambiguous one, so the query stops there.
const std::string kLookupByPrefix =
    selectDeliveries("WHERE delivery_id LIKE ? ORDER BY created_at DESC, delivery_id DESC LIMIT 2");
// Times are compared through julianday because RFC 3339 texts with different fraction lengths do
// not sort by time: as text, "00.5Z" comes before "00Z". SQLite resolves these to milliseconds, so
// delivery_id settles ties and keeps the order stable.
const std::string kQueue = selectDeliveries(
    "WHERE channel_id = ? AND state <> 'delivered' ORDER BY julianday(created_at), delivery_id "
    "LIMIT ?");
const std::string kHistory = selectDeliveries(
    "WHERE channel_id = ? ORDER BY julianday(created_at) DESC, delivery_id DESC LIMIT ?");
// The condition both retry lists share. 'delivering' is included so that an attempt that never got
// an answer is taken up again. COALESCE matters: a bare NULL <> 'deposited' yields NULL, which
// would drop rows whose mailbox columns were never set. The trailing space separates it from the
// AND appended to it.
constexpr std::string_view kFree =
    "state IN ('pending', 'failed', 'delivering') AND COALESCE(mailbox_state, '') <> 'deposited' "
    "AND COALESCE(mailbox_hold_reason, '') = '' ";
// Binds the attempt limit, the cutoff time and the batch size, in that order. The cutoff is
// compared with the last attempt: with 12:00 given, a row last tried at 11:59 is taken and one
// tried at 12:01 is not. A row never tried passes at once.
const std::string kRetryable = selectDeliveries(std::string("WHERE ").append(kFree).append(
    "AND attempt_count < ? AND (last_attempt_at IS NULL OR last_attempt_at = '' OR "
    "julianday(last_attempt_at) <= julianday(?)) ORDER BY julianday(created_at), delivery_id "
    "LIMIT ?"));
// A recipient that just showed it can take its copies is sent the deposited ones too: the copy
// at its mailbox waits for its next fetch of it, and the direct ack closes the row by its id
// whichever copy it imports first.
const std::string kFailedTo = selectDeliveries(
    "WHERE state = 'failed' AND COALESCE(mailbox_hold_reason, '') = '' AND "
    "recipient_fingerprint = ? AND attempt_count < ? "
    "ORDER BY julianday(created_at), delivery_id LIMIT ?");
// Here the time is compared with the scheduled next attempt rather than the last one, and the
// limit applies to the mailbox counter, so used-up direct attempts do not end the mailbox route.
const std::string kMailboxRetryable = selectDeliveries(std::string("WHERE ").append(kFree).append(
    "AND COALESCE(mailbox_attempt_count, 0) < ? AND (mailbox_next_attempt_at IS NULL "
    "OR mailbox_next_attempt_at = '' OR julianday(mailbox_next_attempt_at) <= "
    "julianday(?)) ORDER BY julianday(created_at), delivery_id LIMIT ?"));

// OR IGNORE leaves an existing row with the same delivery_id untouched, its state, counters and
// payload included. The mailbox columns are not listed and start from the table's defaults.
constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO channel_delivery (delivery_id, channel_message_id, channel_id, "
    "recipient_fingerprint, transport_message_id, payload_json, state, attempt_count, "
    "last_attempt_at, acked_at, delivered_via, last_error, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, 0, NULL, NULL, ?, '', ?)";
// The guard on 'delivered' keeps an attempt that overlaps an ack from reopening the row. The
// caller then gets ErrDeliveryNotFound, although the row exists.
constexpr std::string_view kRecordAttempt =
    "UPDATE channel_delivery SET attempt_count = attempt_count + 1, last_attempt_at = ?, "
    "state = 'delivering', last_error = '' WHERE delivery_id = ? AND state <> 'delivered'";
// Replaces any earlier id, after which an ack naming the earlier one no longer finds this row.
// There is no state guard, so a delivered row is updated as well.
constexpr std::string_view kSetTransportMessageID =
    "UPDATE channel_delivery SET transport_message_id = ? WHERE delivery_id = ?";
// Works from any state, so a second ack overwrites the time and route of the first. The mailbox
// columns keep their values.
constexpr std::string_view kMarkDeliveredVia =
    "UPDATE channel_delivery SET state = 'delivered', acked_at = ?, delivered_via = ?, "
    "last_error = '' WHERE delivery_id = ?";
// A failed row is still in the set kFree selects, and attempt_count is left alone, so the row is
// retried until the count reaches the caller's limit.
constexpr std::string_view kMarkFailed =
    "UPDATE channel_delivery SET state = 'failed', last_error = ? WHERE delivery_id = ? AND "
    "state <> 'delivered'";
// A copy made again: its row starts over, direct attempts and mailbox fallback alike.
constexpr std::string_view kReplacePayload =
    "UPDATE channel_delivery SET payload_json = ?, state = 'pending', attempt_count = 0, "
    "last_attempt_at = NULL, last_error = '', transport_message_id = '', mailbox_state = '', "
    "mailbox_fingerprint = '', mailbox_attempt_count = 0, mailbox_next_attempt_at = NULL, "
    "mailbox_hold_reason = '', mailbox_last_error = '' WHERE delivery_id = ? AND "
    "state <> 'delivered'";
// Failed for good: held as discarded, so that neither retry list takes it again.
constexpr std::string_view kCloseFailed =
    "UPDATE channel_delivery SET state = 'failed', last_error = ?, mailbox_hold_reason = ?, "
    "mailbox_next_attempt_at = NULL WHERE delivery_id = ? AND state <> 'delivered'";
// A mailbox pass's mark clears the hold it worked under, but not the user's Discard, Purge or
// Prune, which may have landed while the pass ran.
#define NORVEX_KEEP_USER_HOLD                                                                 \
  "mailbox_hold_reason = CASE WHEN mailbox_hold_reason IN ('discarded', 'purged', 'pruned') " \
  "THEN mailbox_hold_reason ELSE '' END"
// Changes only the mailbox side; state stays as it was. The fingerprint is emptied because no
// delegate was involved in this pass. In the kept-hold CASE a NULL hold falls to ELSE and becomes
// an empty string, which kFree accepts.
constexpr std::string_view kMarkWaitingDiscovery =
    "UPDATE channel_delivery SET mailbox_state = 'waiting_discovery', "
    "mailbox_attempt_count = COALESCE(mailbox_attempt_count, 0) + 1, "
    "mailbox_last_attempt_at = ?, mailbox_next_attempt_at = ?, mailbox_fingerprint = "
    "'', " NORVEX_KEEP_USER_HOLD ", mailbox_last_error = ? WHERE delivery_id = ?";
// 'deposited' takes the row out of both retry lists, while state remains undelivered until an ack
// arrives. kFailedTo does not test mailbox_state, so it can still pick the row.
constexpr std::string_view kMarkDeposited =
    "UPDATE channel_delivery SET mailbox_state = 'deposited', "
    "mailbox_attempt_count = COALESCE(mailbox_attempt_count, 0) + 1, "
    "mailbox_last_attempt_at = ?, mailbox_deposited_at = ?, mailbox_next_attempt_at = NULL, "
    "mailbox_fingerprint = ?, " NORVEX_KEEP_USER_HOLD
    ", mailbox_last_error = '' "
    "WHERE delivery_id = ?";
// The 'failed' here is mailbox_state, not state. The row stays eligible for another mailbox pass
// once the next attempt time is reached.
constexpr std::string_view kMarkMailboxFailed =
    "UPDATE channel_delivery SET mailbox_state = 'failed', "
    "mailbox_attempt_count = COALESCE(mailbox_attempt_count, 0) + 1, "
    "mailbox_last_attempt_at = ?, mailbox_next_attempt_at = ?, mailbox_fingerprint = "
    "?, " NORVEX_KEEP_USER_HOLD ", mailbox_last_error = ? WHERE delivery_id = ?";
// Unlike the mailbox marks, this clears any hold, the user's included: the recipient has the
// message, so there is nothing left to hold back.
constexpr std::string_view kMarkByTransportMessageID =
    "UPDATE channel_delivery SET state = 'delivered', acked_at = ?, delivered_via = ?, "
    "mailbox_state = 'imported', mailbox_next_attempt_at = NULL, mailbox_hold_reason = '', "
    "last_error = '' WHERE transport_message_id = ?";

// Fingerprints are stored and compared by exact equality, so writers and readers must both pass
// through here; " AB12 " and "ab12" then name the same recipient.
std::string normalizeDeliveryFingerprint(std::string_view fingerprint) {
  return ToLower(TrimSpace(fingerprint));
}

// Produces the time text for every column written and every cutoff bound here, in the form
// ParseRFC3339 reads back.
std::string timeText(Time t) { return t.FormatRFC3339Nano(); }

// An optional time column: NULL or empty is the zero time.
Result<void> parseOptionalTime(const std::optional<std::string>& text, std::string_view column,
                               Time& out) {
  // Leaves out untouched, so the zero time comes from the caller's freshly made Delivery.
  if (!text || text->empty()) return {};
  Result<Time> t = ParseRFC3339(*text);
  if (!t) return Fail(Errorf("parse channel delivery %s: %w", column, t.error()));
  out = *t;
  return {};
}

// A payload text and its decoded record, for reading back rows just written with it: decoding a
// large record once instead of once per recipient. Skip leaves the payload empty, for a reader of
// the row's state alone.
struct KnownPayload {
  // A view, like the pointer below: the text and the decoded message must outlive every scan that
  // uses them.
  std::string_view Text;
  // When null, the scanner decodes the row's own payload.
  const protocol::ChannelTransportMessage* Message = nullptr;
  // Takes precedence over Message and also avoids the decoding cost and its possible failure.
  bool Skip = false;
};

// A template because it reads both the single row of QueryRow and the cursor of Query.
template <class RowScanner>
Result<Delivery> scanDelivery(const RowScanner& row, const KnownPayload& known = {}) {
  // Optionals let a NULL in any column through; below it becomes an empty string, a zero count or
  // a zero time, except for created_at, which must hold a time.
  std::optional<std::string> id, messageID, channelID, recipient, transportID, payload, state,
      lastAttempt, acked, via, lastError, mailboxState, mailboxFingerprint, mailboxLast,
      mailboxNext, mailboxDeposited, holdReason, mailboxError, createdAt;
  std::optional<int64_t> attempts, mailboxAttempts;
  // Scan binds by position, so this list must follow kColumns exactly. Most targets have the same
  // type, and swapping two of them would compile and silently fill the wrong fields. Note that the
  // mailbox count sits between the mailbox fingerprint and the mailbox times.
  if (auto r = row.Scan(id, messageID, channelID, recipient, transportID, payload, state, attempts,
                        lastAttempt, acked, via, lastError, mailboxState, mailboxFingerprint,
                        mailboxAttempts, mailboxLast, mailboxNext, mailboxDeposited, holdReason,
                        mailboxError, createdAt);
      !r) {
    return Fail(r.error());
  }
  Delivery d;
  d.DeliveryID = id.value_or("");
  d.ChannelMessageID = messageID.value_or("");
  d.ChannelID = channelID.value_or("");
  d.RecipientFingerprint = recipient.value_or("");
  d.TransportMessageID = transportID.value_or("");
  d.State = state.value_or("");
  d.AttemptCount = attempts.value_or(0);
  d.DeliveredVia = via.value_or("");
  d.LastError = lastError.value_or("");
  d.MailboxState = mailboxState.value_or("");
  d.MailboxFingerprint = mailboxFingerprint.value_or("");
  d.MailboxAttemptCount = mailboxAttempts.value_or(0);
  d.MailboxHoldReason = holdReason.value_or("");
  d.MailboxLastError = mailboxError.value_or("");
  if (known.Skip) {
    // The payload stays empty.
  } else if (known.Message != nullptr && payload && *payload == known.Text) {
    // The text comparison is needed because the insert may have been ignored: an older row with
    // the same id can hold a different payload, and that one has to be decoded instead.
    d.Payload = *known.Message;
  } else if (auto r = DecodeJSON(payload.value_or(""), d.Payload); !r) {
    return Fail(Errorf("decode channel delivery payload: %w", r.error()));
  }
  // Required, unlike the times below: a NULL or empty value is not a valid RFC 3339 time and fails
  // the row.
  Result<Time> created = ParseRFC3339(createdAt.value_or(""));
  if (!created) return Fail(Errorf("parse channel delivery created_at: %w", created.error()));
  d.CreatedAt = *created;
  // Pairs each text with its column name and target field, so that a parse error names the column
  // at fault.
  const std::pair<const std::optional<std::string>*, std::pair<std::string_view, Time*>> times[] = {
      {&lastAttempt, {"last_attempt_at", &d.LastAttemptAt}},
      {&acked, {"acked_at", &d.AckedAt}},
      {&mailboxLast, {"mailbox_last_attempt_at", &d.MailboxLastAttemptAt}},
      {&mailboxNext, {"mailbox_next_attempt_at", &d.MailboxNextAttemptAt}},
      {&mailboxDeposited, {"mailbox_deposited_at", &d.MailboxDepositedAt}},
  };
  for (const auto& [text, target] : times) {
    if (auto r = parseOptionalTime(*text, target.first, *target.second); !r) {
      return Fail(r.error());
    }
  }
  return d;
}

// One row by a unique key; nullopt without one. Errors are wrapped in wrapFormat.
Result<std::optional<Delivery>> lookupOne(const channels::Service& s, const Context& ctx,
                                          std::string_view sql, std::string_view key,
                                          std::string_view wrapFormat,
                                          const KnownPayload& known = {}) {
  auto row = s.db().QueryRow(ctx, sql, key);
  if (!row) {
    // A missing row is a normal answer, kept apart from a failed query so that callers can choose
    // between nullopt and ErrDeliveryNotFound.
    if (IsError(row.error(), sqlite::ErrNoRows)) return std::optional<Delivery>();
    return Fail(Errorf(wrapFormat, row.error()));
  }
  auto d = scanDelivery(*row, known);
  if (!d) return Fail(Errorf(wrapFormat, d.error()));
  return std::optional<Delivery>(std::move(*d));
}

// Every row of the query; the first row that cannot be read ends it with its own error.
Result<std::vector<Delivery>> listDeliveries(const channels::Service& s, const Context& ctx,
                                             std::string_view queryFormat,
                                             std::string_view iterateFormat, std::string_view sql,
                                             std::span<const sqlite::Value> args) {
  auto rows = s.db().Query(ctx, sql, args);
  if (!rows) return Fail(Errorf(queryFormat, rows.error()));
  // No KnownPayload is passed, so each row decodes its own payload, and one that does not decode
  // fails the whole list.
  return sqlite::CollectRows(*rows, iterateFormat,
                             [](const sqlite::Rows& row) { return scanDelivery(row); });
}

// Args must follow the order of the ? marks in sql, with the row's key last. SQLite counts matched
// rows even when the values do not change, so repeating a mark is no error. Zero rows means an
// unknown key or, for guarded statements, a row already delivered.
Result<void> execDeliveryUpdate(const channels::Service& s, const Context& ctx,
                                std::string_view sql, std::span<const sqlite::Value> args) {
  auto r = s.db().Exec(ctx, sql, args);
  if (!r) return Fail(Errorf("update channel delivery: %w", r.error()));
  if (r->RowsAffected == 0) return Fail(ErrDeliveryNotFound);
  return {};
}

// payload is the canonical JSON of the row's record, encoded once by the caller.
Result<void> insertDelivery(const channels::Service& s, const Context& ctx, const Delivery& d,
                            std::string_view payload) {
  const std::string createdAt = timeText(d.CreatedAt);
  // A BLOB, as the backlog sums payload sizes with LENGTH, which counts a text's characters.
  const sqlite::Value args[] = {d.DeliveryID,
                                d.ChannelMessageID,
                                d.ChannelID,
                                d.RecipientFingerprint,
                                d.TransportMessageID,
                                AsBytes(payload),
                                d.State,
                                d.DeliveredVia,
                                createdAt};
  // An ignored insert is also a success here; TrackOutbound finds out what is stored by reading
  // the row back.
  if (auto r = s.db().Exec(ctx, kInsert, args); !r) {
    return Fail(Errorf("insert channel delivery: %w", r.error()));
  }
  return {};
}

// The ref is resolved first and the query runs on the resolved channel's ID. The sql must take the
// channel id and then the limit, as kQueue and kHistory do.
Result<std::pair<channels::Channel, std::vector<Delivery>>> channelDeliveries(
    const channels::Service& s, const Context& ctx, std::string_view ref, int limit,
    const std::string& sql) {
  auto channel = s.lookupWithMetadata(ctx, ref);
  if (!channel) return Fail(channel.error());
  if (limit < 1) limit = kDefaultListLimit;
  const sqlite::Value args[] = {channel->first.ID, limit};
  auto rows = listDeliveries(s, ctx, "query channel deliveries: %w",
                             "iterate channel deliveries: %w", sql, args);
  if (!rows) return Fail(rows.error());
  return std::pair{std::move(channel->first), std::move(*rows)};
}

}  // namespace

// Lets callers pass a zero time for "now", taken from the service's clock rather than the
// system's.
Time nowIfZero(const channels::Service& s, Time t) { return t.IsZero() ? s.clock().Now() : t; }

// Message "m1" and fingerprint " AB12 " give "m1:ab12". The id depends on nothing else, so
// tracking the same message for the same recipient again lands on the same row. The message id
// keeps its case.
std::string deliveryID(std::string_view channelMessageID, std::string_view recipientFingerprint) {
  return std::string(TrimSpace(channelMessageID))
      .append(":")
      .append(normalizeDeliveryFingerprint(recipientFingerprint));
}

// Returns the stored rows, which for a message tracked before may already be past pending. No
// transaction is opened here: if a recipient fails, rows inserted before it remain unless the
// caller rolls them back. Calling again is harmless, since existing rows are kept and returned.
Result<std::vector<Delivery>> TrackOutbound(const channels::Service& s, const Context& ctx,
                                            const std::vector<records::Contact>& recipients,
                                            const protocol::ChannelTransportMessage& message) {
  std::vector<Delivery> out;
  out.reserve(recipients.size());
  // One payload for every row: encoded once, and decoded once as the rows read back hold it.
  Result<std::string> payload = CanonicalJSON(protocol::ToJSON(message));
  if (!payload) return Fail(Errorf("marshal channel delivery payload: %w", payload.error()));
  protocol::ChannelTransportMessage decoded;
  // A decoding failure is not reported here; the null pointer makes scanDelivery decode the
  // payload itself and return the error with its context.
  const bool decodes = static_cast<bool>(DecodeJSON(*payload, decoded));
  const KnownPayload known{*payload, decodes ? &decoded : nullptr};
  for (const records::Contact& recipient : recipients) {
    const std::string fingerprint = normalizeDeliveryFingerprint(recipient.Fingerprint);
    // Without a fingerprint there is no row key, so the contact is skipped and the result can be
    // shorter than recipients.
    if (fingerprint.empty()) continue;
    Delivery d;
    d.DeliveryID = deliveryID(message.MessageID, fingerprint);
    d.ChannelMessageID = std::string(TrimSpace(message.MessageID));
    d.ChannelID = std::string(TrimSpace(message.ChannelID));
    d.RecipientFingerprint = fingerprint;
    d.State = std::string(kDeliveryPending);
    d.CreatedAt = s.clock().Now();
    if (auto r = insertDelivery(s, ctx, d, *payload); !r) return Fail(r.error());
    // The row is read back instead of returning d, because an ignored insert leaves the older
    // state, counters and creation time in force.
    auto stored =
        lookupOne(s, ctx, kLookupByID, d.DeliveryID, "lookup channel delivery: %w", known);
    if (!stored) return Fail(stored.error());
    // OR IGNORE also swallows some constraint failures, such as a NOT NULL one; this check turns a
    // row dropped that way into an error.
    if (!*stored) return Fail(Errorf("channel delivery %s was not persisted", d.DeliveryID));
    out.push_back(std::move(**stored));
  }
  return out;
}

Result<std::optional<Delivery>> LookupDelivery(const channels::Service& s, const Context& ctx,
                                               std::string_view id) {
  return lookupOne(s, ctx, kLookupByID, TrimSpace(id), "lookup channel delivery: %w");
}

// For checks on state only: Payload comes back empty, so the result must not be used for sending.
Result<std::optional<Delivery>> LookupDeliveryState(const channels::Service& s, const Context& ctx,
                                                    std::string_view id) {
  return lookupOne(s, ctx, kLookupByID, TrimSpace(id), "lookup channel delivery: %w",
                   KnownPayload{.Text = {}, .Message = nullptr, .Skip = true});
}

Result<std::optional<Delivery>> LookupDeliveryByTransportMessageID(
    const channels::Service& s, const Context& ctx, std::string_view transportMessageID) {
  // Every row not yet attempted carries the empty id; none of them is the row of an envelope.
  if (TrimSpace(transportMessageID).empty()) return std::optional<Delivery>();
  return lookupOne(s, ctx, kLookupByTransportMessageID, TrimSpace(transportMessageID),
                   "lookup channel delivery by transport message id: %w");
}

Result<std::optional<Delivery>> LookupDeliveryByPrefix(const channels::Service& s,
                                                       const Context& ctx, std::string_view text) {
  const std::string_view prefix = TrimSpace(text);
  // An empty prefix would become the pattern "%", which matches every row.
  if (prefix.empty()) return std::optional<Delivery>();
  auto exact = LookupDelivery(s, ctx, prefix);
  // Returns both an error and an exact hit. Trying the full id first keeps "m1:ab" reachable even
  // when "m1:abc" also exists and the prefix alone would be ambiguous.
  if (!exact || *exact) return exact;
  const std::string pattern = std::string(prefix) + "%";
  const sqlite::Value args[] = {pattern};
  auto rows = listDeliveries(s, ctx, "lookup channel delivery by prefix: %w",
                             "iterate channel delivery prefix lookup: %w", kLookupByPrefix, args);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<Delivery>();
  if (rows->size() > 1) return Fail(Errorf("channel delivery prefix %q is ambiguous", prefix));
  return std::optional<Delivery>(std::move(rows->front()));
}

// Oldest first, everything not delivered, so rows that are held or out of attempts appear here
// though the retry lists pass them over.
Result<std::pair<channels::Channel, std::vector<Delivery>>> DeliveryQueue(
    const channels::Service& s, const Context& ctx, std::string_view ref, int limit) {
  return channelDeliveries(s, ctx, ref, limit, kQueue);
}

// Newest first and in any state, delivered rows included.
Result<std::pair<channels::Channel, std::vector<Delivery>>> DeliveryHistory(
    const channels::Service& s, const Context& ctx, std::string_view ref, int limit) {
  return channelDeliveries(s, ctx, ref, limit, kHistory);
}

// With a zero due the cutoff is now, so no waiting time since the last attempt is applied; a
// caller wanting a pause passes an earlier time. An attemptLimit below 1 counts as 1, which
// selects only rows never attempted.
Result<std::vector<Delivery>> ListRetryableDeliveries(const channels::Service& s,
                                                      const Context& ctx, Time due,
                                                      int attemptLimit, int batchLimit) {
  const std::string dueText = timeText(nowIfZero(s, due));
  const sqlite::Value args[] = {std::max(attemptLimit, 1), dueText,
                                batchLimit < 1 ? kDefaultListLimit : batchLimit};
  return listDeliveries(s, ctx, "query retryable channel deliveries: %w",
                        "iterate retryable channel deliveries: %w", kRetryable, args);
}

// Has no time condition: a failed row is returned however recently it was tried, as long as it is
// under the attempt limit and not held.
Result<std::vector<Delivery>> ListFailedDeliveriesTo(const channels::Service& s, const Context& ctx,
                                                     std::string_view recipientFingerprint,
                                                     int attemptLimit, int batchLimit) {
  const std::string recipient = normalizeDeliveryFingerprint(recipientFingerprint);
  const sqlite::Value args[] = {recipient, std::max(attemptLimit, 1),
                                batchLimit < 1 ? kDefaultListLimit : batchLimit};
  return listDeliveries(s, ctx, "query failed channel deliveries: %w",
                        "iterate failed channel deliveries: %w", kFailedTo, args);
}

Result<std::vector<Delivery>> ListMailboxRetryableDeliveries(const channels::Service& s,
                                                             const Context& ctx, Time due,
                                                             int attemptLimit, int batchLimit) {
  const std::string dueText = timeText(nowIfZero(s, due));
  const sqlite::Value args[] = {std::max(attemptLimit, 1), dueText,
                                batchLimit < 1 ? kDefaultListLimit : batchLimit};
  return listDeliveries(s, ctx, "query mailbox-retryable channel deliveries: %w",
                        "iterate mailbox-retryable channel deliveries: %w", kMailboxRetryable,
                        args);
}

// Counts the attempt and clears the last error, so it has to come before MarkDeliveryFailed for
// the same attempt; the other way round the failure would be wiped and the row left as delivering.
Result<void> RecordDeliveryAttempt(const channels::Service& s, const Context& ctx,
                                   std::string_view id, Time at) {
  const std::string atText = timeText(at);
  const sqlite::Value args[] = {atText, TrimSpace(id)};
  return execDeliveryUpdate(s, ctx, kRecordAttempt, args);
}

Result<void> SetTransportMessageID(const channels::Service& s, const Context& ctx,
                                   std::string_view id, std::string_view transportMessageID) {
  const sqlite::Value args[] = {TrimSpace(transportMessageID), TrimSpace(id)};
  return execDeliveryUpdate(s, ctx, kSetTransportMessageID, args);
}

Result<void> MarkDeliveredVia(const channels::Service& s, const Context& ctx, std::string_view id,
                              Time ackedAt, std::string_view via) {
  const std::string at = timeText(ackedAt);
  const sqlite::Value args[] = {at, TrimSpace(via), TrimSpace(id)};
  return execDeliveryUpdate(s, ctx, kMarkDeliveredVia, args);
}

Result<void> MarkDeliveryFailed(const channels::Service& s, const Context& ctx, std::string_view id,
                                std::string_view errorText) {
  const sqlite::Value args[] = {errorText, TrimSpace(id)};
  return execDeliveryUpdate(s, ctx, kMarkFailed, args);
}

// Emptying the transport id cuts the row loose from envelopes of the old copy, so an ack that
// names one cannot close it. SetTransportMessageID therefore has to come after this call, not
// before.
Result<void> ReplaceDeliveryPayload(const channels::Service& s, const Context& ctx,
                                    std::string_view id,
                                    const protocol::ChannelTransportMessage& message) {
  Result<std::string> payload = CanonicalJSON(protocol::ToJSON(message));
  if (!payload) return Fail(Errorf("marshal channel delivery payload: %w", payload.error()));
  // Bound as bytes, as insertDelivery does, so that LENGTH still measures the payload in bytes.
  const sqlite::Value args[] = {AsBytes(*payload), TrimSpace(id)};
  return execDeliveryUpdate(s, ctx, kReplacePayload, args);
}

// The hold reason is what makes this final: the retry queries, kFailedTo included, demand an empty
// one, and later mailbox marks keep it. ReplaceDeliveryPayload clears it and starts the row over.
Result<void> CloseDeliveryFailed(const channels::Service& s, const Context& ctx,
                                 std::string_view id, std::string_view errorText) {
  const sqlite::Value args[] = {errorText, kHoldDiscarded, TrimSpace(id)};
  return execDeliveryUpdate(s, ctx, kCloseFailed, args);
}

Result<void> MarkMailboxWaitingDiscovery(const channels::Service& s, const Context& ctx,
                                         std::string_view id, std::string_view errorText, Time at) {
  // Resolved once, so that the recorded attempt and the next one are measured from the same
  // moment.
  at = nowIfZero(s, at);
  // Must run before the update, which raises the count this delay is computed from.
  auto next = deliveryMailboxNextAttempt(s, ctx, id, at);
  if (!next) return Fail(next.error());
  const std::string atText = timeText(at), nextText = timeText(*next);
  const sqlite::Value args[] = {atText, nextText, errorText, TrimSpace(id)};
  return execDeliveryUpdate(s, ctx, kMarkWaitingDiscovery, args);
}

Result<void> MarkMailboxDeposited(const channels::Service& s, const Context& ctx,
                                  std::string_view id, std::string_view delegateFingerprint,
                                  Time at) {
  const std::string atText = timeText(nowIfZero(s, at));
  const std::string delegate = normalizeDeliveryFingerprint(delegateFingerprint);
  // The same moment is bound twice, as the last attempt and as the deposit time.
  const sqlite::Value args[] = {atText, atText, delegate, TrimSpace(id)};
  return execDeliveryUpdate(s, ctx, kMarkDeposited, args);
}

Result<void> MarkMailboxFailed(const channels::Service& s, const Context& ctx, std::string_view id,
                               std::string_view delegateFingerprint, std::string_view errorText,
                               Time at) {
  at = nowIfZero(s, at);
  // As with waiting for discovery, the delay is taken from the count before the update adds this
  // failure.
  auto next = deliveryMailboxNextAttempt(s, ctx, id, at);
  if (!next) return Fail(next.error());
  const std::string atText = timeText(at), nextText = timeText(*next);
  const std::string delegate = normalizeDeliveryFingerprint(delegateFingerprint);
  const sqlite::Value args[] = {atText, nextText, delegate, errorText, TrimSpace(id)};
  return execDeliveryUpdate(s, ctx, kMarkMailboxFailed, args);
}

Result<void> MarkDeliveredByTransportMessageID(const channels::Service& s, const Context& ctx,
                                               std::string_view transportMessageID, Time ackedAt,
                                               std::string_view via) {
  // An empty id would close every row not yet attempted at once.
  if (TrimSpace(transportMessageID).empty()) return Fail(ErrDeliveryNotFound);
  const std::string at = timeText(ackedAt);
  const sqlite::Value args[] = {at, TrimSpace(via), TrimSpace(transportMessageID)};
  return execDeliveryUpdate(s, ctx, kMarkByTransportMessageID, args);
}

// Doubles from one minute: attempts 1 to 6 wait 1, 2, 4, 8, 16 and 32 minutes, and from the
// seventh on the wait is one hour.
Duration mailboxRetryDelay(int64_t attempt) {
  using namespace std::chrono_literals;
  if (attempt < 1) attempt = 1;
  // 60 s << 6 is already past the hour: stop doubling before the shift can overflow.
  if (attempt > 6) return 1h;
  const Duration delay = Duration(60s) * (int64_t{1} << (attempt - 1));
  return delay > Duration(1h) ? Duration(1h) : delay;
}

Result<Time> deliveryMailboxNextAttempt(const channels::Service& s, const Context& ctx,
                                        std::string_view id, Time at) {
  auto row = LookupDelivery(s, ctx, id);
  if (!row) return Fail(row.error());
  if (!*row) return Fail(ErrDeliveryNotFound);
  // The stored count does not yet include the attempt being recorded, hence the + 1. With 2
  // stored, this is attempt 3, so a pass at 12:00 is followed by one due at 12:04.
  return at.Add(mailboxRetryDelay((*row)->MailboxAttemptCount + 1));
}

}  // namespace norvex::exchange
