// The schema of the profile database and the steps that bring an older database up to it.
// Nothing records a version: every open runs the whole list, and every statement and step can
// be repeated without effect.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "norvex/storage/sqlite/store.h"

namespace norvex::sqlite {

namespace {

// Every table and the indexes on their original columns, in the order they are applied.
constexpr const char* kSchema[] = {
    // 1
    R"sql(CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY
))sql",
    // 2
    R"sql(CREATE TABLE IF NOT EXISTS local_identity (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  display_name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  age INTEGER NOT NULL DEFAULT 0,
  fingerprint TEXT NOT NULL,
  identity_public_key BLOB NOT NULL,
  identity_private_key BLOB NOT NULL,
  created_at TEXT NOT NULL
))sql",
    // 3
    R"sql(CREATE TABLE IF NOT EXISTS local_device (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id TEXT NOT NULL UNIQUE,
  label TEXT NOT NULL,
  public_key BLOB NOT NULL,
  private_key BLOB NOT NULL,
  created_at TEXT NOT NULL
))sql",
    // 4
    R"sql(CREATE TABLE IF NOT EXISTS contacts (
  fingerprint TEXT PRIMARY KEY,
  nickname TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  age INTEGER NOT NULL DEFAULT 0,
  identity_public_key BLOB NOT NULL,
  device_public_key BLOB,
  invite_blob TEXT NOT NULL,
  verified INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
))sql",
    // 5
    R"sql(CREATE TABLE IF NOT EXISTS contact_requests (
  request_id TEXT PRIMARY KEY,
  direction TEXT NOT NULL,
  peer_fingerprint TEXT NOT NULL,
  peer_nickname TEXT NOT NULL DEFAULT '',
  peer_description TEXT NOT NULL DEFAULT '',
  peer_age INTEGER NOT NULL DEFAULT 0,
  peer_identity_public_key BLOB NOT NULL DEFAULT X'',
  peer_device_public_key BLOB NOT NULL DEFAULT X'',
  peer_invite_blob TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  request_message_id TEXT NOT NULL DEFAULT '',
  response_message_id TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  responded_at TEXT
))sql",
    // 6
    R"sql(CREATE INDEX IF NOT EXISTS idx_contact_requests_direction_state ON contact_requests(direction, state, updated_at))sql",
    // 7
    R"sql(CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  conversation_id TEXT NOT NULL,
  direction TEXT NOT NULL,
  sender_fingerprint TEXT NOT NULL,
  recipient_fingerprint TEXT NOT NULL,
  body_plaintext TEXT NOT NULL,
  body_ciphertext BLOB,
  created_at TEXT NOT NULL
))sql",
    // 8
    R"sql(CREATE TABLE IF NOT EXISTS channel_state (
  channel_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  password_hint TEXT,
  metadata_json TEXT NOT NULL,
  created_at TEXT NOT NULL
))sql",
    // 9
    R"sql(CREATE TABLE IF NOT EXISTS channel_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  channel_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  sender_fingerprint TEXT NOT NULL,
  sender_label TEXT NOT NULL,
  body_plaintext TEXT NOT NULL,
  created_at TEXT NOT NULL
))sql",
    // 10
    R"sql(CREATE INDEX IF NOT EXISTS idx_channel_messages_channel ON channel_messages(channel_id, created_at, id))sql",
    // 11
    R"sql(CREATE TABLE IF NOT EXISTS channel_message_index (
  message_id TEXT PRIMARY KEY,
  channel_message_row_id INTEGER NOT NULL UNIQUE,
  channel_id TEXT NOT NULL,
  created_at TEXT NOT NULL
))sql",
    // 12
    R"sql(CREATE INDEX IF NOT EXISTS idx_channel_message_index_channel ON channel_message_index(channel_id, created_at))sql",
    // 13
    R"sql(CREATE TABLE IF NOT EXISTS channel_members (
  channel_id TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  nickname TEXT NOT NULL,
  role TEXT NOT NULL,
  identity_public_key BLOB NOT NULL DEFAULT X'',
  device_public_key BLOB NOT NULL DEFAULT X'',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (channel_id, fingerprint)
))sql",
    // 14
    R"sql(CREATE INDEX IF NOT EXISTS idx_channel_members_channel ON channel_members(channel_id, role, nickname))sql",
    // 15
    R"sql(CREATE TABLE IF NOT EXISTS channel_member_tombstones (
  channel_id TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  nickname TEXT NOT NULL,
  role TEXT NOT NULL,
  identity_public_key BLOB NOT NULL DEFAULT X'',
  device_public_key BLOB NOT NULL DEFAULT X'',
  removed_at TEXT NOT NULL,
  PRIMARY KEY (channel_id, fingerprint)
))sql",
    // 16
    R"sql(CREATE INDEX IF NOT EXISTS idx_channel_member_tombstones_channel ON channel_member_tombstones(channel_id, removed_at, fingerprint))sql",
    // 17
    R"sql(CREATE TABLE IF NOT EXISTS channel_delivery (
  delivery_id TEXT PRIMARY KEY,
  channel_message_id TEXT NOT NULL,
  channel_id TEXT NOT NULL,
  recipient_fingerprint TEXT NOT NULL,
  transport_message_id TEXT NOT NULL DEFAULT '',
  payload_json BLOB NOT NULL,
  state TEXT NOT NULL,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  last_attempt_at TEXT,
  mailbox_state TEXT NOT NULL DEFAULT '',
  mailbox_fingerprint TEXT NOT NULL DEFAULT '',
  mailbox_attempt_count INTEGER NOT NULL DEFAULT 0,
  mailbox_last_attempt_at TEXT,
  mailbox_next_attempt_at TEXT,
  mailbox_deposited_at TEXT,
  mailbox_hold_reason TEXT NOT NULL DEFAULT '',
  mailbox_last_error TEXT NOT NULL DEFAULT '',
  acked_at TEXT,
  delivered_via TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
))sql",
    // 18
    R"sql(CREATE INDEX IF NOT EXISTS idx_channel_delivery_state ON channel_delivery(state, created_at))sql",
    // 19
    R"sql(CREATE INDEX IF NOT EXISTS idx_channel_delivery_message ON channel_delivery(channel_message_id, recipient_fingerprint))sql",
    // 20
    R"sql(CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
))sql",
    // 21
    R"sql(CREATE TABLE IF NOT EXISTS message_delivery (
  message_id TEXT PRIMARY KEY,
  message_row_id INTEGER UNIQUE,
  conversation_id TEXT NOT NULL,
  direction TEXT NOT NULL,
  state TEXT NOT NULL,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  last_attempt_at TEXT,
  acked_at TEXT,
  delivered_via TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
))sql",
    // 22
    R"sql(CREATE INDEX IF NOT EXISTS idx_message_delivery_conversation ON message_delivery(conversation_id, direction, created_at))sql",
    // 23
    R"sql(CREATE TABLE IF NOT EXISTS mailbox_queue (
  message_id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  recipient_fingerprint TEXT NOT NULL,
  state TEXT NOT NULL,
  mailbox_fingerprint TEXT NOT NULL DEFAULT '',
  endpoint_hints_json TEXT NOT NULL DEFAULT '[]',
  attempt_count INTEGER NOT NULL DEFAULT 0,
  reason TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  queued_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_attempt_at TEXT
))sql",
    // 24
    R"sql(CREATE INDEX IF NOT EXISTS idx_mailbox_queue_state ON mailbox_queue(state, updated_at))sql",
    // 25
    R"sql(CREATE INDEX IF NOT EXISTS idx_mailbox_queue_recipient ON mailbox_queue(recipient_fingerprint, state))sql",
    // 26
    R"sql(CREATE TABLE IF NOT EXISTS mailbox_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner_fingerprint TEXT NOT NULL,
  message_id TEXT NOT NULL UNIQUE,
  sender_fingerprint TEXT NOT NULL,
  recipient_fingerprint TEXT NOT NULL,
  envelope_json BLOB NOT NULL,
  source_peer_id TEXT NOT NULL DEFAULT '',
  stored_at TEXT NOT NULL
))sql",
    // 27
    R"sql(CREATE INDEX IF NOT EXISTS idx_mailbox_messages_owner ON mailbox_messages(owner_fingerprint, stored_at, id))sql",
    // 28
    R"sql(CREATE TABLE IF NOT EXISTS mailbox_authorizations (
  owner_fingerprint TEXT PRIMARY KEY,
  authorization_id TEXT NOT NULL DEFAULT '',
  granted_by_fingerprint TEXT NOT NULL DEFAULT '',
  source_kind TEXT NOT NULL DEFAULT 'manual',
  expires_at TEXT,
  created_at TEXT NOT NULL
))sql",
    // 29
    R"sql(CREATE TABLE IF NOT EXISTS mailbox_leases (
  service_offer_id TEXT PRIMARY KEY,
  lease_id TEXT NOT NULL DEFAULT '',
  owner_fingerprint TEXT NOT NULL DEFAULT '',
  delegate_fingerprint TEXT NOT NULL DEFAULT '',
  authorization_id TEXT NOT NULL DEFAULT '',
  granted_by_fingerprint TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  offer_expires_at TEXT,
  lease_expires_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
    // 30
    R"sql(CREATE INDEX IF NOT EXISTS idx_mailbox_leases_delegate ON mailbox_leases(delegate_fingerprint, state, updated_at))sql",
    // 31
    R"sql(CREATE INDEX IF NOT EXISTS idx_mailbox_leases_owner ON mailbox_leases(owner_fingerprint, state, updated_at))sql",
    // 32
    R"sql(CREATE TABLE IF NOT EXISTS mailbox_delegate_fetch_state (
  delegate_fingerprint TEXT PRIMARY KEY,
  mailbox_fingerprint TEXT NOT NULL DEFAULT '',
  last_attempt_at TEXT,
  next_attempt_at TEXT,
  consecutive_failures INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  last_fetched_count INTEGER NOT NULL DEFAULT 0,
  last_deleted_count INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
))sql",
    // 33
    R"sql(CREATE INDEX IF NOT EXISTS idx_mailbox_delegate_fetch_next ON mailbox_delegate_fetch_state(next_attempt_at, updated_at))sql",
    // 34
    R"sql(CREATE TABLE IF NOT EXISTS mailbox_delegate_fetch_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner_fingerprint TEXT NOT NULL,
  delegate_fingerprint TEXT NOT NULL,
  mailbox_fingerprint TEXT NOT NULL DEFAULT '',
  attempted_at TEXT NOT NULL,
  next_attempt_at TEXT,
  consecutive_failures INTEGER NOT NULL DEFAULT 0,
  fetched_count INTEGER NOT NULL DEFAULT 0,
  deleted_count INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  error_text TEXT NOT NULL DEFAULT ''
))sql",
    // 35
    R"sql(CREATE INDEX IF NOT EXISTS idx_mailbox_delegate_fetch_history_attempted ON mailbox_delegate_fetch_history(attempted_at, id))sql",
    // 36
    R"sql(CREATE INDEX IF NOT EXISTS idx_mailbox_delegate_fetch_history_delegate ON mailbox_delegate_fetch_history(delegate_fingerprint, attempted_at, id))sql",
    // 37
    R"sql(CREATE TABLE IF NOT EXISTS mailbox_delegate_publish_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner_fingerprint TEXT NOT NULL,
  delegate_fingerprint TEXT NOT NULL,
  mailbox_fingerprint TEXT NOT NULL DEFAULT '',
  attempted_at TEXT NOT NULL,
  status TEXT NOT NULL,
  error_text TEXT NOT NULL DEFAULT ''
))sql",
    // 38
    R"sql(CREATE INDEX IF NOT EXISTS idx_mailbox_delegate_publish_history_attempted ON mailbox_delegate_publish_history(attempted_at, id))sql",
    // 39
    R"sql(CREATE INDEX IF NOT EXISTS idx_mailbox_delegate_publish_history_delegate ON mailbox_delegate_publish_history(delegate_fingerprint, attempted_at, id))sql",
    // 40
    R"sql(CREATE TABLE IF NOT EXISTS mailbox_auto_prune_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner_fingerprint TEXT NOT NULL,
  backlog_class TEXT NOT NULL,
  reason TEXT NOT NULL,
  pruned_count INTEGER NOT NULL,
  attempted_at TEXT NOT NULL
))sql",
    // 41
    R"sql(CREATE INDEX IF NOT EXISTS idx_mailbox_auto_prune_history_attempted ON mailbox_auto_prune_history(attempted_at, id))sql",
    // 42
    R"sql(CREATE INDEX IF NOT EXISTS idx_mailbox_auto_prune_history_class ON mailbox_auto_prune_history(backlog_class, attempted_at, id))sql",
    // 43
    R"sql(CREATE TABLE IF NOT EXISTS delivery_receipt_index (
  receipt_message_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  target_type TEXT NOT NULL,
  target_message_id TEXT NOT NULL,
  sender_fingerprint TEXT NOT NULL,
  recipient_fingerprint TEXT NOT NULL,
  created_at TEXT NOT NULL
))sql",
    // 44
    R"sql(CREATE INDEX IF NOT EXISTS idx_delivery_receipt_target ON delivery_receipt_index(target_type, target_message_id, created_at))sql",
    // 45
    R"sql(CREATE TABLE IF NOT EXISTS delivery_receipt_queue (
  receipt_message_id TEXT PRIMARY KEY,
  recipient_fingerprint TEXT NOT NULL,
  envelope_json BLOB NOT NULL,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  last_attempt_at TEXT,
  next_attempt_at TEXT,
  last_error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
    // 46
    R"sql(CREATE INDEX IF NOT EXISTS idx_delivery_receipt_queue_retry ON delivery_receipt_queue(attempt_count, last_attempt_at, updated_at))sql",
    // 47
    R"sql(CREATE INDEX IF NOT EXISTS idx_delivery_receipt_queue_recipient ON delivery_receipt_queue(recipient_fingerprint, updated_at))sql",
    // 48
    R"sql(CREATE TABLE IF NOT EXISTS connectivity_outcome_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at TEXT NOT NULL,
  kind TEXT NOT NULL,
  target TEXT NOT NULL DEFAULT '',
  peer_id TEXT NOT NULL DEFAULT '',
  relay_path TEXT NOT NULL DEFAULT '',
  result TEXT NOT NULL,
  via TEXT NOT NULL DEFAULT '',
  strategy TEXT NOT NULL DEFAULT '',
  wait_timeout TEXT NOT NULL DEFAULT '',
  priming_attempts INTEGER NOT NULL DEFAULT 0,
  priming_interval TEXT NOT NULL DEFAULT '',
  error_text TEXT NOT NULL DEFAULT ''
))sql",
    // 49
    R"sql(CREATE INDEX IF NOT EXISTS idx_connectivity_outcome_history_at ON connectivity_outcome_history(at, id))sql",
    // 50
    R"sql(CREATE TABLE IF NOT EXISTS connectivity_file_progress_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at TEXT NOT NULL,
  transfer_id TEXT NOT NULL,
  direction TEXT NOT NULL DEFAULT '',
  stage TEXT NOT NULL,
  peer_id TEXT NOT NULL DEFAULT '',
  bytes INTEGER NOT NULL DEFAULT 0,
  file_size INTEGER NOT NULL DEFAULT 0,
  chunk_index INTEGER NOT NULL DEFAULT 0,
  resume_offset INTEGER NOT NULL DEFAULT 0,
  path TEXT NOT NULL DEFAULT '',
  error_text TEXT NOT NULL DEFAULT ''
))sql",
    // 51
    R"sql(CREATE INDEX IF NOT EXISTS idx_connectivity_file_progress_history_at ON connectivity_file_progress_history(at, id))sql",
    // 52
    R"sql(CREATE TABLE IF NOT EXISTS connectivity_runtime_counters (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  delivery_attempts INTEGER NOT NULL DEFAULT 0,
  delivery_successes INTEGER NOT NULL DEFAULT 0,
  delivery_failures INTEGER NOT NULL DEFAULT 0,
  last_delivery_to TEXT NOT NULL DEFAULT '',
  last_delivery_peer_id TEXT NOT NULL DEFAULT '',
  last_delivery_via TEXT NOT NULL DEFAULT '',
  last_delivery_at TEXT NOT NULL DEFAULT '',
  last_delivery_succeeded INTEGER NOT NULL DEFAULT 0,
  last_delivery_error TEXT NOT NULL DEFAULT '',
  received_messages INTEGER NOT NULL DEFAULT 0,
  duplicate_messages INTEGER NOT NULL DEFAULT 0,
  channel_delivery_attempts INTEGER NOT NULL DEFAULT 0,
  channel_delivery_successes INTEGER NOT NULL DEFAULT 0,
  channel_delivery_failures INTEGER NOT NULL DEFAULT 0,
  last_channel_delivery_to TEXT NOT NULL DEFAULT '',
  last_channel_delivery_peer_id TEXT NOT NULL DEFAULT '',
  last_channel_delivery_via TEXT NOT NULL DEFAULT '',
  last_channel_delivery_at TEXT NOT NULL DEFAULT '',
  last_channel_delivery_succeeded INTEGER NOT NULL DEFAULT 0,
  last_channel_delivery_error TEXT NOT NULL DEFAULT '',
  channel_received_messages INTEGER NOT NULL DEFAULT 0,
  channel_duplicate_messages INTEGER NOT NULL DEFAULT 0,
  file_transfer_attempts INTEGER NOT NULL DEFAULT 0,
  file_transfer_successes INTEGER NOT NULL DEFAULT 0,
  file_transfer_failures INTEGER NOT NULL DEFAULT 0,
  file_transfers_served INTEGER NOT NULL DEFAULT 0,
  file_bytes_sent INTEGER NOT NULL DEFAULT 0,
  file_bytes_received INTEGER NOT NULL DEFAULT 0,
  last_file_transfer_id TEXT NOT NULL DEFAULT '',
  last_file_transfer_peer_id TEXT NOT NULL DEFAULT '',
  last_file_transfer_at TEXT NOT NULL DEFAULT '',
  last_file_transfer_stage TEXT NOT NULL DEFAULT '',
  last_file_transfer_progress TEXT NOT NULL DEFAULT '',
  last_file_transfer_path TEXT NOT NULL DEFAULT '',
  last_file_transfer_chunk_index INTEGER NOT NULL DEFAULT 0,
  last_file_transfer_resume_offset INTEGER NOT NULL DEFAULT 0,
  last_file_transfer_error TEXT NOT NULL DEFAULT '',
  receipt_attempts INTEGER NOT NULL DEFAULT 0,
  receipt_successes INTEGER NOT NULL DEFAULT 0,
  receipt_failures INTEGER NOT NULL DEFAULT 0,
  last_receipt_target TEXT NOT NULL DEFAULT '',
  last_receipt_peer_id TEXT NOT NULL DEFAULT '',
  last_receipt_via TEXT NOT NULL DEFAULT '',
  last_receipt_at TEXT NOT NULL DEFAULT '',
  last_receipt_error TEXT NOT NULL DEFAULT '',
  hole_punch_attempts INTEGER NOT NULL DEFAULT 0,
  hole_punch_successes INTEGER NOT NULL DEFAULT 0,
  hole_punch_failures INTEGER NOT NULL DEFAULT 0,
  hole_punch_priming_runs INTEGER NOT NULL DEFAULT 0,
  hole_punch_priming_connects INTEGER NOT NULL DEFAULT 0,
  last_hole_punch_strategy TEXT NOT NULL DEFAULT '',
  last_hole_punch_wait_timeout TEXT NOT NULL DEFAULT '',
  last_hole_punch_priming_attempts INTEGER NOT NULL DEFAULT 0,
  last_hole_punch_priming_interval TEXT NOT NULL DEFAULT '',
  last_hole_punch_ack_candidates INTEGER NOT NULL DEFAULT 0,
  last_hole_punch_ack_at TEXT NOT NULL DEFAULT '',
  last_hole_punch_relay_path TEXT NOT NULL DEFAULT '',
  last_hole_punch_peer_id TEXT NOT NULL DEFAULT '',
  last_hole_punch_at TEXT NOT NULL DEFAULT '',
  last_hole_punch_succeeded INTEGER NOT NULL DEFAULT 0,
  last_hole_punch_error TEXT NOT NULL DEFAULT ''
))sql",
    // 53
    R"sql(CREATE TABLE IF NOT EXISTS file_transfers (
  transfer_id TEXT PRIMARY KEY,
  offer_message_id TEXT NOT NULL UNIQUE,
  conversation_id TEXT NOT NULL,
  direction TEXT NOT NULL,
  sender_fingerprint TEXT NOT NULL,
  recipient_fingerprint TEXT NOT NULL,
  file_name TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  content_type TEXT NOT NULL,
  sha256_hex TEXT NOT NULL,
  chunk_size INTEGER NOT NULL,
  chunk_count INTEGER NOT NULL,
  envelope_json BLOB,
  local_path TEXT NOT NULL DEFAULT '',
  bytes_transferred INTEGER NOT NULL DEFAULT 0,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  last_attempt_at TEXT,
  recipient_status TEXT NOT NULL DEFAULT '',
  recipient_downloaded_at TEXT,
  recipient_downloaded_via TEXT NOT NULL DEFAULT '',
  mailbox_state TEXT NOT NULL DEFAULT '',
  mailbox_fingerprint TEXT NOT NULL DEFAULT '',
  mailbox_attempt_count INTEGER NOT NULL DEFAULT 0,
  mailbox_last_attempt_at TEXT,
  mailbox_next_attempt_at TEXT,
  mailbox_deposited_at TEXT,
  mailbox_hold_reason TEXT NOT NULL DEFAULT '',
  mailbox_last_error TEXT NOT NULL DEFAULT '',
  payload_mailbox_state TEXT NOT NULL DEFAULT '',
  payload_mailbox_fingerprint TEXT NOT NULL DEFAULT '',
  payload_mailbox_failure_count INTEGER NOT NULL DEFAULT 0,
  payload_mailbox_last_attempt_at TEXT,
  payload_mailbox_next_attempt_at TEXT,
  payload_mailbox_completed_at TEXT,
  payload_mailbox_next_index INTEGER NOT NULL DEFAULT 0,
  payload_mailbox_next_offset INTEGER NOT NULL DEFAULT 0,
  payload_mailbox_hold_reason TEXT NOT NULL DEFAULT '',
  payload_mailbox_last_error TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  last_error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
    // 54
    R"sql(CREATE INDEX IF NOT EXISTS idx_file_transfers_conversation ON file_transfers(conversation_id, created_at, transfer_id))sql",
    // 55
    R"sql(CREATE INDEX IF NOT EXISTS idx_file_transfers_status ON file_transfers(status, updated_at))sql",
    // 56
    R"sql(CREATE TABLE IF NOT EXISTS file_transfer_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  transfer_id TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  event_kind TEXT NOT NULL,
  snapshot_json BLOB NOT NULL,
  occurred_at TEXT NOT NULL,
  created_at TEXT NOT NULL
))sql",
    // 57
    R"sql(CREATE INDEX IF NOT EXISTS idx_file_transfer_events_conversation ON file_transfer_events(conversation_id, occurred_at, id))sql",
    // 58
    R"sql(CREATE INDEX IF NOT EXISTS idx_file_transfer_events_transfer ON file_transfer_events(transfer_id, occurred_at, id))sql",
    // 59
    R"sql(CREATE TABLE IF NOT EXISTS shared_library_index (
  item_id TEXT PRIMARY KEY,
  root_id TEXT NOT NULL,
  root_path TEXT NOT NULL,
  root_label TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  parent_path TEXT NOT NULL,
  name TEXT NOT NULL,
  is_dir INTEGER NOT NULL DEFAULT 0,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  content_type TEXT NOT NULL DEFAULT '',
  search_text TEXT NOT NULL DEFAULT '',
  modified_at TEXT NOT NULL,
  indexed_at TEXT NOT NULL
))sql",
    // 60
    R"sql(CREATE UNIQUE INDEX IF NOT EXISTS idx_shared_library_index_root_rel ON shared_library_index(root_id, relative_path))sql",
    // 61
    R"sql(CREATE INDEX IF NOT EXISTS idx_shared_library_index_parent ON shared_library_index(root_id, parent_path, name))sql",
    // 62
    R"sql(CREATE INDEX IF NOT EXISTS idx_shared_library_index_search ON shared_library_index(search_text, is_dir, size_bytes))sql",
    // 63: a conversation is read in stored-time order; without this index every read scans and
    // sorts the whole table.
    R"sql(CREATE INDEX IF NOT EXISTS idx_messages_conversation ON messages(conversation_id, created_at, id))sql",
    // 64, 65: the transfer and event lists take the newest rows; walking these indexes backwards
    // they stop after the limit instead of sorting both whole tables.
    R"sql(CREATE INDEX IF NOT EXISTS idx_file_transfers_updated ON file_transfers(updated_at, transfer_id))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_file_transfer_events_occurred ON file_transfer_events(occurred_at, id))sql",
    // 66 to 76: times are stored as RFC 3339 text with the fraction's trailing zeros dropped,
    // which does not sort in time order within a second (".1Z" after ".12Z", "Z" after ".5Z").
    // Lists, queues and prunes order by julianday(...) instead, an instant to the millisecond;
    // these indexes serve that order where the time indexes above served the text's (the
    // receipt queue's and the payload list's come with their columns' steps).
    R"sql(CREATE INDEX IF NOT EXISTS idx_channel_delivery_channel_instant ON channel_delivery(channel_id, julianday(created_at), delivery_id))sql",
    // A conversation or a channel history holds times from the wire, which carry the whole
    // second they were sent in, beside local times with their fraction: a whole second stays
    // after the fractions of its second, as its text did, and fractions go by their instant.
    R"sql(CREATE INDEX IF NOT EXISTS idx_channel_messages_channel_instant ON channel_messages(channel_id, substr(created_at, 1, 19), instr(created_at, '.') = 0, julianday(created_at), id))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_messages_conversation_instant ON messages(conversation_id, substr(created_at, 1, 19), instr(created_at, '.') = 0, julianday(created_at), id))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_file_transfers_updated_instant ON file_transfers(julianday(updated_at), transfer_id))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_file_transfer_events_occurred_instant ON file_transfer_events(julianday(occurred_at), id))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_file_transfer_events_conversation_instant ON file_transfer_events(conversation_id, julianday(occurred_at), id))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_file_transfer_events_transfer_instant ON file_transfer_events(transfer_id, julianday(occurred_at), id))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_mailbox_queue_state_instant ON mailbox_queue(state, julianday(updated_at), julianday(queued_at)))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_mailbox_delegate_fetch_history_instant ON mailbox_delegate_fetch_history(julianday(attempted_at), id))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_mailbox_delegate_publish_history_instant ON mailbox_delegate_publish_history(julianday(attempted_at), id))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_mailbox_auto_prune_history_instant ON mailbox_auto_prune_history(julianday(attempted_at), id))sql",
};

// The columns a database of any age ends with: those missing in older databases are added.
struct Column {
  const char* table;
  // Compared byte for byte with the name SQLite reports, while SQLite itself ignores case in
  // column names. An entry that differs from the stored name only in case would be taken as
  // missing, and the ALTER TABLE that follows would fail with a duplicate column.
  const char* name;
  // Everything after the name in ADD COLUMN. SQLite refuses to add a NOT NULL column without a
  // non-null default, and a PRIMARY KEY or UNIQUE one at all, so entries are either NOT NULL with
  // a constant default or plain nullable. Rows already in the table read that default, or NULL.
  // Where kSchema declares the same column, the two declarations have to agree, or new and
  // upgraded databases would differ.
  const char* declaration;
};

// An index over added columns, with the words of its failure.
struct StepIndex {
  // Run on every open after the step's columns, so it has to carry IF NOT EXISTS. That test looks
  // at the name alone: changing the column list or condition under an unchanged name leaves
  // databases that already have the index with the former definition. A changed index needs a new
  // name or an explicit drop. The statement need not create an index; ensureMailboxQuotaColumns
  // also creates tables this way.
  const char* statement;
  // Used as the format of Errorf with the statement's error as its only argument, so it holds one
  // %w and no other placeholder.
  const char* failure;
};

// Go's rows.Scan of PRAGMA table_info: position, name, declared type, not-null flag, default
// value and primary-key position.
Result<bool> columnExists(const Context& ctx, Store& db, std::string_view table,
                          std::string_view column) {
  auto rows = db.Query(ctx, Sprintf("PRAGMA table_info(%s)", table));
  if (!rows) return Fail(Errorf("pragma table_info(%s): %w", table, rows.error()));
  while (true) {
    // Next has three outcomes: an error, no further row, or a row ready for Scan. The error has to
    // stay apart from the end of the rows, since a failed read taken for the end would report the
    // column as missing and set off an ALTER TABLE for a column that may exist.
    auto more = rows->Next();
    if (!more) return Fail(Errorf("iterate table_info(%s): %w", table, more.error()));
    // The rows ran out without a match, so the column is absent. This is the only place that
    // answers false.
    if (!*more) return false;
    int64_t position = 0;
    std::string name;
    std::string type;
    int64_t notNull = 0;
    std::optional<std::string> defaultValue;
    // A position and not a flag: 0 for a column outside the primary key, otherwise its place in
    // the key counted from 1. For channel_members, keyed by (channel_id, fingerprint), channel_id
    // has 1 and fingerprint has 2.
    int64_t primaryKey = 0;
    if (auto r = rows->Scan(position, name, type, notNull, defaultValue, primaryKey); !r) {
      return Fail(Errorf("scan table_info(%s): %w", table, r.error()));
    }
    // The first match settles the answer and the rest of the rows stay unread. The row set is
    // local to this function, so it is gone before the caller goes on to alter the same table.
    if (name == column) return true;
  }
}

// SQLite's ADD COLUMN has no IF NOT EXISTS, so the table is asked first. Take contacts.age: a new
// database gets it from CREATE TABLE and nothing happens here. In a database whose contacts table
// was created without it, CREATE TABLE IF NOT EXISTS skips the whole statement, columns included,
// and the column is added here. Running it a second time finds the column and changes nothing.
Result<void> addColumnIfMissing(const Context& ctx, Store& db, std::string_view table,
                                std::string_view column, std::string_view declaration) {
  // The error goes up as it is, because columnExists has already put the table name into it.
  auto exists = columnExists(ctx, db, table, column);
  if (!exists) return Fail(exists.error());
  // Only the name was compared. A column that exists with another type or default is left alone,
  // so editing a declaration in one of the lists does not reach databases that already have the
  // column.
  if (*exists) return {};
  // The new column goes to the end of the table. In a new database contacts.age is the fourth
  // column, in an upgraded one it follows created_at. Code that reads or writes these tables has
  // to name its columns, since SELECT * or an INSERT without a column list would depend on the
  // database's age.
  if (auto r = db.Exec(ctx, Sprintf("ALTER TABLE %s ADD COLUMN %s %s", table, column, declaration));
      !r) {
    // Names both table and column, since a step may cover two tables and its caller adds nothing
    // to the message.
    return Fail(Errorf("alter table %s add column %s: %w", table, column, r.error()));
  }
  return {};
}

// Adds the step's columns one by one, then creates its indexes whether or not a column was new.
Result<void> runStep(const Context& ctx, Store& db, std::span<const Column> columns,
                     std::span<const StepIndex> indexes = {}) {
  // Columns come before the indexes because an index that names an absent column fails to create.
  // Each entry queries the table anew, so it sees what earlier entries and steps added, and a
  // column listed twice is skipped the second time. No transaction is opened here: a failure ends
  // the step at that entry, and the next open goes through the list from its start, passing over
  // the columns that are already there.
  for (const Column& c : columns) {
    if (auto r = addColumnIfMissing(ctx, db, c.table, c.name, c.declaration); !r) return r;
  }
  // Runs even when every column was already present. That is how a new database, whose CREATE
  // TABLE may already hold all of the step's columns, gets these indexes, and how a run that
  // failed after the columns but before an index is completed. Steps without indexes pass the
  // default empty span and skip the loop.
  for (const StepIndex& index : indexes) {
    if (auto r = db.Exec(ctx, index.statement); !r) {
      // The format comes from the entry itself, so the message names the index or table that
      // failed and not just the step.
      return Fail(Errorf(index.failure, r.error()));
    }
  }
  return {};
}

// The columns repeat those in kSchema's channel_delivery, so on a new database only the index is
// new. The index cannot move into kSchema: on a database whose table predates mailbox_state,
// CREATE TABLE IF NOT EXISTS leaves the table as it is, and an index on that column would fail
// before any step could add it.
Result<void> ensureChannelDeliveryMailboxColumns(const Context& ctx, Store& db) {
  // The three times are nullable and so start as NULL in existing rows, while the attempt count
  // starts at 0. The other columns are NOT NULL and need their defaults for SQLite to accept them
  // on a table that has rows.
  static constexpr Column kColumns[] = {
      {"channel_delivery", "mailbox_state", "TEXT NOT NULL DEFAULT ''"},
      {"channel_delivery", "mailbox_fingerprint", "TEXT NOT NULL DEFAULT ''"},
      {"channel_delivery", "mailbox_attempt_count", "INTEGER NOT NULL DEFAULT 0"},
      {"channel_delivery", "mailbox_last_attempt_at", "TEXT"},
      {"channel_delivery", "mailbox_next_attempt_at", "TEXT"},
      {"channel_delivery", "mailbox_deposited_at", "TEXT"},
      {"channel_delivery", "mailbox_hold_reason", "TEXT NOT NULL DEFAULT ''"},
      {"channel_delivery", "mailbox_last_error", "TEXT NOT NULL DEFAULT ''"},
  };
  // The column order decides which queries the index can serve: equality on mailbox_state, then on
  // state, then a range or order over mailbox_next_attempt_at. A query that filters on state alone
  // does not match its leading column and is served by idx_channel_delivery_state from kSchema.
  // The times here are compared as text; the order by instant has its own indexes.
  static constexpr StepIndex kIndexes[] = {
      {"CREATE INDEX IF NOT EXISTS idx_channel_delivery_mailbox_state ON "
       "channel_delivery(mailbox_state, state, mailbox_next_attempt_at, created_at)",
       "create channel delivery mailbox index: %w"},
  };
  return runStep(ctx, db, kColumns, kIndexes);
}

// Only the two key columns are also part of kSchema's channel_members. All columns from
// refresh_issued_key_version on are declared here and nowhere else, so a new database depends on
// this step as much as an old one, and gains them through ALTER TABLE on its first open.
Result<void> ensureChannelMemberColumns(const Context& ctx, Store& db) {
  // The keys default to X'', a zero-length blob, because '' would store a text value in a BLOB
  // column. The same four transition columns (kind, fingerprint and the two from-versions) recur
  // under the prefixes refresh_issued_, generic_refresh_ and last_seen_, and again under removed_
  // in the tombstone step. Only last_seen_ has an observed flag beside them. A further transition
  // detail has to be considered for each of these groups.
  static constexpr Column kColumns[] = {
      {"channel_members", "identity_public_key", "BLOB NOT NULL DEFAULT X''"},
      {"channel_members", "device_public_key", "BLOB NOT NULL DEFAULT X''"},
      {"channel_members", "refresh_issued_key_version", "INTEGER NOT NULL DEFAULT 0"},
      {"channel_members", "refresh_issued_member_version", "INTEGER NOT NULL DEFAULT 0"},
      {"channel_members", "refresh_issued_member_hash", "TEXT NOT NULL DEFAULT ''"},
      {"channel_members", "refresh_issued_short_code", "TEXT NOT NULL DEFAULT ''"},
      {"channel_members", "refresh_issued_invite_hash", "TEXT NOT NULL DEFAULT ''"},
      {"channel_members", "refresh_issued_transition_kind", "TEXT NOT NULL DEFAULT ''"},
      {"channel_members", "refresh_issued_transition_fingerprint", "TEXT NOT NULL DEFAULT ''"},
      {"channel_members", "refresh_issued_transition_key_from_version",
       "INTEGER NOT NULL DEFAULT 0"},
      {"channel_members", "refresh_issued_transition_member_from_version",
       "INTEGER NOT NULL DEFAULT 0"},
      {"channel_members", "refresh_invite_issued_at", "TEXT"},
      {"channel_members", "refresh_queued_short_code", "TEXT NOT NULL DEFAULT ''"},
      {"channel_members", "refresh_queued_invite_hash", "TEXT NOT NULL DEFAULT ''"},
      {"channel_members", "refresh_dm_queued_at", "TEXT"},
      {"channel_members", "generic_refresh_key_version", "INTEGER NOT NULL DEFAULT 0"},
      {"channel_members", "generic_refresh_member_version", "INTEGER NOT NULL DEFAULT 0"},
      {"channel_members", "generic_refresh_member_hash", "TEXT NOT NULL DEFAULT ''"},
      {"channel_members", "generic_refresh_short_code", "TEXT NOT NULL DEFAULT ''"},
      {"channel_members", "generic_refresh_invite_hash", "TEXT NOT NULL DEFAULT ''"},
      {"channel_members", "generic_refresh_transition_kind", "TEXT NOT NULL DEFAULT ''"},
      {"channel_members", "generic_refresh_transition_fingerprint", "TEXT NOT NULL DEFAULT ''"},
      {"channel_members", "generic_refresh_transition_key_from_version",
       "INTEGER NOT NULL DEFAULT 0"},
      {"channel_members", "generic_refresh_transition_member_from_version",
       "INTEGER NOT NULL DEFAULT 0"},
      {"channel_members", "generic_refresh_issued_at", "TEXT"},
      {"channel_members", "generic_refresh_dm_queued_at", "TEXT"},
      {"channel_members", "last_seen_key_version", "INTEGER NOT NULL DEFAULT 0"},
      {"channel_members", "last_seen_member_version", "INTEGER NOT NULL DEFAULT 0"},
      {"channel_members", "last_seen_member_hash", "TEXT NOT NULL DEFAULT ''"},
      {"channel_members", "last_seen_transition_kind", "TEXT NOT NULL DEFAULT ''"},
      {"channel_members", "last_seen_transition_fingerprint", "TEXT NOT NULL DEFAULT ''"},
      {"channel_members", "last_seen_transition_key_from_version", "INTEGER NOT NULL DEFAULT 0"},
      {"channel_members", "last_seen_transition_member_from_version", "INTEGER NOT NULL DEFAULT 0"},
      {"channel_members", "last_seen_transition_observed", "INTEGER NOT NULL DEFAULT 0"},
      {"channel_members", "last_seen_key_version_at", "TEXT"},
      {"channel_members", "last_seen_member_version_at", "TEXT"},
  };
  // No indexes are passed: the table's only index covers channel_id, role and nickname, which
  // belong to its CREATE TABLE, so kSchema can create it.
  return runStep(ctx, db, kColumns);
}

// None of these columns is in kSchema's channel_member_tombstones, so this list is their only
// declaration and new databases need the step too. The table is keyed by (channel_id, fingerprint)
// and so holds at most one tombstone for a member of a channel; these columns describe that one
// removal and keep no history.
Result<void> ensureChannelMemberTombstoneColumns(const Context& ctx, Store& db) {
  // Tombstones written before the columns existed read 0 for all four version numbers. Code that
  // compares versions has to expect that 0 from such rows and cannot tell it from a 0 that was
  // stored.
  static constexpr Column kColumns[] = {
      {"channel_member_tombstones", "removed_key_version", "INTEGER NOT NULL DEFAULT 0"},
      {"channel_member_tombstones", "removed_member_version", "INTEGER NOT NULL DEFAULT 0"},
      {"channel_member_tombstones", "removed_member_hash", "TEXT NOT NULL DEFAULT ''"},
      {"channel_member_tombstones", "removed_transition_kind", "TEXT NOT NULL DEFAULT ''"},
      {"channel_member_tombstones", "removed_transition_fingerprint", "TEXT NOT NULL DEFAULT ''"},
      {"channel_member_tombstones", "removed_transition_key_from_version",
       "INTEGER NOT NULL DEFAULT 0"},
      {"channel_member_tombstones", "removed_transition_member_from_version",
       "INTEGER NOT NULL DEFAULT 0"},
  };
  return runStep(ctx, db, kColumns);
}

// What the mailbox quota reads beyond the per-source totals: when a stored row first arrived
// (its stored_at moves with each deferral), each sender's rows for one owner, and the
// depositors each served owner took a deposit from. And the delegates other owners' signed
// routes named, which a receipt to such an owner tries where the DHT has no answer.
Result<void> ensureMailboxQuotaColumns(const Context& ctx, Store& db) {
  // Declared only here, so every database gets it from this step. It is nullable and nothing in
  // the step fills it: a default has to be a constant and could not copy stored_at from the same
  // row. Rows stored before the column came therefore hold NULL, and a reader that orders or
  // compares by it has to allow for that.
  static constexpr Column kColumns[] = {
      {"mailbox_messages", "received_at", "TEXT"},
  };
  // Two of the entries create tables; runStep treats them like any other statement. Both tables
  // are keyed by owner first, so one owner's entries lie together and are read as one range, and a
  // pair can occur only once. WITHOUT ROWID stores the rows in the key's own tree. Such a table
  // has no rowid, so an insert into it does not change the connection's last insert rowid, and a
  // LastInsertId read after it would belong to some earlier insert.
  static constexpr StepIndex kIndexes[] = {
      {"CREATE INDEX IF NOT EXISTS idx_mailbox_messages_sender ON "
       "mailbox_messages(owner_fingerprint, sender_fingerprint)",
       "create mailbox sender index: %w"},
      {R"sql(CREATE TABLE IF NOT EXISTS mailbox_known_depositors (
  owner_fingerprint TEXT NOT NULL,
  source_peer_id TEXT NOT NULL,
  acknowledged_at TEXT NOT NULL,
  PRIMARY KEY (owner_fingerprint, source_peer_id)
) WITHOUT ROWID)sql",
       "create mailbox known depositors: %w"},
      {R"sql(CREATE TABLE IF NOT EXISTS mailbox_owner_delegates (
  owner_fingerprint TEXT NOT NULL,
  delegate_fingerprint TEXT NOT NULL,
  noted_at TEXT NOT NULL,
  PRIMARY KEY (owner_fingerprint, delegate_fingerprint)
) WITHOUT ROWID)sql",
       "create mailbox owner delegates: %w"},
  };
  return runStep(ctx, db, kColumns, kIndexes);
}

// All four columns are also in kSchema's mailbox_authorizations, so a new database adds none of
// them. The expiry index is created here and not there because a table from before expires_at
// could not be indexed until the column has been added.
Result<void> ensureMailboxAuthorizationColumns(const Context& ctx, Store& db) {
  // An authorization from before source_kind existed becomes 'manual', the same default kSchema
  // gives, so old and new databases treat a row written without a kind alike. Its expires_at is
  // NULL.
  static constexpr Column kColumns[] = {
      {"mailbox_authorizations", "authorization_id", "TEXT NOT NULL DEFAULT ''"},
      {"mailbox_authorizations", "granted_by_fingerprint", "TEXT NOT NULL DEFAULT ''"},
      {"mailbox_authorizations", "source_kind", "TEXT NOT NULL DEFAULT 'manual'"},
      {"mailbox_authorizations", "expires_at", "TEXT"},
  };
  // SQLite sorts NULL before every other value, so authorizations without an expiry stand at the
  // front of this index. A condition such as expires_at < ? is not true for NULL and passes over
  // them; a query that wants them has to ask with IS NULL.
  static constexpr StepIndex kIndexes[] = {
      {"CREATE INDEX IF NOT EXISTS idx_mailbox_authorizations_expires ON "
       "mailbox_authorizations(expires_at, owner_fingerprint)",
       "create mailbox authorization expiry index: %w"},
  };
  return runStep(ctx, db, kColumns, kIndexes);
}

// Covers two tables in one step. The columns are also in kSchema, which leaves only the index to
// create on a new database. The step and ensureChannelDeliveryMailboxColumns both alter
// channel_delivery, but neither uses a column the other adds, so they do not depend on each
// other's order.
Result<void> ensureDeliveryMetadataColumns(const Context& ctx, Store& db) {
  static constexpr Column kColumns[] = {
      {"message_delivery", "delivered_via", "TEXT NOT NULL DEFAULT ''"},
      {"channel_delivery", "transport_message_id", "TEXT NOT NULL DEFAULT ''"},
      {"channel_delivery", "delivered_via", "TEXT NOT NULL DEFAULT ''"},
  };
  // Not a unique index: all rows that were in the table when transport_message_id was added share
  // its default, and a unique index could not be built over two such rows. A lookup by this id may
  // therefore match more than one delivery.
  static constexpr StepIndex kIndexes[] = {
      {"CREATE INDEX IF NOT EXISTS idx_channel_delivery_transport_message ON "
       "channel_delivery(transport_message_id)",
       "create channel delivery transport message index: %w"},
  };
  return runStep(ctx, db, kColumns, kIndexes);
}

// Of these columns only next_attempt_at is also in kSchema's delivery_receipt_queue. The others
// exist through this step alone, which is why the index on target_type and target_message_id has
// to be created here even for a new database.
Result<void> ensureReceiptQueueColumns(const Context& ctx, Store& db) {
  static constexpr Column kColumns[] = {
      {"delivery_receipt_queue", "kind", "TEXT NOT NULL DEFAULT ''"},
      {"delivery_receipt_queue", "target_type", "TEXT NOT NULL DEFAULT ''"},
      {"delivery_receipt_queue", "target_message_id", "TEXT NOT NULL DEFAULT ''"},
      {"delivery_receipt_queue", "channel_id", "TEXT NOT NULL DEFAULT ''"},
      {"delivery_receipt_queue", "channel_message_id", "TEXT NOT NULL DEFAULT ''"},
      {"delivery_receipt_queue", "next_attempt_at", "TEXT"},
  };
  // The last two indexes cover the same due time in two forms, the stored text and its instant.
  // SQLite uses an index on an expression only where the query writes that same expression, so
  // ORDER BY next_attempt_at and ORDER BY julianday(next_attempt_at) need different ones.
  // julianday(NULL) is NULL and sorts first, which puts receipts without a next attempt ahead of
  // all dated ones. Equal due times go by julianday(updated_at), then by the primary key, so no
  // two rows tie.
  static constexpr StepIndex kIndexes[] = {
      {"CREATE INDEX IF NOT EXISTS idx_delivery_receipt_queue_target ON "
       "delivery_receipt_queue(target_type, target_message_id, updated_at)",
       "create delivery receipt queue target index: %w"},
      {"CREATE INDEX IF NOT EXISTS idx_delivery_receipt_queue_next_attempt ON "
       "delivery_receipt_queue(next_attempt_at, updated_at)",
       "create delivery receipt queue next-at index: %w"},
      {"CREATE INDEX IF NOT EXISTS idx_delivery_receipt_queue_due_instant ON "
       "delivery_receipt_queue(julianday(next_attempt_at), julianday(updated_at), "
       "receipt_message_id)",
       "create delivery receipt queue due instant index: %w"},
  };
  return runStep(ctx, db, kColumns, kIndexes);
}

// relay_path is in kSchema's table as well, for the sake of databases created before it was; the
// other three columns are declared only here. The table's index on (at, id) uses original columns
// and stays in kSchema.
Result<void> ensureConnectivityOutcomeColumns(const Context& ctx, Store& db) {
  // Unlike the nullable attempt times of the queues, ack_at is NOT NULL with a default. A test
  // with IS NULL never matches it, so a missing acknowledgement time has to be recognized by the
  // default value.
  static constexpr Column kColumns[] = {
      {"connectivity_outcome_history", "duration_text", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_outcome_history", "ack_candidates", "INTEGER NOT NULL DEFAULT 0"},
      {"connectivity_outcome_history", "ack_at", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_outcome_history", "relay_path", "TEXT NOT NULL DEFAULT ''"},
  };
  return runStep(ctx, db, kColumns);
}

// The table holds at most one row, since its CHECK allows only id 1, so a column added here
// changes a single record. Every column in the list also stands in kSchema, and a new database
// adds nothing. Only the last_ columns are listed; the running totals, such as delivery_attempts
// or file_bytes_sent, come from CREATE TABLE alone. A new total meant for existing databases needs
// an entry here too.
Result<void> ensureConnectivityRuntimeCounterColumns(const Context& ctx, Store& db) {
  // The succeeded flags are integers that start at 0, so in a row that predates them, a delivery
  // never recorded and a failed one both read 0. The times are NOT NULL text here as well, not
  // NULL when unset.
  static constexpr Column kColumns[] = {
      {"connectivity_runtime_counters", "last_delivery_to", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_delivery_peer_id", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_delivery_via", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_delivery_at", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_delivery_succeeded", "INTEGER NOT NULL DEFAULT 0"},
      {"connectivity_runtime_counters", "last_delivery_error", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_channel_delivery_to", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_channel_delivery_peer_id",
       "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_channel_delivery_via", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_channel_delivery_at", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_channel_delivery_succeeded",
       "INTEGER NOT NULL DEFAULT 0"},
      {"connectivity_runtime_counters", "last_channel_delivery_error", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_file_transfer_id", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_file_transfer_peer_id", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_file_transfer_at", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_file_transfer_stage", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_file_transfer_progress", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_file_transfer_path", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_file_transfer_chunk_index",
       "INTEGER NOT NULL DEFAULT 0"},
      {"connectivity_runtime_counters", "last_file_transfer_resume_offset",
       "INTEGER NOT NULL DEFAULT 0"},
      {"connectivity_runtime_counters", "last_file_transfer_error", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_receipt_target", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_receipt_peer_id", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_receipt_via", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_receipt_at", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_receipt_error", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_hole_punch_strategy", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_hole_punch_wait_timeout", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_hole_punch_priming_attempts",
       "INTEGER NOT NULL DEFAULT 0"},
      {"connectivity_runtime_counters", "last_hole_punch_priming_interval",
       "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_hole_punch_ack_candidates",
       "INTEGER NOT NULL DEFAULT 0"},
      {"connectivity_runtime_counters", "last_hole_punch_ack_at", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_hole_punch_relay_path", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_hole_punch_peer_id", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_hole_punch_at", "TEXT NOT NULL DEFAULT ''"},
      {"connectivity_runtime_counters", "last_hole_punch_succeeded", "INTEGER NOT NULL DEFAULT 0"},
      {"connectivity_runtime_counters", "last_hole_punch_error", "TEXT NOT NULL DEFAULT ''"},
  };
  return runStep(ctx, db, kColumns);
}

// Every column listed is also in kSchema's file_transfers, so a new database only gains the
// indexes. Those stay here because each of them names at least one column that an older table may
// lack; the indexes that use original columns alone, such as the one on (updated_at, transfer_id),
// are in kSchema.
Result<void> ensureFileTransferColumns(const Context& ctx, Store& db) {
  // The mailbox_ and payload_mailbox_ columns are two independent sets with their own state, times
  // and errors, so changing one set leaves the other as it was. They are not mirror images: the
  // first counts attempts, the second counts failures and also keeps a next index and next offset,
  // both 0 in rows that predate them.
  static constexpr Column kColumns[] = {
      {"file_transfers", "envelope_json", "BLOB"},
      {"file_transfers", "bytes_transferred", "INTEGER NOT NULL DEFAULT 0"},
      {"file_transfers", "attempt_count", "INTEGER NOT NULL DEFAULT 0"},
      {"file_transfers", "last_attempt_at", "TEXT"},
      {"file_transfers", "recipient_status", "TEXT NOT NULL DEFAULT ''"},
      {"file_transfers", "recipient_downloaded_at", "TEXT"},
      {"file_transfers", "recipient_downloaded_via", "TEXT NOT NULL DEFAULT ''"},
      {"file_transfers", "mailbox_state", "TEXT NOT NULL DEFAULT ''"},
      {"file_transfers", "mailbox_fingerprint", "TEXT NOT NULL DEFAULT ''"},
      {"file_transfers", "mailbox_attempt_count", "INTEGER NOT NULL DEFAULT 0"},
      {"file_transfers", "mailbox_last_attempt_at", "TEXT"},
      {"file_transfers", "mailbox_next_attempt_at", "TEXT"},
      {"file_transfers", "mailbox_deposited_at", "TEXT"},
      {"file_transfers", "mailbox_hold_reason", "TEXT NOT NULL DEFAULT ''"},
      {"file_transfers", "mailbox_last_error", "TEXT NOT NULL DEFAULT ''"},
      {"file_transfers", "payload_mailbox_state", "TEXT NOT NULL DEFAULT ''"},
      {"file_transfers", "payload_mailbox_fingerprint", "TEXT NOT NULL DEFAULT ''"},
      {"file_transfers", "payload_mailbox_failure_count", "INTEGER NOT NULL DEFAULT 0"},
      {"file_transfers", "payload_mailbox_last_attempt_at", "TEXT"},
      {"file_transfers", "payload_mailbox_next_attempt_at", "TEXT"},
      {"file_transfers", "payload_mailbox_completed_at", "TEXT"},
      {"file_transfers", "payload_mailbox_next_index", "INTEGER NOT NULL DEFAULT 0"},
      {"file_transfers", "payload_mailbox_next_offset", "INTEGER NOT NULL DEFAULT 0"},
      {"file_transfers", "payload_mailbox_hold_reason", "TEXT NOT NULL DEFAULT ''"},
      {"file_transfers", "payload_mailbox_last_error", "TEXT NOT NULL DEFAULT ''"},
  };
  // The partial index holds a row only while all three conditions are true, and SQLite adds or
  // drops the entry as the row changes. An outbound transfer leaves it once recipient_status
  // becomes 'downloaded', whatever its payload state, and also once payload_mailbox_state becomes
  // 'completed'. An edit to the matching query's terms has to be made here as well, under a new
  // index name, or SQLite stops using the index and reads the table.
  static constexpr StepIndex kIndexes[] = {
      {"CREATE INDEX IF NOT EXISTS idx_file_transfers_retry ON file_transfers(status, "
       "last_attempt_at, updated_at)",
       "create file transfer retry index: %w"},
      {"CREATE INDEX IF NOT EXISTS idx_file_transfers_recipient_status ON "
       "file_transfers(recipient_status, recipient_downloaded_at, updated_at)",
       "create file transfer recipient status index: %w"},
      {"CREATE INDEX IF NOT EXISTS idx_file_transfers_mailbox ON file_transfers(mailbox_state, "
       "mailbox_next_attempt_at, updated_at)",
       "create file transfer mailbox index: %w"},
      {"CREATE INDEX IF NOT EXISTS idx_file_transfers_payload_mailbox ON "
       "file_transfers(payload_mailbox_state, payload_mailbox_next_attempt_at, updated_at)",
       "create file transfer payload mailbox index: %w"},
      // The payload due list in its order, over the outbound rows whose payload can still be
      // owed: without it the list reads every confirmed transfer of a long-used profile, which
      // keeps a sending status. Its condition is the list's own terms, so that SQLite sees the
      // list implies it.
      {"CREATE INDEX IF NOT EXISTS idx_file_transfers_payload_due ON "
       "file_transfers(julianday(updated_at), transfer_id) WHERE direction = 'outbound' AND "
       "COALESCE(recipient_status, '') <> 'downloaded' AND "
       "COALESCE(payload_mailbox_state, '') <> 'completed'",
       "create file transfer payload due index: %w"},
  };
  return runStep(ctx, db, kColumns, kIndexes);
}

// Adds the same two profile columns to the local identity and to the contacts. Both tables have
// them in kSchema, so only older databases change. An age that was never given reads 0, in a new
// database as in an upgraded one.
Result<void> ensureIdentityProfileColumns(const Context& ctx, Store& db) {
  static constexpr Column kColumns[] = {
      {"local_identity", "description", "TEXT NOT NULL DEFAULT ''"},
      {"local_identity", "age", "INTEGER NOT NULL DEFAULT 0"},
      {"contacts", "description", "TEXT NOT NULL DEFAULT ''"},
      {"contacts", "age", "INTEGER NOT NULL DEFAULT 0"},
  };
  return runStep(ctx, db, kColumns);
}

// Each owner's stored rows and bytes per source, kept by triggers, so that a deposit's quota
// check reads a few totals instead of every row the owner holds. Triggers, not the inserting
// code, keep them: no path that adds or removes a stored row can leave them behind. The table,
// its first totals and the triggers come in one transaction, so a database that has the table
// has totals that match its rows.
constexpr const char* kMailboxUsageTable =
    R"sql(CREATE TABLE mailbox_owner_usage (
  owner_fingerprint TEXT NOT NULL,
  source_peer_id TEXT NOT NULL,
  row_count INTEGER NOT NULL,
  byte_count INTEGER NOT NULL,
  PRIMARY KEY (owner_fingerprint, source_peer_id)
) WITHOUT ROWID)sql";
// Gives the starting totals for rows that were stored before the table existed. Two envelopes of
// 100 and 250 bytes from one source for one owner become a single row with row_count 2 and
// byte_count 350. With no stored messages GROUP BY yields no groups and the table starts empty.
// length() counts bytes for a blob but characters for text, so this statement and the triggers
// have to keep the same measure for later subtractions to come out right.
constexpr const char* kMailboxUsageFill =
    "INSERT INTO mailbox_owner_usage (owner_fingerprint, source_peer_id, row_count, byte_count) "
    "SELECT owner_fingerprint, source_peer_id, COUNT(*), SUM(length(envelope_json)) "
    "FROM mailbox_messages GROUP BY owner_fingerprint, source_peer_id";
// An insert first makes a zero row if the pair is new, then adds to it: totals of 2 rows and 350
// bytes become 3 and 400 after a 50-byte envelope. A delete subtracts and drops the row when its
// count reaches 0, so a pair without messages has no row. An update takes the old values off and
// adds the new, which also covers a move: 250 bytes leaving a source with 2 and 350 leave it 1 and
// 100. Changes to other columns, such as stored_at, do not fire it.
constexpr const char* kMailboxUsageTriggers[] = {
    R"sql(CREATE TRIGGER mailbox_messages_usage_insert AFTER INSERT ON mailbox_messages
BEGIN
  INSERT OR IGNORE INTO mailbox_owner_usage VALUES (NEW.owner_fingerprint, NEW.source_peer_id, 0, 0);
  UPDATE mailbox_owner_usage SET row_count = row_count + 1,
    byte_count = byte_count + length(NEW.envelope_json)
    WHERE owner_fingerprint = NEW.owner_fingerprint AND source_peer_id = NEW.source_peer_id;
END)sql",
    R"sql(CREATE TRIGGER mailbox_messages_usage_delete AFTER DELETE ON mailbox_messages
BEGIN
  UPDATE mailbox_owner_usage SET row_count = row_count - 1,
    byte_count = byte_count - length(OLD.envelope_json)
    WHERE owner_fingerprint = OLD.owner_fingerprint AND source_peer_id = OLD.source_peer_id;
  DELETE FROM mailbox_owner_usage WHERE owner_fingerprint = OLD.owner_fingerprint
    AND source_peer_id = OLD.source_peer_id AND row_count <= 0;
END)sql",
    R"sql(CREATE TRIGGER mailbox_messages_usage_update
AFTER UPDATE OF owner_fingerprint, source_peer_id, envelope_json ON mailbox_messages
BEGIN
  UPDATE mailbox_owner_usage SET row_count = row_count - 1,
    byte_count = byte_count - length(OLD.envelope_json)
    WHERE owner_fingerprint = OLD.owner_fingerprint AND source_peer_id = OLD.source_peer_id;
  DELETE FROM mailbox_owner_usage WHERE owner_fingerprint = OLD.owner_fingerprint
    AND source_peer_id = OLD.source_peer_id AND row_count <= 0;
  INSERT OR IGNORE INTO mailbox_owner_usage VALUES (NEW.owner_fingerprint, NEW.source_peer_id, 0, 0);
  UPDATE mailbox_owner_usage SET row_count = row_count + 1,
    byte_count = byte_count + length(NEW.envelope_json)
    WHERE owner_fingerprint = NEW.owner_fingerprint AND source_peer_id = NEW.source_peer_id;
END)sql",
};

// The presence of the table is the sign that the work is done, which holds only because table,
// totals and triggers are committed together. A message stored between the fill and the triggers
// would be counted by neither, and the transaction rules that out. On later opens the function
// stops after the check, so an edit to the table or trigger text reaches only databases without
// the table; changing an existing one needs a step of its own.
Result<void> ensureMailboxUsageTotals(const Context& ctx, Store& db) {
  // Begun before the check, so that looking for the table and creating it belong to the same
  // transaction.
  auto tx = db.Begin(ctx);
  if (!tx) return Fail(Errorf("create mailbox usage totals: %w", tx.error()));
  auto present =
      tx->QueryRow(ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                   std::string("mailbox_owner_usage"));
  if (!present) return Fail(Errorf("query mailbox usage table: %w", present.error()));
  int64_t n = 0;
  if (auto r = present->Scan(n); !r) {
    return Fail(Errorf("query mailbox usage table: %w", r.error()));
  }
  // The table was committed by an earlier open together with its totals and triggers, so nothing
  // is left to do. The commit only ends a transaction that has changed nothing.
  if (n > 0) return tx->Commit();
  // Written without IF NOT EXISTS, as are the triggers: the check above has just found the table
  // absent. A table that turned up regardless would fail here instead of being filled a second
  // time.
  if (auto r = tx->Exec(ctx, kMailboxUsageTable); !r) {
    return Fail(Errorf("create mailbox usage totals: %w", r.error()));
  }
  // Counts the messages already stored. It writes to the totals table alone, and the triggers
  // watch mailbox_messages, so the fill is not itself counted by them.
  if (auto r = tx->Exec(ctx, kMailboxUsageFill); !r) {
    return Fail(Errorf("fill mailbox usage totals: %w", r.error()));
  }
  // Each trigger is passed as one statement: the semicolons inside BEGIN and END belong to its
  // body, and splitting the text at them would break it. The three do not depend on each other's
  // order, but all have to be present before the commit, since the later opens no longer look for
  // them.
  for (const char* trigger : kMailboxUsageTriggers) {
    if (auto r = tx->Exec(ctx, trigger); !r) {
      return Fail(Errorf("create mailbox usage trigger: %w", r.error()));
    }
  }
  // SQLite covers CREATE TABLE and CREATE TRIGGER by transactions like any other change, so other
  // connections see table, totals and triggers appear at once with this commit. The returns above
  // leave without committing.
  if (auto r = tx->Commit(); !r) return Fail(Errorf("create mailbox usage totals: %w", r.error()));
  return {};
}

}  // namespace

// Runs in three stages whose order matters: kSchema creates the missing tables, the steps add
// columns to tables that now surely exist, and the usage totals are built from mailbox_messages.
// The first error ends the run and is returned. There is no transaction around the whole, so what
// succeeded before an error may stay; the next open starts again from the top and finds those
// parts already in place.
Result<void> Store::migrate(const Context& ctx) {
  // The statement's position in kSchema counted from 1, used only in the error text: a failure to
  // create local_identity reads "apply migration 2". It is not stored and is not a version, and
  // adding a statement in the middle shifts the numbers after it.
  int number = 0;
  // Within the list a table has to come before its indexes, because CREATE INDEX on an absent
  // table fails. An index over a column that a step adds cannot be put here either: one on
  // delivery_receipt_queue.target_type would fail even for a new database, as that column arrives
  // only with its step.
  for (const char* statement : kSchema) {
    ++number;
    if (auto r = Exec(ctx, statement); !r) {
      return Fail(Errorf("apply migration %d: %w", number, r.error()));
    }
  }
  using Step = Result<void> (*)(const Context&, Store&);
  // A function runs only if it is listed here; defining it is not enough. The steps can stand in
  // any order, since each index uses only columns of its own step or of the original table. The
  // order still decides where the columns end up in a table that two steps alter, as with
  // channel_delivery.
  static constexpr Step kSteps[] = {
      ensureChannelDeliveryMailboxColumns, ensureChannelMemberColumns,
      ensureChannelMemberTombstoneColumns, ensureMailboxAuthorizationColumns,
      ensureDeliveryMetadataColumns,       ensureReceiptQueueColumns,
      ensureConnectivityOutcomeColumns,    ensureConnectivityRuntimeCounterColumns,
      ensureFileTransferColumns,           ensureIdentityProfileColumns,
      ensureMailboxQuotaColumns,
  };
  // Errors go up without a further prefix, as each step already names the table, column or index
  // concerned. The steps after a failed one are not run.
  for (Step step : kSteps) {
    if (auto r = step(ctx, *this); !r) return r;
  }
  // Kept apart from the steps because it does its work once, in a transaction of its own, instead
  // of repeating statements that have no effect. It needs mailbox_messages, with its owner, source
  // and envelope columns, all of which kSchema has created by now.
  return ensureMailboxUsageTotals(ctx, *this);
}

}  // namespace norvex::sqlite
