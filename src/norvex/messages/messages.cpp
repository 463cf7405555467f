/*
 * Keeps direct messages and their delivery state in SQLite. A message is a row in messages plus a
 * record in message_delivery, written in one transaction by insertMessage for both sending and
 * receiving. An outbound message starts as pending, and the delivery updates move it to
 * delivering, failed or delivered; the list queries offer what is not yet delivered for another
 * try. A received envelope is checked, matched to a known peer and looked up by its message id, so
 * that a repeat is answered from the store. Conversations are keyed by the peer's fingerprint.
 */
#include "norvex/messages/messages.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/channels/pinned_members.h"
#include "norvex/contacts/contacts.h"
#include "norvex/contacts/stored_invite.h"
#include "norvex/crypto/direct_messages.h"

namespace norvex::messages {
namespace {

using protocol::DirectMessageEnvelope;

// The fifteen values every read selects, in the order scanStoredMessage reads them. The left
// join of ListConversation gives NULL delivery columns for a message without a record.
constexpr std::string_view kStoredMessageColumns =
    "SELECT m.id, COALESCE(md.message_id, ''), m.conversation_id, m.direction, "
    "m.sender_fingerprint, m.recipient_fingerprint, m.body_plaintext, m.body_ciphertext, "
    "m.created_at, COALESCE(md.state, ''), COALESCE(md.attempt_count, 0), "
    "COALESCE(md.last_attempt_at, ''), COALESCE(md.acked_at, ''), "
    "COALESCE(md.delivered_via, ''), COALESCE(md.last_error, '')";

// Runs at start-up to build the query constants below. That works because kStoredMessageColumns is
// a compile-time constant and so is ready before them.
std::string selectStoredMessages(std::string_view rest) {
  std::string sql(kStoredMessageColumns);
  sql.append(rest);
  return sql;
}

// A conversation in time order: by second, then local fractions by their instant, then an
// inbound message's whole second (the wire carries only the second it was sent in) after the
// fractions of that second, as its text sorted; the conversation's instant index serves it.
// The stored text alone does not sort fractions in time order (".12Z" before ".1Z").
const std::string kListConversation = selectStoredMessages(
    " FROM messages m LEFT JOIN message_delivery md ON md.message_row_id = m.id "
    "WHERE m.conversation_id = ? ORDER BY substr(m.created_at, 1, 19), "
    "instr(m.created_at, '.') = 0, julianday(m.created_at), m.id");

// kListConversation's order reversed, over the same index.
constexpr std::string_view kListInboundTextsNewestFirst =
    "SELECT m.id, m.sender_fingerprint, m.body_plaintext FROM messages m "
    "WHERE m.conversation_id = ? AND m.direction = ? ORDER BY substr(m.created_at, 1, 19) DESC, "
    "instr(m.created_at, '.') = 0 DESC, julianday(m.created_at) DESC, m.id DESC";

// Every index on the conversation holds the row id: no row is read.
constexpr std::string_view kLastRowID =
    "SELECT COALESCE(MAX(id), 0) FROM messages WHERE conversation_id = ?";

// Starts from the delivery record and needs its message row: a record whose message is gone is not
// found. ReceiveDirect has its own path for that case.
const std::string kLookupMessageByID = selectStoredMessages(
    " FROM message_delivery md JOIN messages m ON m.id = md.message_row_id "
    "WHERE md.message_id = ?");

// Outbound rows carry local times, ordered as instants (to the millisecond, then row).
const std::string kListRetryableOutbound = selectStoredMessages(
    " FROM message_delivery md JOIN messages m ON m.id = md.message_row_id "
    "WHERE md.direction = 'outbound' AND md.state IN ('pending', 'failed', 'delivering') "
    "AND md.attempt_count < ? AND (md.last_attempt_at IS NULL OR md.last_attempt_at = '' OR "
    "julianday(md.last_attempt_at) <= julianday(?)) ORDER BY julianday(m.created_at), m.id LIMIT "
    "?");

// Takes the same states as the retry list but looks neither at the attempt count nor at the last
// attempt, so messages that have used up their attempts are still listed.
const std::string kListUndeliveredOutbound = selectStoredMessages(
    " FROM message_delivery md JOIN messages m ON m.id = md.message_row_id "
    "WHERE md.direction = 'outbound' AND md.state IN ('pending', 'delivering', 'failed') "
    "ORDER BY julianday(m.created_at), m.id LIMIT ?");

constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (conversation_id, direction, sender_fingerprint, "
    "recipient_fingerprint, body_plaintext, body_ciphertext, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";

// last_attempt_at is not set here; the retry query takes both NULL and an empty text as not yet
// tried, so a new pending message is due at once.
constexpr std::string_view kInsertDeliveryRecord =
    "INSERT INTO message_delivery (message_id, message_row_id, conversation_id, direction, "
    "state, attempt_count, acked_at, delivered_via, last_error, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The count is raised inside SQL, so no attempt is lost between a read and a write. The state
// guard keeps a late attempt from reopening a delivered message.
constexpr std::string_view kRecordDeliveryAttempt =
    "UPDATE message_delivery SET attempt_count = attempt_count + 1, last_attempt_at = ?, "
    "state = ?, last_error = '' WHERE message_id = ? AND state <> 'delivered'";

// Has no guard on the state: a second acknowledgement matches the row again, succeeds and replaces
// the time and path.
constexpr std::string_view kMarkDeliveredVia =
    "UPDATE message_delivery SET state = ?, acked_at = ?, delivered_via = ?, last_error = '' "
    "WHERE message_id = ?";

// Leaves attempt_count alone, as RecordDeliveryAttempt has already counted the try. A failure that
// arrives after delivery changes nothing.
constexpr std::string_view kMarkDeliveryFailed =
    "UPDATE message_delivery SET state = ?, last_error = ? WHERE message_id = ? AND "
    "state <> 'delivered'";

// Used when the caller gives a batch limit below 1.
constexpr int kDefaultRetryBatch = 32;
constexpr int kDefaultUndeliveredBatch = 128;

// Keys of different lengths are unequal; two empty ones are equal, so callers must treat an absent
// key themselves.
bool sameKey(const Bytes& a, const Bytes& b) { return std::ranges::equal(a, b); }

// Reads one message from a single-row result or from the current row of a multi-row one, so
// that every query reads its columns the same way.
template <class RowScanner>
Result<StoredMessage> scanStoredMessage(const RowScanner& row) {
  StoredMessage m;
  // body_ciphertext is selected without COALESCE and may be NULL, hence the optional. A NULL or
  // empty column leaves m.Envelope at its default.
  std::optional<std::string> envelope;
  // Times are read as text first because an empty text stands for "no time", which the parser
  // would refuse.
  std::string createdAt;
  std::string lastAttemptAt;
  std::string ackedAt;
  if (auto r =
          row.Scan(m.ID, m.MessageID, m.ConversationID, m.Direction, m.SenderFingerprint,
                   m.RecipientFingerprint, m.BodyPlaintext, envelope, createdAt, m.DeliveryState,
                   m.AttemptCount, lastAttemptAt, ackedAt, m.DeliveredVia, m.LastError);
      !r) {
    return Fail(r.error());
  }
  // The envelope column is read back the way insertMessage wrote it, in one pass: a conversation
  // is read back whole, and the general decoder costs most of that. Anything not in exactly that
  // form is left to the general decoder.
  if (envelope && !envelope->empty()) {
    if (auto canonical = protocol::DecodeCanonicalDirectMessageEnvelope(*envelope)) {
      m.Envelope = std::move(*canonical);
    } else if (auto r = DecodeJSON(*envelope, m.Envelope); !r) {
      return Fail(Errorf("decode envelope: %w", r.error()));
    }
  }
  // A message must have a creation time: an empty or malformed one fails the whole row, unlike the
  // two delivery times below.
  auto created = ParseRFC3339(createdAt);
  if (!created) return Fail(Errorf("parse message created_at: %w", created.error()));
  m.CreatedAt = *created;
  // No attempt yet: LastAttemptAt stays at its default value.
  if (!lastAttemptAt.empty()) {
    auto t = ParseRFC3339(lastAttemptAt);
    if (!t) return Fail(Errorf("parse delivery last_attempt_at: %w", t.error()));
    m.LastAttemptAt = *t;
  }
  if (!ackedAt.empty()) {
    auto t = ParseRFC3339(ackedAt);
    if (!t) return Fail(Errorf("parse delivery acked_at: %w", t.error()));
    m.AckedAt = *t;
  }
  return m;
}

// Runs a list query; the first row that cannot be read ends it with that row's failure.
template <class... Args>
Result<std::vector<StoredMessage>> listStoredMessages(const Context& ctx, sqlite::Conn db,
                                                      std::string_view queryFormat,
                                                      std::string_view iterateFormat,
                                                      std::string_view sql, const Args&... args) {
  // The two formats tell a query that could not start from one that broke while its rows were
  // read.
  auto rows = db.Query(ctx, sql, args...);
  if (!rows) return Fail(Errorf(queryFormat, rows.error()));
  return sqlite::CollectRows(*rows, iterateFormat, scanStoredMessage<sqlite::Rows>);
}

Result<std::optional<StoredMessage>> lookupMessageByID(const Context& ctx, sqlite::Conn db,
                                                       std::string_view messageID) {
  auto row = db.QueryRow(ctx, kLookupMessageByID, messageID);
  if (!row) {
    // QueryRow reports a missing row as an error. Here it is an ordinary answer, an empty
    // optional, so that callers can tell "not seen before" from a failed read.
    if (IsError(row.error(), sqlite::ErrNoRows)) return std::optional<StoredMessage>();
    return Fail(Errorf("lookup message by id: %w", row.error()));
  }
  auto m = scanStoredMessage(*row);
  if (!m) return Fail(Errorf("lookup message by id: %w", m.error()));
  return std::optional<StoredMessage>(std::move(*m));
}

// What insertMessage writes; the record starts with no attempt, path or error.
struct NewMessage {
  // May be left empty; insertMessage then derives it from the envelope.
  std::string MessageID;
  std::string ConversationID;
  std::string_view Direction;
  std::string SenderFingerprint;
  std::string RecipientFingerprint;
  std::string Body;
  // Borrowed and not checked for null: it must be set, and the envelope must outlive the
  // insertMessage call.
  const DirectMessageEnvelope* Envelope = nullptr;
  Time CreatedAt;
  std::string_view State;
  Time AckedAt;
};

// Needs m.ID, so it can run only after the message row has been inserted: that id is what ties the
// record to its message.
Result<void> insertDeliveryRecord(const Context& ctx, sqlite::Conn tx, const StoredMessage& m) {
  // A zero time is stored as NULL, which the read query turns into an empty text and
  // scanStoredMessage into a zero time again.
  std::optional<std::string> ackedAt;
  if (!m.AckedAt.IsZero()) ackedAt = m.AckedAt.FormatRFC3339Nano();
  auto r = tx.Exec(ctx, kInsertDeliveryRecord, m.MessageID, m.ID, m.ConversationID, m.Direction,
                   m.DeliveryState, m.AttemptCount, ackedAt, m.DeliveredVia, m.LastError,
                   m.CreatedAt.FormatRFC3339Nano());
  if (!r) return Fail(Errorf("insert message delivery: %w", r.error()));
  return {};
}

// Writes the message row and its delivery record inside the caller's transaction, so that a
// failed second insert leaves no message without its record once the caller rolls back.
Result<StoredMessage> insertMessage(const Context& ctx, sqlite::Conn tx, NewMessage in) {
  const DirectMessageEnvelope& envelope = *in.Envelope;
  if (in.MessageID.empty()) {
    auto id = MessageID(envelope);
    if (!id) return Fail(id.error());
    in.MessageID = std::move(*id);
  }
  // The whole envelope is stored as canonical JSON, not just its encrypted part. Keep this form:
  // scanStoredMessage has a fast decoder for it, and another form would send each row through the
  // slow one.
  auto envelopeJSON = CanonicalJSON(protocol::ToJSON(envelope));
  if (!envelopeJSON) return Fail(Errorf("marshal envelope: %w", envelopeJSON.error()));
  const std::string createdAt = in.CreatedAt.FormatRFC3339Nano();
  auto inserted =
      tx.Exec(ctx, kInsertMessage, in.ConversationID, in.Direction, in.SenderFingerprint,
              in.RecipientFingerprint, in.Body, AsBytes(*envelopeJSON), createdAt);
  if (!inserted) return Fail(Errorf("insert message: %w", inserted.error()));

  // The result is put together from the input instead of being read back. The strings are moved
  // out of in only now, after the statement that binds them has run.
  StoredMessage m;
  // The database assigns the row id, and the delivery record below needs it.
  m.ID = inserted->LastInsertId;
  m.MessageID = std::move(in.MessageID);
  m.ConversationID = std::move(in.ConversationID);
  m.Direction = std::string(in.Direction);
  m.SenderFingerprint = std::move(in.SenderFingerprint);
  m.RecipientFingerprint = std::move(in.RecipientFingerprint);
  m.BodyPlaintext = std::move(in.Body);
  m.Envelope = envelope;
  m.CreatedAt = in.CreatedAt;
  m.DeliveryState = std::string(in.State);
  m.AckedAt = in.AckedAt;
  if (auto r = insertDeliveryRecord(ctx, tx, m); !r) return Fail(r.error());
  return m;
}

}  // namespace

// Duplicate detection in ReceiveDirect rests on this: the same envelope has to give the same id
// each time it arrives.
Result<std::string> MessageID(const DirectMessageEnvelope& envelope) {
  return crypto::MessageID(envelope);
}

// Seals the text for the contact and stores it as pending; nothing is sent here. The stored
// message is returned only after the commit, so a caller that passes it on for delivery can rely
// on its record being there.
Result<StoredMessage> Service::SendDirect(const Context& ctx, const identity::LocalIdentity& local,
                                          const contacts::Contact& contact,
                                          std::string_view text) const {
  // Sealing and the id come before the transaction, so a failure in either touches no rows and the
  // connection is not held during the cryptography.
  auto envelope = crypto::SealDirect(local, contact, AsBytes(text), clock_);
  if (!envelope) return Fail(envelope.error());
  auto id = MessageID(*envelope);
  if (!id) return Fail(id.error());
  const Time createdAt = clock_.Now();

  auto tx = db_.Begin(ctx);
  if (!tx) return Fail(Errorf("begin send message: %w", tx.error()));
  auto stored = insertMessage(ctx, *tx,
                              {.MessageID = std::move(*id),
                               .ConversationID = contact.Fingerprint,
                               .Direction = kDirectionOutbound,
                               .SenderFingerprint = local.Fingerprint,
                               .RecipientFingerprint = contact.Fingerprint,
                               .Body = std::string(text),
                               .Envelope = &*envelope,
                               .CreatedAt = createdAt,
                               .State = kStatePending,
                               .AckedAt = Time()});
  if (!stored) return Fail(stored.error());
  if (auto r = tx->Commit(); !r) return Fail(Errorf("commit send message: %w", r.error()));
  return stored;
}

// Takes in one envelope and returns the stored message, the peer and whether it was a repeat. The
// header checks come first, since they need neither the database nor a key; then the sender must
// be a known peer, and only then does the transaction begin.
Result<ReceivedMessage> Service::ReceiveDirect(const Context& ctx,
                                               const identity::LocalIdentity& local,
                                               const DirectMessageEnvelope& envelope) const {
  if (envelope.Version != protocol::kDirectMessageEnvelopeVersion) {
    return Fail(Errorf("unsupported direct message version %d", envelope.Version));
  }
  if (envelope.Type != protocol::kEnvelopeTypeDirectMessage) {
    return Fail(Errorf("unexpected message type %q", envelope.Type));
  }
  if (envelope.RecipientFingerprint != local.Fingerprint) {
    return Fail(Errorf("message recipient %s does not match local identity",
                       envelope.RecipientFingerprint));
  }
  // Looks the sender up by the fingerprint the envelope claims. That claim alone proves nothing;
  // the keys found here are what OpenDirect works with below. A sender who is neither a contact
  // nor a pinned member ends the receive with an error.
  auto peer = GetConversationContact(ctx, db_, *storageKey_, envelope.SenderFingerprint);
  if (!peer) return Fail(peer.error());
  auto id = MessageID(envelope);
  if (!id) return Fail(id.error());

  // The duplicate test and both inserts hold the connection together: the direct stream and a
  // mailbox fetch may hand over the same envelope at once, and the later one must find the
  // earlier one's rows rather than half of them.
  auto tx = db_.Begin(ctx);
  if (!tx) return Fail(Errorf("begin receive message: %w", tx.error()));
  // Must read through the transaction and not through db_, so that the answer still holds when the
  // inserts run.
  auto existing = lookupMessageByID(ctx, *tx, *id);
  if (!existing) return Fail(existing.error());
  if (*existing) {
    // A repeat is answered from the store; its signature is not checked again.
    return ReceivedMessage{std::move(**existing), std::move(*peer), true};
  }

  // Comes after the duplicate test, so a repeat costs no decryption, and before the inserts, so an
  // envelope that cannot be opened leaves no rows.
  auto body = crypto::OpenDirect(local, *peer, envelope);
  if (!body) return Fail(body.error());
  // The time comes from the envelope's whole seconds, with the local clock passed in for the
  // clamping, so an inbound message is not simply stamped with its arrival.
  const Time createdAt = protocol::ClampedUnixOrNow(envelope.CreatedAtUnix, clock_.Now());
  NewMessage in{.MessageID = *id,
                .ConversationID = peer->Fingerprint,
                .Direction = kDirectionInbound,
                .SenderFingerprint = peer->Fingerprint,
                .RecipientFingerprint = local.Fingerprint,
                .Body = std::string(AsText(*body)),
                .Envelope = &envelope,
                .CreatedAt = createdAt,
                .State = kStateReceived,
                .AckedAt = Time()};
  // Passes a copy of in: the repeat path below still needs its fields when the insert fails.
  auto stored = insertMessage(ctx, *tx, in);
  if (!stored) {
    // Only a broken constraint can mean a repeat. Other failures are returned as they are, and
    // nothing is committed.
    if (!IsError(stored.error(), sqlite::ErrConstraint)) return Fail(stored.error());
    // A record of this id that the lookup could not see (one without its message row) is still
    // this envelope having been taken in before: report the repeat and write nothing. Inside a
    // caller's transaction only this receive's rows are undone.
    if (auto r = tx->Rollback(); !r)
      return Fail(Errorf("roll back receive message: %w", r.error()));
    // Reads through db_, as the transaction has ended with the rollback. The row may still be
    // missing, because the lookup joins the message row and a record without one does not match.
    auto again = LookupMessageByID(ctx, *id);
    if (!again) return Fail(again.error());
    // With no row to return, the answer is built from the envelope just opened. Its ID and
    // delivery state stay at their defaults, so callers must not use it to address a stored row.
    StoredMessage seen;
    if (*again) {
      seen = std::move(**again);
    } else {
      seen.MessageID = std::move(in.MessageID);
      seen.ConversationID = std::move(in.ConversationID);
      seen.Direction = std::string(in.Direction);
      seen.SenderFingerprint = std::move(in.SenderFingerprint);
      seen.RecipientFingerprint = std::move(in.RecipientFingerprint);
      seen.BodyPlaintext = std::move(in.Body);
      seen.Envelope = envelope;
      seen.CreatedAt = createdAt;
    }
    // The last field is true for a repeat, here and in the early return above, and false for a
    // message stored by this call.
    return ReceivedMessage{std::move(seen), std::move(*peer), true};
  }
  if (auto r = tx->Commit(); !r) return Fail(Errorf("commit receive message: %w", r.error()));
  return ReceivedMessage{std::move(*stored), std::move(*peer), false};
}

// Includes messages that have no delivery record; their delivery fields come back empty and their
// attempt count as 0.
Result<std::vector<StoredMessage>> Service::ListConversation(
    const Context& ctx, std::string_view conversationID) const {
  return listStoredMessages(ctx, db_, "query messages: %w", "iterate messages: %w",
                            kListConversation, conversationID);
}

// A lighter read than ListConversation: three columns, with no envelope to decode and no times to
// parse. Filtering on direction leaves out the messages sent from here.
Result<std::vector<InboundText>> Service::ListInboundTextsNewestFirst(
    const Context& ctx, std::string_view conversationID) const {
  auto rows = db_.Query(ctx, kListInboundTextsNewestFirst, conversationID, kDirectionInbound);
  if (!rows) return Fail(Errorf("query messages: %w", rows.error()));
  return sqlite::CollectRows(
      *rows, "iterate messages: %w", [](const sqlite::Rows& row) -> Result<InboundText> {
        InboundText t;
        if (auto r = row.Scan(t.ID, t.SenderFingerprint, t.BodyPlaintext); !r) {
          return Fail(r.error());
        }
        return t;
      });
}

// Gives 0 for a conversation without messages: MAX over no rows is NULL, which the query replaces,
// so there is one row to scan in either case.
Result<int64_t> Service::LastRowID(const Context& ctx, std::string_view conversationID) const {
  auto row = db_.QueryRow(ctx, kLastRowID, conversationID);
  if (!row) return Fail(Errorf("query last message row: %w", row.error()));
  int64_t id = 0;
  if (auto r = row->Scan(id); !r) return Fail(Errorf("query last message row: %w", r.error()));
  return id;
}

Result<std::optional<StoredMessage>> Service::LookupMessageByID(const Context& ctx,
                                                                std::string_view messageID) const {
  return lookupMessageByID(ctx, db_, messageID);
}

// Lists outbound messages due for another try, oldest first. A message qualifies while its count
// is below attemptLimit and its last attempt is not later than cutoff. With a limit of 3, one
// tried twice is listed and one tried three times is not.
Result<std::vector<StoredMessage>> Service::ListRetryableOutbound(const Context& ctx, Time cutoff,
                                                                  int attemptLimit,
                                                                  int batchLimit) const {
  // A zero cutoff means now, so that earlier attempts impose no waiting time.
  if (cutoff.IsZero()) cutoff = clock_.Now();
  // A limit below 1 would match no message; raised to 1, it lists those with no attempt so far.
  if (attemptLimit < 1) attemptLimit = 1;
  if (batchLimit < 1) batchLimit = kDefaultRetryBatch;
  return listStoredMessages(ctx, db_, "query retryable outbound messages: %w",
                            "iterate retryable outbound messages: %w", kListRetryableOutbound,
                            attemptLimit, cutoff.FormatRFC3339Nano(), batchLimit);
}

Result<std::vector<StoredMessage>> Service::ListUndeliveredOutbound(const Context& ctx,
                                                                    int batchLimit) const {
  if (batchLimit < 1) batchLimit = kDefaultUndeliveredBatch;
  return listStoredMessages(ctx, db_, "query undelivered outbound messages: %w",
                            "iterate undelivered outbound messages: %w", kListUndeliveredOutbound,
                            batchLimit);
}

// Sets the state to delivering and clears the last error. As the retry query also lists delivering
// messages, one whose attempt never reports back is picked up again once its last attempt is old
// enough.
Result<void> Service::RecordDeliveryAttempt(const Context& ctx, std::string_view messageID,
                                            Time attemptedAt) const {
  const std::string at = attemptedAt.FormatRFC3339Nano();
  // The values follow the order of the question marks in the statement, here time, state, id. The
  // other updates order theirs differently, so change a statement and its array together.
  const sqlite::Value args[] = {at, kStateDelivering, messageID};
  return execDeliveryUpdate(ctx, kRecordDeliveryAttempt, args);
}

Result<void> Service::MarkDelivered(const Context& ctx, std::string_view messageID,
                                    Time ackedAt) const {
  return MarkDeliveredVia(ctx, messageID, ackedAt, kDeliveredViaDirectAck);
}

// Stores the path by which the message arrived, without surrounding blanks, and clears any earlier
// error. MarkDelivered is the same call with the direct acknowledgement as its path.
Result<void> Service::MarkDeliveredVia(const Context& ctx, std::string_view messageID, Time ackedAt,
                                       std::string_view deliveredVia) const {
  const std::string at = ackedAt.FormatRFC3339Nano();
  const sqlite::Value args[] = {kStateDelivered, at, TrimSpace(deliveredVia), messageID};
  return execDeliveryUpdate(ctx, kMarkDeliveredVia, args);
}

// Keeps the reason in last_error until the next attempt or a delivery clears it. The message stays
// in the retry list while it has attempts left.
Result<void> Service::MarkDeliveryFailed(const Context& ctx, std::string_view messageID,
                                         std::string_view errorText) const {
  const sqlite::Value args[] = {kStateFailed, errorText, messageID};
  return execDeliveryUpdate(ctx, kMarkDeliveryFailed, args);
}

Result<void> Service::execDeliveryUpdate(const Context& ctx, std::string_view sql,
                                         std::span<const sqlite::Value> args) const {
  auto r = db_.Exec(ctx, sql, args);
  if (!r) return Fail(Errorf("update message delivery: %w", r.error()));
  // An update that matches no row is an error. For the two guarded statements this also covers a
  // message that is already delivered, so the error does not prove that the id is unknown.
  if (r->RowsAffected == 0) return Fail(ErrDeliveryRecordNotFound);
  return {};
}

// Tells whether a fingerprint is known as a contact or a channel member without opening the invite
// or comparing keys. It can therefore say yes where GetConversationContact still fails, for
// instance on an invite that cannot be opened.
Result<bool> ConversationPeerListed(const Context& ctx, sqlite::Conn db,
                                    std::string_view fingerprint) {
  auto row = db.QueryRow(ctx,
                         "SELECT EXISTS(SELECT 1 FROM contacts WHERE fingerprint = ?1) "
                         "OR EXISTS(SELECT 1 FROM channel_members WHERE fingerprint = ?1)",
                         fingerprint);
  if (!row) return Fail(Errorf("lookup conversation peer: %w", row.error()));
  int64_t listed = 0;
  if (auto r = row->Scan(listed); !r)
    return Fail(Errorf("lookup conversation peer: %w", r.error()));
  return listed != 0;
}

namespace {

// The conversation's own read of a contact row: the peer's name, keys, invite and time, without
// the profile texts, which stay in the contact book.
Result<std::optional<contacts::Contact>> lookupContact(const Context& ctx, sqlite::Conn db,
                                                       const SecretBytes& storageKey,
                                                       std::string_view fingerprint) {
  // Verified and the invite are read as well, because this contact is returned whole when the
  // roster does not contradict it.
  auto row = db.QueryRow(ctx,
                         "SELECT fingerprint, nickname, identity_public_key, device_public_key, "
                         "invite_blob, verified, created_at FROM contacts WHERE fingerprint = ?",
                         fingerprint);
  if (!row) {
    if (IsError(row.error(), sqlite::ErrNoRows)) return std::optional<contacts::Contact>();
    return Fail(Errorf("lookup contact: %w", row.error()));
  }
  contacts::Contact c;
  std::string storedInvite;
  std::string createdAt;
  if (auto r = row->Scan(c.Fingerprint, c.Nickname, c.IdentityPublicKey, c.DevicePublicKey,
                         storedInvite, c.Verified, createdAt);
      !r) {
    return Fail(Errorf("lookup contact: %w", r.error()));
  }
  // The invite is opened with the storage key, and the call names the table and column it came
  // from. A failure here fails the whole lookup, even if a roster could have supplied the peer.
  auto invite = contacts::OpenStoredInvite(storageKey, storedInvite, "contacts", "invite_blob");
  if (!invite) return Fail(Errorf("lookup contact: %w", invite.error()));
  c.InviteBlob = std::move(*invite);
  auto t = ParseRFC3339(createdAt);
  if (!t) return Fail(Errorf("parse contact time: %w", t.error()));
  c.CreatedAt = *t;
  return std::optional<contacts::Contact>(std::move(c));
}

}  // namespace

// Chooses which keys stand for a peer. With only a contact or only a pinned member, that one is
// returned; with both, the contact is kept if its keys agree with the pinned ones, and otherwise
// the member's entry takes its place. ReceiveDirect opens messages with the result, so the order
// of these choices decides which keys count.
Result<contacts::Contact> GetConversationContact(const Context& ctx, sqlite::Conn db,
                                                 const SecretBytes& storageKey,
                                                 std::string_view fingerprint) {
  auto contact = lookupContact(ctx, db, storageKey, fingerprint);
  if (!contact) return Fail(contact.error());
  // Asked even when a contact was found, because a roster may pin other keys. A failed read is
  // returned and not taken for "no member", which would let the contact's keys through unchecked.
  auto member = channels::LookupPinnedMemberContact(ctx, db, fingerprint);
  if (!member) return Fail(member.error());
  if (*contact && *member) {
    const contacts::Contact& c = **contact;
    const contacts::Contact& pinned = **member;
    // Only the keys a roster pins are compared; a roster without keys leaves the contact's.
    const bool identityAgrees =
        pinned.IdentityPublicKey.empty() || sameKey(pinned.IdentityPublicKey, c.IdentityPublicKey);
    const bool deviceAgrees =
        pinned.DevicePublicKey.empty() || sameKey(pinned.DevicePublicKey, c.DevicePublicKey);
    if (identityAgrees && deviceAgrees) {
      return std::move(**contact);
    }
    // One differing key is enough to replace the whole contact: keys from the two sources are not
    // mixed, and the contact's invite and verified mark are dropped with it.
    contacts::Contact out = std::move(**member);
    // The name the user gave is kept, as it has no bearing on the keys; a blank one leaves the
    // member's own.
    if (!TrimSpace(c.Nickname).empty()) out.Nickname = c.Nickname;
    return out;
  }
  if (*member) return std::move(**member);
  if (*contact) return std::move(**contact);
  return Fail(Errorf("unknown contact %s", fingerprint));
}

}  // namespace norvex::messages
