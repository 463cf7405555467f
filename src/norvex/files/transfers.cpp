/*
 * Keeps file transfers and their event log in SQLite and turns rows back into Transfer and
 * TransferEvent values. Transfer queries share one column list, which scanTransfer reads by
 * position, so the list and the scan have to change together. An event carries a JSON snapshot of
 * the whole transfer; snapshotJSON writes it and decodeSnapshot reads it through a field table.
 * The helpers that record by id read the row again before they take the snapshot, so they belong
 * after the update they report. All statements run on the service's own connection, which puts
 * them inside a transaction when the service was made over one.
 */
#include <array>
#include <string>
#include <utility>

#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/random.h"
#include "norvex/base/text.h"
#include "norvex/files/service.h"
#include "norvex/files/transfers_internal.h"

namespace norvex::files {
namespace {

using protocol::DirectMessageEnvelope;

// Wide enough for four times any offset; __extension__ keeps -Wpedantic quiet about the type.
__extension__ typedef __int128 Int128;

// The 42 columns in table order, those that may be NULL or were added later read through
// COALESCE, as scanTransfer reads them.
constexpr std::string_view kTransferColumns =
    "transfer_id, offer_message_id, conversation_id, direction, sender_fingerprint, "
    "recipient_fingerprint, file_name, file_size, content_type, sha256_hex, chunk_size, "
    "chunk_count, COALESCE(envelope_json, ''), COALESCE(local_path, ''), "
    "COALESCE(bytes_transferred, 0), COALESCE(attempt_count, 0), COALESCE(last_attempt_at, ''), "
    "COALESCE(recipient_status, ''), COALESCE(recipient_downloaded_at, ''), "
    "COALESCE(recipient_downloaded_via, ''), COALESCE(mailbox_state, ''), "
    "COALESCE(mailbox_fingerprint, ''), COALESCE(mailbox_attempt_count, 0), "
    "COALESCE(mailbox_last_attempt_at, ''), COALESCE(mailbox_next_attempt_at, ''), "
    "COALESCE(mailbox_deposited_at, ''), COALESCE(mailbox_hold_reason, ''), "
    "COALESCE(mailbox_last_error, ''), COALESCE(payload_mailbox_state, ''), "
    "COALESCE(payload_mailbox_fingerprint, ''), COALESCE(payload_mailbox_failure_count, 0), "
    "COALESCE(payload_mailbox_last_attempt_at, ''), "
    "COALESCE(payload_mailbox_next_attempt_at, ''), COALESCE(payload_mailbox_completed_at, ''), "
    "COALESCE(payload_mailbox_next_index, 0), COALESCE(payload_mailbox_next_offset, 0), "
    "COALESCE(payload_mailbox_hold_reason, ''), COALESCE(payload_mailbox_last_error, ''), "
    "status, COALESCE(last_error, ''), created_at, updated_at";

// Puts the shared column list before whatever rest adds, so that scanTransfer can read the result
// of any query built here. The text of rest enters the SQL as it stands; values belong in its ?
// placeholders and are bound when the query runs.
std::string selectTransfers(std::string_view rest) {
  std::string sql = "SELECT ";
  sql.append(kTransferColumns);
  sql.append(" FROM file_transfers ");
  sql.append(rest);
  return sql;
}

// These strings are built once, when the program starts. That works because kTransferColumns is a
// compile-time constant and therefore ready before any of them is put together.
const std::string kLookupByTransferID = selectTransfers("WHERE transfer_id = ?");
const std::string kLookupByOfferMessageID = selectTransfers("WHERE offer_message_id = ?");
// Two rows are enough to tell a single match from an ambiguous one, so the query stops there
// however many ids share the prefix.
const std::string kLookupByPrefix =
    selectTransfers("WHERE transfer_id LIKE ? ORDER BY created_at DESC, transfer_id DESC LIMIT 2");
// The newest rows are taken backwards along the (julianday(updated_at), transfer_id) index and
// stop after limit rows; only those are put back in ascending order. Times are ordered as
// instants: the stored text does not sort in time order within a second.
const std::string kListTransfers =
    "SELECT * FROM (" +
    selectTransfers("ORDER BY julianday(updated_at) DESC, transfer_id DESC LIMIT ?") +
    ") ORDER BY julianday(updated_at), transfer_id";
// The same two steps for one conversation: the inner query picks the newest rows, the outer one
// turns them round. The conversation id is bound first, then the limit.
const std::string kListConversationTransfers =
    "SELECT * FROM (" +
    selectTransfers(
        "WHERE conversation_id = ? ORDER BY julianday(updated_at) DESC, transfer_id DESC LIMIT ?") +
    ") ORDER BY julianday(updated_at), transfer_id";
// Binds the attempt bound, the cutoff twice, then the limit. A row never attempted has NULL or
// empty text in last_attempt_at; it is let through by name, since julianday gives NULL for such
// text and the comparison would drop the row. The test on updated_at holds for every row, so one
// touched after the cutoff is left alone even when its last attempt is older.
const std::string kListRetryable = selectTransfers(
    "WHERE direction = 'inbound' AND status IN ('download_failed', 'downloading') "
    "AND COALESCE(attempt_count, 0) < ? "
    "AND (last_attempt_at IS NULL OR last_attempt_at = '' OR "
    "julianday(last_attempt_at) <= julianday(?)) "
    "AND julianday(updated_at) <= julianday(?) ORDER BY julianday(updated_at), transfer_id LIMIT "
    "?");
// Each failed direct delivery of an offer records one "transport_failed" event; the count of
// those bounds the resends.
const std::string kListDirectRetryableOffers = selectTransfers(
    "WHERE direction = 'outbound' AND status IN ('offered', 'transport_failed') "
    "AND (status = 'transport_failed' OR julianday(updated_at) <= julianday(?)) "
    "AND COALESCE(recipient_status, '') <> 'downloaded' "
    "AND COALESCE(offer_message_id, '') <> '' "
    "AND COALESCE(mailbox_hold_reason, '') NOT IN ('discarded', 'purged', 'pruned') "
    "AND (SELECT COUNT(*) FROM file_transfer_events e WHERE e.transfer_id = "
    "file_transfers.transfer_id AND e.event_kind = 'transport_failed') < ? "
    "ORDER BY julianday(updated_at), transfer_id LIMIT ?");

// Names 38 of the 42 columns. The next-attempt times and hold reasons of both mailbox fallbacks
// are left to the table, so values for them in the Transfer given to insertTransfer are not
// written. The order here is the order of args in insertTransfer.
constexpr std::string_view kInsertTransfer =
    "INSERT INTO file_transfers (transfer_id, offer_message_id, conversation_id, direction, "
    "sender_fingerprint, recipient_fingerprint, file_name, file_size, content_type, sha256_hex, "
    "chunk_size, chunk_count, envelope_json, local_path, bytes_transferred, attempt_count, "
    "last_attempt_at, recipient_status, recipient_downloaded_at, recipient_downloaded_via, "
    "mailbox_state, mailbox_fingerprint, mailbox_attempt_count, mailbox_last_attempt_at, "
    "mailbox_deposited_at, mailbox_last_error, payload_mailbox_state, "
    "payload_mailbox_fingerprint, payload_mailbox_failure_count, "
    "payload_mailbox_last_attempt_at, payload_mailbox_completed_at, payload_mailbox_next_index, "
    "payload_mailbox_next_offset, payload_mailbox_last_error, status, last_error, created_at, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// In the order scanTransferEvent reads them; a column added here needs its target at the same
// place there.
constexpr std::string_view kEventColumns =
    "id, transfer_id, conversation_id, event_kind, snapshot_json, occurred_at, created_at";

// With events 1 to 5 in time order and a limit of 2, the inner query takes 5 and 4 and the outer
// one returns 4, then 5. Events of the same instant are ordered by id.
const std::string kListEvents = Sprintf(
    "SELECT * FROM (SELECT %s FROM file_transfer_events ORDER BY julianday(occurred_at) DESC, "
    "id DESC LIMIT ?) ORDER BY julianday(occurred_at), id",
    kEventColumns);
const std::string kListConversationEvents = Sprintf(
    "SELECT * FROM (SELECT %s FROM file_transfer_events WHERE conversation_id = ? "
    "ORDER BY julianday(occurred_at) DESC, id DESC LIMIT ?) ORDER BY julianday(occurred_at), id",
    kEventColumns);
// The latest by the time the change occurred, not by the time it was logged: an event recorded
// late with an earlier occurred_at does not become the latest. Between equal times the higher id
// wins.
const std::string kLatestEvent = Sprintf(
    "SELECT %s FROM file_transfer_events WHERE transfer_id = ? AND event_kind = ? "
    "ORDER BY julianday(occurred_at) DESC, id DESC LIMIT 1",
    kEventColumns);

// Takes no id; the table supplies it, and the readers use it to order events of the same instant.
constexpr std::string_view kInsertEvent =
    "INSERT INTO file_transfer_events (transfer_id, conversation_id, event_kind, snapshot_json, "
    "occurred_at, created_at) VALUES (?, ?, ?, ?, ?, ?)";

constexpr int kDefaultTransferLimit = 128;
constexpr int kDefaultEventLimit = 256;
constexpr int kDefaultRetryLimit = 32;

// Leaves out untouched on failure. The format must hold one %w for the parse error, which keeps
// the cause open to IsError.
Result<void> parseTime(std::string_view text, std::string_view format, Time& out) {
  auto t = ParseRFC3339(text);
  if (!t) return Fail(Errorf(format, t.error()));
  out = *t;
  return {};
}

// Empty text is how a NULL time column arrives through COALESCE. It leaves out as it was, which
// for a fresh Transfer is the zero time, meaning not set.
Result<void> parseOptionalTime(std::string_view text, std::string_view format, Time& out) {
  if (text.empty()) return {};
  return parseTime(text, format, out);
}

// Empty text gives an envelope with an empty Type, the mark of a row that has none. Other text
// goes to the canonical decoder first, the form insertTransfer writes; what that declines gets a
// second try with the general JSON decoder, and just the second failure is reported.
Result<DirectMessageEnvelope> decodeEnvelope(std::string_view text) {
  DirectMessageEnvelope e;
  if (text.empty()) return e;
  if (auto canonical = protocol::DecodeCanonicalDirectMessageEnvelope(text)) return *canonical;
  if (auto r = DecodeJSON(text, e); !r) return Fail(r.error());
  return e;
}

// A template because a single-row lookup and a row of a larger result are different types with the
// same Scan call. It either returns a complete Transfer or fails; no partly filled one gets out.
template <class RowScanner>
Result<Transfer> scanTransfer(const RowScanner& row) {
  Transfer t;
  std::string envelope, lastAttempt, recipientDownloaded, mailboxLast, mailboxNext,
      mailboxDeposited, payloadLast, payloadNext, payloadCompleted, createdAt, updatedAt;
  // The targets are matched to kTransferColumns by position alone. Two text targets in the wrong
  // order would still scan without an error and put each value into the other's field. The
  // envelope and the times go into local strings first, because they still have to be decoded.
  if (auto r = row.Scan(
          t.TransferID, t.OfferMessageID, t.ConversationID, t.Direction, t.SenderFingerprint,
          t.RecipientFingerprint, t.FileName, t.FileSize, t.ContentType, t.SHA256Hex, t.ChunkSize,
          t.ChunkCount, envelope, t.LocalPath, t.BytesTransferred, t.AttemptCount, lastAttempt,
          t.RecipientStatus, recipientDownloaded, t.RecipientDownloadedVia, t.MailboxState,
          t.MailboxFingerprint, t.MailboxAttemptCount, mailboxLast, mailboxNext, mailboxDeposited,
          t.MailboxHoldReason, t.MailboxLastError, t.PayloadMailboxState,
          t.PayloadMailboxFingerprint, t.PayloadMailboxFailureCount, payloadLast, payloadNext,
          payloadCompleted, t.PayloadMailboxNextIndex, t.PayloadMailboxNextOffset,
          t.PayloadMailboxHoldReason, t.PayloadMailboxLastError, t.Status, t.LastError, createdAt,
          updatedAt);
      !r) {
    return Fail(r.error());
  }
  // A stored envelope that cannot be read fails the row. Treating it as absent would make the
  // transfer look like one whose envelope was pruned.
  auto env = decodeEnvelope(envelope);
  if (!env) return Fail(Errorf("decode file transfer envelope: %w", env.error()));
  t.Envelope = std::move(*env);
  // Holds references to the local strings and to the fields of t, so the table must not outlive
  // this call.
  struct TimeColumn {
    const std::string& text;
    std::string_view format;
    Time& out;
    bool optional;
  };
  // created_at and updated_at have to be present, and their columns are read without COALESCE. The
  // others may be unset. Each entry has its own message, so an error names the column that holds
  // the bad text.
  const TimeColumn times[] = {
      {createdAt, "parse file transfer created_at: %w", t.CreatedAt, false},
      {updatedAt, "parse file transfer updated_at: %w", t.UpdatedAt, false},
      {lastAttempt, "parse file transfer last_attempt_at: %w", t.LastAttemptAt, true},
      {recipientDownloaded, "parse file transfer recipient_downloaded_at: %w",
       t.RecipientDownloadedAt, true},
      {mailboxLast, "parse file transfer mailbox_last_attempt_at: %w", t.MailboxLastAttemptAt,
       true},
      {mailboxNext, "parse file transfer mailbox_next_attempt_at: %w", t.MailboxNextAttemptAt,
       true},
      {mailboxDeposited, "parse file transfer mailbox_deposited_at: %w", t.MailboxDepositedAt,
       true},
      {payloadLast, "parse file transfer payload_mailbox_last_attempt_at: %w",
       t.PayloadMailboxLastAttemptAt, true},
      {payloadNext, "parse file transfer payload_mailbox_next_attempt_at: %w",
       t.PayloadMailboxNextAttemptAt, true},
      {payloadCompleted, "parse file transfer payload_mailbox_completed_at: %w",
       t.PayloadMailboxCompletedAt, true},
  };
  for (const TimeColumn& c : times) {
    auto r = c.optional ? parseOptionalTime(c.text, c.format, c.out)
                        : parseTime(c.text, c.format, c.out);
    if (!r) return Fail(r.error());
  }
  return t;
}

// The snapshot's time form: RFC 3339 with nanoseconds in UTC, the zero time as its instant.
std::string snapshotTime(Time t) { return t.FormatRFC3339Nano(); }

// A new Transfer field needs a line here and an entry in kSnapshotFields. With the line alone the
// value is stored but skipped as an unknown key when the event is read. Changing a key's name has
// the same effect on the events already in the log, so existing names have to stay.
nlohmann::ordered_json snapshotJSON(const Transfer& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["TransferID"] = t.TransferID;
  j["OfferMessageID"] = t.OfferMessageID;
  j["ConversationID"] = t.ConversationID;
  j["Direction"] = t.Direction;
  j["SenderFingerprint"] = t.SenderFingerprint;
  j["RecipientFingerprint"] = t.RecipientFingerprint;
  j["FileName"] = t.FileName;
  j["FileSize"] = t.FileSize;
  j["ContentType"] = t.ContentType;
  j["SHA256Hex"] = t.SHA256Hex;
  j["ChunkSize"] = t.ChunkSize;
  j["ChunkCount"] = t.ChunkCount;
  // Written even when the transfer has no envelope; the object then carries the empty Type, and
  // reading it back gives the same state.
  j["Envelope"] = protocol::ToJSON(t.Envelope);
  j["LocalPath"] = t.LocalPath;
  j["BytesTransferred"] = t.BytesTransferred;
  j["AttemptCount"] = t.AttemptCount;
  j["LastAttemptAt"] = snapshotTime(t.LastAttemptAt);
  j["RecipientStatus"] = t.RecipientStatus;
  j["RecipientDownloadedAt"] = snapshotTime(t.RecipientDownloadedAt);
  j["RecipientDownloadedVia"] = t.RecipientDownloadedVia;
  j["MailboxState"] = t.MailboxState;
  j["MailboxFingerprint"] = t.MailboxFingerprint;
  j["MailboxAttemptCount"] = t.MailboxAttemptCount;
  j["MailboxLastAttemptAt"] = snapshotTime(t.MailboxLastAttemptAt);
  j["MailboxNextAttemptAt"] = snapshotTime(t.MailboxNextAttemptAt);
  j["MailboxDepositedAt"] = snapshotTime(t.MailboxDepositedAt);
  j["MailboxHoldReason"] = t.MailboxHoldReason;
  j["MailboxLastError"] = t.MailboxLastError;
  j["PayloadMailboxState"] = t.PayloadMailboxState;
  j["PayloadMailboxFingerprint"] = t.PayloadMailboxFingerprint;
  j["PayloadMailboxFailureCount"] = t.PayloadMailboxFailureCount;
  j["PayloadMailboxLastAttemptAt"] = snapshotTime(t.PayloadMailboxLastAttemptAt);
  j["PayloadMailboxNextAttemptAt"] = snapshotTime(t.PayloadMailboxNextAttemptAt);
  j["PayloadMailboxCompletedAt"] = snapshotTime(t.PayloadMailboxCompletedAt);
  j["PayloadMailboxNextIndex"] = t.PayloadMailboxNextIndex;
  j["PayloadMailboxNextOffset"] = t.PayloadMailboxNextOffset;
  j["PayloadMailboxHoldReason"] = t.PayloadMailboxHoldReason;
  j["PayloadMailboxLastError"] = t.PayloadMailboxLastError;
  j["Status"] = t.Status;
  j["LastError"] = t.LastError;
  j["CreatedAt"] = snapshotTime(t.CreatedAt);
  j["UpdatedAt"] = snapshotTime(t.UpdatedAt);
  return j;
}

// One key of the snapshot and the field it fills.
struct SnapshotField {
  // Says which member pointer is set: text, number or time. An envelope entry sets none of them,
  // because decodeSnapshot fills t.Envelope directly for that kind.
  enum class Kind { kString, kInt, kTime, kEnvelope };
  std::string_view key;
  Kind kind;
  std::string Transfer::*text = nullptr;
  int64_t Transfer::*number = nullptr;
  Time Transfer::*time = nullptr;
};

using FieldKind = SnapshotField::Kind;

// This maker and the two after it tie a kind to its member pointer. The parameter type makes the
// compiler refuse a field of another type, so decodeSnapshot can follow the pointer without
// testing it for null.
constexpr SnapshotField str(std::string_view key, std::string Transfer::*f) {
  return {key, FieldKind::kString, f, nullptr, nullptr};
}
constexpr SnapshotField num(std::string_view key, int64_t Transfer::*f) {
  return {key, FieldKind::kInt, nullptr, f, nullptr};
}
constexpr SnapshotField at(std::string_view key, Time Transfer::*f) {
  return {key, FieldKind::kTime, nullptr, nullptr, f};
}

// In the order snapshotJSON writes them, which is the order a snapshot is read in.
constexpr SnapshotField kSnapshotFields[] = {
    str("TransferID", &Transfer::TransferID),
    str("OfferMessageID", &Transfer::OfferMessageID),
    str("ConversationID", &Transfer::ConversationID),
    str("Direction", &Transfer::Direction),
    str("SenderFingerprint", &Transfer::SenderFingerprint),
    str("RecipientFingerprint", &Transfer::RecipientFingerprint),
    str("FileName", &Transfer::FileName),
    num("FileSize", &Transfer::FileSize),
    str("ContentType", &Transfer::ContentType),
    str("SHA256Hex", &Transfer::SHA256Hex),
    num("ChunkSize", &Transfer::ChunkSize),
    num("ChunkCount", &Transfer::ChunkCount),
    {"Envelope", FieldKind::kEnvelope},
    str("LocalPath", &Transfer::LocalPath),
    num("BytesTransferred", &Transfer::BytesTransferred),
    num("AttemptCount", &Transfer::AttemptCount),
    at("LastAttemptAt", &Transfer::LastAttemptAt),
    str("RecipientStatus", &Transfer::RecipientStatus),
    at("RecipientDownloadedAt", &Transfer::RecipientDownloadedAt),
    str("RecipientDownloadedVia", &Transfer::RecipientDownloadedVia),
    str("MailboxState", &Transfer::MailboxState),
    str("MailboxFingerprint", &Transfer::MailboxFingerprint),
    num("MailboxAttemptCount", &Transfer::MailboxAttemptCount),
    at("MailboxLastAttemptAt", &Transfer::MailboxLastAttemptAt),
    at("MailboxNextAttemptAt", &Transfer::MailboxNextAttemptAt),
    at("MailboxDepositedAt", &Transfer::MailboxDepositedAt),
    str("MailboxHoldReason", &Transfer::MailboxHoldReason),
    str("MailboxLastError", &Transfer::MailboxLastError),
    str("PayloadMailboxState", &Transfer::PayloadMailboxState),
    str("PayloadMailboxFingerprint", &Transfer::PayloadMailboxFingerprint),
    num("PayloadMailboxFailureCount", &Transfer::PayloadMailboxFailureCount),
    at("PayloadMailboxLastAttemptAt", &Transfer::PayloadMailboxLastAttemptAt),
    at("PayloadMailboxNextAttemptAt", &Transfer::PayloadMailboxNextAttemptAt),
    at("PayloadMailboxCompletedAt", &Transfer::PayloadMailboxCompletedAt),
    num("PayloadMailboxNextIndex", &Transfer::PayloadMailboxNextIndex),
    num("PayloadMailboxNextOffset", &Transfer::PayloadMailboxNextOffset),
    str("PayloadMailboxHoldReason", &Transfer::PayloadMailboxHoldReason),
    str("PayloadMailboxLastError", &Transfer::PayloadMailboxLastError),
    str("Status", &Transfer::Status),
    str("LastError", &Transfer::LastError),
    at("CreatedAt", &Transfer::CreatedAt),
    at("UpdatedAt", &Transfer::UpdatedAt),
};

// The field of a key: the snapshot's keys come in field order, so the search starts where the
// last one matched.
const SnapshotField* findSnapshotField(std::string_view key, size_t& cursor) {
  constexpr size_t n = std::size(kSnapshotFields);
  // Tries each entry at most once, starting at the cursor and wrapping round, so keys in another
  // order are still found, just more slowly. After a match on the last of the 42 entries the
  // cursor is 42, and 42 % 42 starts the next search at 0.
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (cursor + k) % n;
    if (kSnapshotFields[i].key == key) {
      cursor = i + 1;
      return &kSnapshotFields[i];
    }
  }
  // An unknown key leaves the cursor where it was, so the known key after it is still found at the
  // first try.
  return nullptr;
}

// Reads the snapshot this package writes. The log is read back only by this program, so the
// reader keeps to what snapshotJSON writes: unknown keys are skipped, a value of another type
// is an error naming its key.
Result<Transfer> decodeSnapshot(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(NewError("snapshot is not an object"));
  // Keys missing from the snapshot leave their fields at the defaults set here, so an event
  // written before a field existed still reads, with that field zero or empty.
  Transfer t;
  size_t cursor = 0;
  for (const auto& [key, value] : j->items()) {
    const SnapshotField* f = findSnapshotField(key, cursor);
    if (f == nullptr) continue;
    switch (f->kind) {
      case FieldKind::kString:
        if (!value.is_string()) return Fail(Errorf("snapshot key %s is not a string", key));
        t.*(f->text) = value.get_ref<const std::string&>();
        break;
      case FieldKind::kInt:
        // Accepts signed and unsigned whole numbers. A number written with a fraction, such as
        // 3.0, is a floating-point value to the JSON library and is refused.
        if (!value.is_number_integer()) {
          return Fail(Errorf("snapshot key %s is not an integer", key));
        }
        t.*(f->number) = value.get<int64_t>();
        break;
      // The braces are needed: without them the jump to the next case would pass over the
      // initialisation of s and parsed, which C++ does not allow.
      case FieldKind::kTime: {
        if (!value.is_string()) return Fail(Errorf("snapshot key %s is not a string", key));
        const std::string& s = value.get_ref<const std::string&>();
        // Empty text leaves the zero time. snapshotTime writes a zero time as its full text, and
        // that form goes through the parser below.
        if (s.empty()) break;
        auto parsed = ParseRFC3339(s);
        if (!parsed) return Fail(Errorf("snapshot key %s: %w", key, parsed.error()));
        t.*(f->time) = *parsed;
        break;
      }
      case FieldKind::kEnvelope:
        if (value.is_null()) break;
        if (auto e = protocol::FromJSON(value, t.Envelope); !e) return Fail(e.error());
        break;
    }
  }
  return t;
}

// The ids come from the event's own columns, while e.Transfer comes from the snapshot alone. It
// shows the transfer as it was at the event and can differ from the row in file_transfers today. A
// bad snapshot or a bad time fails the event.
template <class RowScanner>
Result<TransferEvent> scanTransferEvent(const RowScanner& row) {
  TransferEvent e;
  std::string snapshot, occurredAt, createdAt;
  if (auto r = row.Scan(e.ID, e.TransferID, e.ConversationID, e.EventKind, snapshot, occurredAt,
                        createdAt);
      !r) {
    return Fail(r.error());
  }
  auto t = decodeSnapshot(snapshot);
  if (!t) return Fail(Errorf("decode file transfer event snapshot: %w", t.error()));
  e.Transfer = std::move(*t);
  if (auto r = parseTime(occurredAt, "parse file transfer event occurred_at: %w", e.OccurredAt);
      !r) {
    return Fail(r.error());
  }
  if (auto r = parseTime(createdAt, "parse file transfer event created_at: %w", e.CreatedAt); !r) {
    return Fail(r.error());
  }
  return e;
}

// Keeps absence and failure apart: no row is an empty optional, while a failed query or an
// unreadable row is an error wrapped with the caller's format. The SQL must take one placeholder,
// the key, and select the columns scanTransfer reads.
Result<std::optional<Transfer>> lookupOne(const Context& ctx, sqlite::Conn db, std::string_view sql,
                                          std::string_view key, std::string_view format) {
  auto row = db.QueryRow(ctx, sql, key);
  if (!row) {
    if (IsError(row.error(), sqlite::ErrNoRows)) return std::optional<Transfer>();
    return Fail(Errorf(format, row.error()));
  }
  auto t = scanTransfer(*row);
  if (!t) return Fail(Errorf(format, t.error()));
  return std::optional<Transfer>(std::move(*t));
}

}  // namespace

// Gives code outside this file's unnamed namespace the shared column list. Rows selected this way
// are to be read with scanTransferRow, which expects exactly these columns.
std::string selectTransferRows(std::string_view rest) { return selectTransfers(rest); }

Result<Transfer> scanTransferRow(const sqlite::Rows& row) { return scanTransfer(row); }

std::string randomHex(int n) {
  // Tested before the cast: a negative count turned into size_t would ask for an enormous number
  // of bytes. randomHex(0) therefore gives 32 digits, from 16 bytes.
  if (n < 1) n = 16;
  return HexEncode(RandomBytes(static_cast<size_t>(n)));
}

// An empty optional is bound as NULL. On the way back COALESCE makes that empty text and
// parseOptionalTime leaves the zero time, so an unset time survives the round trip.
std::optional<std::string> timeToSQLite(Time t) {
  if (t.IsZero()) return std::nullopt;
  return t.FormatRFC3339Nano();
}

Result<std::optional<Transfer>> Service::LookupByTransferID(const Context& ctx,
                                                            std::string_view transferID) const {
  return lookupOne(ctx, db_, kLookupByTransferID, TrimSpace(transferID),
                   "lookup file transfer by id: %w");
}

Result<std::optional<Transfer>> Service::LookupByOfferMessageID(
    const Context& ctx, std::string_view offerMessageID) const {
  return lookupOne(ctx, db_, kLookupByOfferMessageID, TrimSpace(offerMessageID),
                   "lookup file transfer: %w");
}

Result<std::optional<Transfer>> Service::LookupByTransferPrefix(const Context& ctx,
                                                                std::string_view prefix) const {
  const std::string_view p = TrimSpace(prefix);
  // With an empty prefix the pattern below would be a bare "%", which matches every transfer, so
  // the question is answered before any query runs.
  if (p.empty()) return std::optional<Transfer>();
  auto exact = LookupByTransferID(ctx, p);
  // Returns on an error as well as on a match. An exact id wins even where it also begins a longer
  // one: with transfers "ab" and "abc", asking for "ab" finds the first and is not ambiguous.
  if (!exact || *exact) return exact;
  auto rows = db_.Query(ctx, kLookupByPrefix, std::string(p) + "%");
  if (!rows) return Fail(Errorf("lookup file transfer by prefix: %w", rows.error()));
  auto found = sqlite::CollectRows(*rows, "iterate file transfer prefix lookup: %w",
                                   scanTransfer<sqlite::Rows>);
  if (!found) return Fail(found.error());
  if (found->empty()) return std::optional<Transfer>();
  // The query returns at most two rows, so this is the case of exactly two; neither is chosen for
  // the caller.
  if (found->size() > 1) return Fail(Errorf("file transfer prefix %q is ambiguous", p));
  return std::optional<Transfer>(std::move(found->front()));
}

Result<std::vector<Transfer>> Service::ListTransfers(const Context& ctx,
                                                     std::string_view conversationID,
                                                     int limit) const {
  if (limit < 1) limit = kDefaultTransferLimit;
  const std::string_view conversation = TrimSpace(conversationID);
  // The test is on the trimmed id, so one made of spaces alone lists every conversation, as an
  // empty one does.
  auto rows = conversation.empty()
                  ? db_.Query(ctx, kListTransfers, limit)
                  : db_.Query(ctx, kListConversationTransfers, conversation, limit);
  if (!rows) return Fail(Errorf("query file transfers: %w", rows.error()));
  return sqlite::CollectRows(*rows, "iterate file transfers: %w", scanTransfer<sqlite::Rows>);
}

Result<std::vector<Transfer>> Service::ListRetryableDownloads(const Context& ctx, Time cutoff,
                                                              int maxAttempts, int limit) const {
  if (cutoff.IsZero()) cutoff = clock_.Now();
  // The bound is exclusive: with 3, transfers attempted 0, 1 or 2 times qualify. The lowest bound,
  // 1, leaves those never attempted.
  if (maxAttempts < 1) maxAttempts = 1;
  if (limit < 1) limit = kDefaultRetryLimit;
  // One text serves both time tests of the query, so the last attempt and the last update are
  // measured against the same instant.
  const std::string at = cutoff.FormatRFC3339Nano();
  auto rows = db_.Query(ctx, kListRetryable, maxAttempts, at, at, limit);
  if (!rows) return Fail(Errorf("query retryable file transfers: %w", rows.error()));
  return sqlite::CollectRows(*rows, "iterate retryable file transfers: %w",
                             scanTransfer<sqlite::Rows>);
}

Result<std::vector<Transfer>> Service::ListDirectRetryableOffers(const Context& ctx,
                                                                 Time offeredCutoff,
                                                                 int maxFailures, int limit) const {
  if (offeredCutoff.IsZero()) offeredCutoff = clock_.Now();
  if (maxFailures < 1) maxFailures = 1;
  if (limit < 1) limit = kDefaultRetryLimit;
  // The cutoff applies to "offered" rows; one in "transport_failed" is due whatever its age.
  // maxFailures is compared with the number of "transport_failed" events in the log, so that bound
  // relies on each failure being recorded there.
  auto rows = db_.Query(ctx, kListDirectRetryableOffers, offeredCutoff.FormatRFC3339Nano(),
                        maxFailures, limit);
  if (!rows) return Fail(Errorf("query directly retryable file offers: %w", rows.error()));
  auto listed = sqlite::CollectRows(*rows, "iterate directly retryable file offers: %w",
                                    scanTransfer<sqlite::Rows>);
  if (!listed) return listed;
  std::vector<Transfer> out;
  // This test comes after the query's LIMIT, so the answer can be shorter than limit while more
  // offers are due: of 32 rows with 2 dropped here, 30 are returned.
  for (Transfer& t : *listed) {
    // A pruned offer has no envelope left to deliver.
    if (t.Envelope.Type == protocol::kEnvelopeTypeFileOffer) out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<TransferEvent>> Service::ListEvents(const Context& ctx,
                                                       std::string_view conversationID,
                                                       int limit) const {
  if (limit < 1) limit = kDefaultEventLimit;
  const std::string_view conversation = TrimSpace(conversationID);
  auto rows = conversation.empty() ? db_.Query(ctx, kListEvents, limit)
                                   : db_.Query(ctx, kListConversationEvents, conversation, limit);
  if (!rows) return Fail(Errorf("query file transfer events: %w", rows.error()));
  return sqlite::CollectRows(*rows, "iterate file transfer events: %w",
                             scanTransferEvent<sqlite::Rows>);
}

// Writes the row alone and records no event; a caller that wants one logged calls
// recordTransferEvent as well. An envelope with an empty Type is stored as NULL, which
// decodeEnvelope later gives back as an empty Type.
Result<void> Service::insertTransfer(const Context& ctx, const Transfer& t) const {
  std::optional<std::string> envelope;
  if (!t.Envelope.Type.empty()) {
    auto json = CanonicalJSON(protocol::ToJSON(t.Envelope));
    if (!json) return Fail(Errorf("marshal file transfer envelope: %w", json.error()));
    envelope = std::move(*json);
  }
  // These texts are named locals so that they live until Exec has returned, whether or not a Value
  // copies what it is given.
  const auto lastAttempt = timeToSQLite(t.LastAttemptAt);
  const auto recipientDownloaded = timeToSQLite(t.RecipientDownloadedAt);
  const auto mailboxLast = timeToSQLite(t.MailboxLastAttemptAt);
  const auto mailboxDeposited = timeToSQLite(t.MailboxDepositedAt);
  const auto payloadLast = timeToSQLite(t.PayloadMailboxLastAttemptAt);
  const auto payloadCompleted = timeToSQLite(t.PayloadMailboxCompletedAt);
  // The two required times do not go through timeToSQLite: a zero time is written as text here,
  // since a NULL could not be read back by scanTransfer.
  const std::string createdAt = t.CreatedAt.FormatRFC3339Nano();
  const std::string updatedAt = t.UpdatedAt.FormatRFC3339Nano();
  // The envelope is bound as a BLOB, since the backlog sums the LENGTH of these bytes.
  const sqlite::Value envelopeValue =
      envelope ? sqlite::Value(AsBytes(*envelope)) : sqlite::Value(nullptr);
  const sqlite::Value args[] = {
      t.TransferID,
      t.OfferMessageID,
      t.ConversationID,
      t.Direction,
      t.SenderFingerprint,
      t.RecipientFingerprint,
      t.FileName,
      t.FileSize,
      t.ContentType,
      t.SHA256Hex,
      t.ChunkSize,
      t.ChunkCount,
      envelopeValue,
      t.LocalPath,
      t.BytesTransferred,
      t.AttemptCount,
      lastAttempt,
      t.RecipientStatus,
      recipientDownloaded,
      t.RecipientDownloadedVia,
      t.MailboxState,
      t.MailboxFingerprint,
      t.MailboxAttemptCount,
      mailboxLast,
      mailboxDeposited,
      t.MailboxLastError,
      t.PayloadMailboxState,
      t.PayloadMailboxFingerprint,
      t.PayloadMailboxFailureCount,
      payloadLast,
      payloadCompleted,
      t.PayloadMailboxNextIndex,
      t.PayloadMailboxNextOffset,
      t.PayloadMailboxLastError,
      t.Status,
      t.LastError,
      createdAt,
      updatedAt,
  };
  // Catches an argument added or dropped without the count being changed. It sees neither the SQL
  // text nor the order, so a new column must be added to the column names, the placeholders, args
  // and this number together.
  static_assert(std::size(args) == 38);
  if (auto r = db_.Exec(ctx, kInsertTransfer, args); !r) {
    return Fail(Errorf("insert file transfer: %w", r.error()));
  }
  return {};
}

Result<void> Service::execTransferUpdate(const Context& ctx, std::string_view sql,
                                         std::span<const sqlite::Value> args) const {
  auto r = db_.Exec(ctx, sql, args);
  if (!r) return Fail(Errorf("update file transfer: %w", r.error()));
  // SQLite counts the rows the WHERE clause matched, even if their values stay the same, so
  // repeating an update does not end here. An update with further conditions in its WHERE clause
  // also does when the transfer exists but fails one of them.
  if (r->RowsAffected == 0) return Fail(ErrTransferNotFound);
  return {};
}

// For callers that cannot go on without the transfer: absence becomes ErrTransferNotFound, while a
// failed query keeps its own error.
Result<Transfer> Service::lookupRequiredTransfer(const Context& ctx,
                                                 std::string_view transferID) const {
  auto t = LookupByTransferID(ctx, transferID);
  if (!t) return Fail(t.error());
  if (!*t) return Fail(ErrTransferNotFound);
  return std::move(**t);
}

// Snapshots t exactly as given and does not read the row again. After an update the caller has to
// pass the transfer as read back, or the log shows the state before the change.
Result<void> Service::recordTransferEvent(const Context& ctx, std::string_view kind,
                                          Time occurredAt, const Transfer& t) const {
  occurredAt = nowOr(occurredAt);
  auto snapshot = CanonicalJSON(snapshotJSON(t));
  if (!snapshot) return Fail(Errorf("marshal file transfer event snapshot: %w", snapshot.error()));
  const std::string occurred = occurredAt.FormatRFC3339Nano();
  // Taken from the clock even when the caller gave occurredAt: one time says when the change
  // happened, the other when it was logged.
  const std::string created = clock_.Now().FormatRFC3339Nano();
  if (auto r = db_.Exec(ctx, kInsertEvent, t.TransferID, t.ConversationID, TrimSpace(kind),
                        AsBytes(*snapshot), occurred, created);
      !r) {
    return Fail(Errorf("insert file transfer event: %w", r.error()));
  }
  return {};
}

// Call it after the update, since it reads the row afresh for the snapshot. On a service made by
// InTx the change and its event share one transaction, so neither is kept without the other.
Result<void> Service::recordTransferEventByTransferID(const Context& ctx,
                                                      std::string_view transferID,
                                                      std::string_view kind,
                                                      Time occurredAt) const {
  auto t = lookupRequiredTransfer(ctx, transferID);
  if (!t) return Fail(t.error());
  return recordTransferEvent(ctx, kind, occurredAt, *t);
}

Result<void> Service::recordTransferEventByOfferMessageID(const Context& ctx,
                                                          std::string_view offerMessageID,
                                                          std::string_view kind,
                                                          Time occurredAt) const {
  auto t = LookupByOfferMessageID(ctx, offerMessageID);
  if (!t) return Fail(t.error());
  if (!*t) return Fail(ErrTransferNotFound);
  return recordTransferEvent(ctx, kind, occurredAt, **t);
}

// Thins out progress events by comparing the stored offset with the one in the last such event.
// For 1,000,000 bytes, offset 65,536 is recorded because no event exists yet; 131,072 and 196,608
// are still in quarter 0 and record nothing; 262,144 gives 1,048,576 / 1,000,000 = 1 and is
// recorded.
Result<void> Service::recordPayloadMailboxProgressEvent(const Context& ctx,
                                                        std::string_view transferID,
                                                        Time occurredAt) const {
  auto t = lookupRequiredTransfer(ctx, transferID);
  if (!t) return Fail(t.error());
  const int64_t size = t->FileSize;
  // Nothing has been sent yet, or the file is empty. Returning here also keeps a size of 0 out of
  // the division below.
  if (size <= 0 || t->PayloadMailboxNextOffset <= 0) return {};
  auto quarter = [size](int64_t offset) -> int64_t {
    // The end of the file, or anything past it, is quarter 4. A positive offset before the end
    // gives 0 to 3, so reaching the end always counts as a further quarter.
    if (offset >= size) return 4;
    // 4·offset ÷ size without overflowing for offsets near the int64 range.
    return static_cast<int64_t>((static_cast<Int128>(offset) * 4) / size);
  };
  // The log itself is the memory of what was recorded, so the thinning carries on across service
  // objects and restarts.
  auto latest = lookupLatestEvent(ctx, t->TransferID, kEventPayloadMailboxProgress);
  if (!latest) return Fail(latest.error());
  if (*latest) {
    const int64_t before = quarter((*latest)->Transfer.PayloadMailboxNextOffset);
    // Equal quarters record nothing, and neither does an offset that has gone back, as when the
    // payload starts again: events resume once it passes the quarter last recorded.
    if (quarter(t->PayloadMailboxNextOffset) <= before) return {};
  }
  return recordTransferEvent(ctx, kEventPayloadMailboxProgress, occurredAt, *t);
}

Result<std::optional<TransferEvent>> Service::lookupLatestEvent(const Context& ctx,
                                                                std::string_view transferID,
                                                                std::string_view kind) const {
  // The kind is compared as given, while recordTransferEvent stores it trimmed, so it must come
  // without surrounding spaces; the transfer id is trimmed here.
  auto row = db_.QueryRow(ctx, kLatestEvent, TrimSpace(transferID), kind);
  if (!row) {
    if (IsError(row.error(), sqlite::ErrNoRows)) return std::optional<TransferEvent>();
    return Fail(Errorf("lookup file transfer event: %w", row.error()));
  }
  auto e = scanTransferEvent(*row);
  if (!e) return Fail(Errorf("lookup file transfer event: %w", e.error()));
  return std::optional<TransferEvent>(std::move(*e));
}

}  // namespace norvex::files
