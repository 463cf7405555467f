/*
 * Checks what Store::Open leaves on disk and in the schema for a fresh path, an existing empty
 * file, a current database, older databases, files that are no database and paths that cannot be
 * opened. Older databases are written with the plain SQLite API, so that the upgrade is left to
 * Open. The helpers then read the result through the store's own connection, which also shows the
 * settings that exist only per connection. They return values, so they report failures with EXPECT
 * and leave stopping to the tests.
 */
#include "norvex/storage/sqlite/store.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "norvex/base/testing/temp_dir.h"

namespace norvex::sqlite {
namespace {

namespace fs = std::filesystem;

// Keeps only the permission bits, so a regular file's 0100600 becomes 0600. A path that cannot be
// read gives -1, which equals no mode, so a missing file fails the comparison.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// The listing opens a descriptor of its own and counts it too. That adds the same amount to each
// call, so only the difference between two calls means anything.
int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Binary mode keeps the bytes as they are; a file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Collects a query's single text column. The Rows lives only inside this call, so the connection
// is free again when it returns and the caller can start another query with the result in hand.
std::vector<std::string> strings(Store& store, const std::string& sql) {
  std::vector<std::string> out;
  auto rows = store.Query(Context::Background(), sql);
  EXPECT_TRUE(rows.has_value()) << sql;
  if (!rows) return out;
  while (true) {
    // Next answers two questions: the outer result holds an error, the inner bool says whether
    // there is a row. Both an error and the end stop the loop, but only the error fails the test.
    auto more = rows->Next();
    EXPECT_TRUE(more.has_value()) << (more ? "" : more.error().Text());
    if (!more || !*more) break;
    std::string s;
    EXPECT_TRUE(rows->Scan(s).has_value());
    out.push_back(s);
  }
  return out;
}

int64_t count(Store& store, const std::string& sql) {
  auto row = store.QueryRow(Context::Background(), sql);
  EXPECT_TRUE(row.has_value()) << sql;
  // No count can be -1, so a failed query is not mistaken for an empty table where a test expects
  // 0.
  int64_t n = -1;
  if (row) {
    EXPECT_TRUE(row->Scan(n).has_value());
  }
  return n;
}

// Ordering by cid gives the columns in table order, which the tests compare by position. The table
// name is pasted into the SQL text, so it must be a plain name without quotes.
std::vector<std::string> columns(Store& store, const std::string& table) {
  return strings(store, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

// The name filter leaves out SQLite's internal tables, such as the sqlite_sequence it makes for
// AUTOINCREMENT.
constexpr const char* kTables =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'";
// Indexes that a statement created; SQLite's own for keys and UNIQUE have no SQL.
constexpr const char* kIndexes =
    "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL";

// Everything a migration could change: the stored schema and each table's column details.
std::vector<std::string> schemaSnapshot(Store& store) {
  // Joining NULL with || makes the whole line NULL, so coalesce keeps the entries without SQL,
  // such as automatic indexes, visible.
  std::vector<std::string> out =
      strings(store,
              "SELECT type || '|' || name || '|' || tbl_name || '|' || coalesce(sql, '') "
              "FROM sqlite_master ORDER BY type, name");
  // The table names are all copied out before the inner query starts. Reading them from an open
  // Rows would keep the connection on this thread, and the inner query would then be a reentry.
  for (const auto& table :
       strings(store, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    // The column is quoted because NOTNULL is also an SQL keyword.
    for (auto& line : strings(store,
                              "SELECT cid || '|' || name || '|' || type || '|' || "
                              "\"notnull\" || '|' || coalesce(dflt_value, 'NULL') || '|' "
                              "|| pk FROM pragma_table_info('" +
                                  table + "')")) {
      // The table name in front ties each column line to its table, so equal columns of two tables
      // stay apart.
      out.push_back(table + "|" + line);
    }
  }
  return out;
}

TEST(StoreOpen, FreshDatabaseIsPrivateWithTheWholeSchema) {
  TempDir dir;
  // Neither profile nor data exists yet, so Open has to create both levels, and each is checked
  // for its mode.
  const std::string path = dir / "profile/data/norvex.sqlite";
  auto store = Store::Open(Context::Background(), path);
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  Store& s = **store;

  EXPECT_EQ(modeOf(dir / "profile"), 0700);
  EXPECT_EQ(modeOf(dir / "profile/data"), 0700);
  EXPECT_EQ(modeOf(path), 0600);
  // The companion files are checked while the store is open, since SQLite normally removes them
  // when the last connection closes.
  EXPECT_EQ(modeOf(path + "-wal"), 0600);
  EXPECT_EQ(modeOf(path + "-shm"), 0600);

  EXPECT_EQ(count(s, kTables), 33);
  EXPECT_EQ(count(s, kIndexes), 58);
  EXPECT_EQ(strings(s, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // Foreign keys, synchronous and the busy timeout belong to a connection, not to the file. Asking
  // through the store is what shows that Open set them.
  EXPECT_EQ(count(s, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(count(s, "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(count(s, "PRAGMA busy_timeout"), 5000);
  // The table exists in a fresh database but holds no rows.
  EXPECT_EQ(count(s, "SELECT count(*) FROM schema_migrations"), 0);

  struct Case {
    const char* table;
    size_t columns;
    const char* last;
  } cases[] = {
      {"channel_members", 42, "last_seen_member_version_at"},
      {"channel_member_tombstones", 14, "removed_transition_member_from_version"},
      {"delivery_receipt_queue", 14, "channel_message_id"},
      {"connectivity_outcome_history", 16, "ack_at"},
  };
  for (const auto& c : cases) {
    auto names = columns(s, c.table);
    // Stops on a wrong count, so back() below is never called on an empty list.
    ASSERT_EQ(names.size(), c.columns) << c.table;
    EXPECT_EQ(names.back(), c.last) << c.table;
  }
  // Index 8 is the ninth column, the same place it takes in an upgraded database: six old columns,
  // then the two public keys, then this one.
  EXPECT_EQ(columns(s, "channel_members")[8], "refresh_issued_key_version");

  // The schema's constraints are in force.
  const Context ctx;
  // The other values are filled in, so the id of 2 is what should be refused; the old layout
  // further down declares the same table with CHECK (id = 1).
  EXPECT_FALSE(s.Exec(ctx,
                      "INSERT INTO local_identity (id, display_name, fingerprint, "
                      "identity_public_key, identity_private_key, created_at) "
                      "VALUES (2, 'a', 'f', x'00', x'00', 't')")
                   .has_value());
  // Only item_id is a parameter. The second insert brings a new id with the same root and relative
  // path, so the refusal comes from the uniqueness of the other columns, not from the id.
  const char* share =
      "INSERT INTO shared_library_index (item_id, root_id, root_path, root_label, relative_path, "
      "parent_path, name, modified_at, indexed_at) VALUES (?, 'r', '/', 'l', 'a/b', 'a', 'b', "
      "'t', 't')";
  EXPECT_TRUE(s.Exec(ctx, share, "one").has_value());
  auto again = s.Exec(ctx, share, "two");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsError(again.error(), ErrConstraint)) << again.error().Text();
  // Closed by hand because the destructor has no way to report a failed close.
  EXPECT_TRUE(s.Close().has_value());
}

TEST(StoreOpen, ExistingFileIsMadePrivate) {
  TempDir dir;
  const std::string path = dir / "norvex.sqlite";
  { std::ofstream(path).flush(); }
  // Sets the mode outright, since the mode of a newly created file depends on the umask. The file
  // is empty, which SQLite accepts as a new database, so Open can still build the whole schema in
  // it.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto store = Store::Open(Context::Background(), path);
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(count(**store, kTables), 33);
}

TEST(StoreOpen, SecondOpenChangesNothing) {
  TempDir dir;
  const std::string path = dir / "norvex.sqlite";
  // Declared outside the block so that the snapshot outlives the first store.
  std::vector<std::string> before;
  {
    auto store = Store::Open(Context::Background(), path);
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    before = schemaSnapshot(**store);
    ASSERT_TRUE((*store)->Close().has_value());
  }
  auto store = Store::Open(Context::Background(), path);
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  EXPECT_EQ(schemaSnapshot(**store), before);
  // Two empty snapshots would also be equal; the lower bound proves that the comparison had a real
  // schema to work on.
  EXPECT_GT(before.size(), 400u);
}

// A database as an older program left it: tables without the later columns, holding rows.
void writeOldDatabase(const std::string& path) {
  // Uses the SQLite API directly because Store::Open would bring the tables up to date at once. An
  // ASSERT here leaves only this function, not the test that called it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const char* sql = R"sql(
    CREATE TABLE local_identity (id INTEGER PRIMARY KEY CHECK (id = 1),
      display_name TEXT NOT NULL, fingerprint TEXT NOT NULL, identity_public_key BLOB NOT NULL,
      identity_private_key BLOB NOT NULL, created_at TEXT NOT NULL);
    INSERT INTO local_identity VALUES (1, 'me', 'fp', x'01', x'02', '2024-01-01T00:00:00Z');
    CREATE TABLE contacts (fingerprint TEXT PRIMARY KEY, nickname TEXT NOT NULL,
      identity_public_key BLOB NOT NULL, device_public_key BLOB, invite_blob TEXT NOT NULL,
      verified INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);
    INSERT INTO contacts VALUES ('c1', 'bob', x'03', NULL, 'inv', 1, '2024-01-01T00:00:00Z');
    CREATE TABLE channel_members (channel_id TEXT NOT NULL, fingerprint TEXT NOT NULL,
      nickname TEXT NOT NULL, role TEXT NOT NULL, created_at TEXT NOT NULL,
      updated_at TEXT NOT NULL, PRIMARY KEY (channel_id, fingerprint));
    INSERT INTO channel_members VALUES ('ch', 'fp', 'me', 'owner', 't', 't');
    CREATE TABLE channel_delivery (delivery_id TEXT PRIMARY KEY,
      channel_message_id TEXT NOT NULL, channel_id TEXT NOT NULL,
      recipient_fingerprint TEXT NOT NULL, payload_json BLOB NOT NULL, state TEXT NOT NULL,
      attempt_count INTEGER NOT NULL DEFAULT 0, last_attempt_at TEXT, acked_at TEXT,
      last_error TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL);
    INSERT INTO channel_delivery (delivery_id, channel_message_id, channel_id,
      recipient_fingerprint, payload_json, state, created_at)
      VALUES ('d1', 'm1', 'ch', 'fp', x'7b7d', 'pending', 't');
    CREATE TABLE delivery_receipt_queue (receipt_message_id TEXT PRIMARY KEY,
      recipient_fingerprint TEXT NOT NULL, envelope_json BLOB NOT NULL,
      attempt_count INTEGER NOT NULL DEFAULT 0, last_attempt_at TEXT,
      last_error TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
    INSERT INTO delivery_receipt_queue (receipt_message_id, recipient_fingerprint,
      envelope_json, created_at, updated_at) VALUES ('r1', 'fp', x'00', 't', 't');
  )sql";
  char* err = nullptr;
  // EXPECT rather than ASSERT, so that the message is still freed and the database closed when the
  // script fails. sqlite3_free accepts the null left by a success.
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

TEST(StoreOpen, OldDatabaseGainsTheLaterColumnsInOrder) {
  TempDir dir;
  const std::string path = dir / "norvex.sqlite";
  writeOldDatabase(path);
  auto store = Store::Open(Context::Background(), path);
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  Store& s = **store;

  using Names = std::vector<std::string>;
  // Each list is the full column order: the old columns first, then the added ones, since ALTER
  // TABLE ADD COLUMN appends. For contacts that is seven old columns followed by description and
  // age. A column added in another order fails even when the set of names is right.
  struct Case {
    const char* table;
    Names want;
  } cases[] = {
      {"local_identity",
       {"id", "display_name", "fingerprint", "identity_public_key", "identity_private_key",
        "created_at", "description", "age"}},
      {"contacts",
       {"fingerprint", "nickname", "identity_public_key", "device_public_key", "invite_blob",
        "verified", "created_at", "description", "age"}},
      {"channel_delivery",
       {"delivery_id",
        "channel_message_id",
        "channel_id",
        "recipient_fingerprint",
        "payload_json",
        "state",
        "attempt_count",
        "last_attempt_at",
        "acked_at",
        "last_error",
        "created_at",
        "mailbox_state",
        "mailbox_fingerprint",
        "mailbox_attempt_count",
        "mailbox_last_attempt_at",
        "mailbox_next_attempt_at",
        "mailbox_deposited_at",
        "mailbox_hold_reason",
        "mailbox_last_error",
        "transport_message_id",
        "delivered_via"}},
      {"delivery_receipt_queue",
       {"receipt_message_id", "recipient_fingerprint", "envelope_json", "attempt_count",
        "last_attempt_at", "last_error", "created_at", "updated_at", "kind", "target_type",
        "target_message_id", "channel_id", "channel_message_id", "next_attempt_at"}},
      {"channel_members",
       {"channel_id",
        "fingerprint",
        "nickname",
        "role",
        "created_at",
        "updated_at",
        "identity_public_key",
        "device_public_key",
        "refresh_issued_key_version",
        "refresh_issued_member_version",
        "refresh_issued_member_hash",
        "refresh_issued_short_code",
        "refresh_issued_invite_hash",
        "refresh_issued_transition_kind",
        "refresh_issued_transition_fingerprint",
        "refresh_issued_transition_key_from_version",
        "refresh_issued_transition_member_from_version",
        "refresh_invite_issued_at",
        "refresh_queued_short_code",
        "refresh_queued_invite_hash",
        "refresh_dm_queued_at",
        "generic_refresh_key_version",
        "generic_refresh_member_version",
        "generic_refresh_member_hash",
        "generic_refresh_short_code",
        "generic_refresh_invite_hash",
        "generic_refresh_transition_kind",
        "generic_refresh_transition_fingerprint",
        "generic_refresh_transition_key_from_version",
        "generic_refresh_transition_member_from_version",
        "generic_refresh_issued_at",
        "generic_refresh_dm_queued_at",
        "last_seen_key_version",
        "last_seen_member_version",
        "last_seen_member_hash",
        "last_seen_transition_kind",
        "last_seen_transition_fingerprint",
        "last_seen_transition_key_from_version",
        "last_seen_transition_member_from_version",
        "last_seen_transition_observed",
        "last_seen_key_version_at",
        "last_seen_member_version_at"}},
  };
  for (const auto& c : cases) EXPECT_EQ(columns(s, c.table), c.want) << c.table;

  // The rows already there read the declared defaults.
  struct Default {
    // quote() keeps NULL, an empty text, an empty blob and 0 apart, and stops a NULL from
    // swallowing the joined text. An empty description, an age of 0 and the nickname bob read as
    // ''0bob.
    const char* query;
    const char* want;
  } defaults[] = {
      {"SELECT quote(description) || quote(age) FROM local_identity", "''0"},
      {"SELECT quote(description) || quote(age) || nickname FROM contacts", "''0bob"},
      {"SELECT quote(identity_public_key) || quote(refresh_issued_key_version) || "
       "quote(refresh_invite_issued_at) || quote(last_seen_member_hash) FROM channel_members",
       "X''0NULL''"},
      {"SELECT quote(mailbox_state) || quote(mailbox_attempt_count) || "
       "quote(mailbox_next_attempt_at) || quote(delivered_via) FROM channel_delivery",
       "''0NULL''"},
      {"SELECT quote(kind) || quote(next_attempt_at) FROM delivery_receipt_queue", "''NULL"},
  };
  // The expected list has one entry, so this also proves that the table still holds exactly its
  // one old row.
  for (const auto& d : defaults) EXPECT_EQ(strings(s, d.query), Names{d.want}) << d.query;

  // Index names are unique in a database, so twelve results mean that each of the twelve listed
  // names exists.
  EXPECT_EQ(strings(s,
                    "SELECT name FROM sqlite_master WHERE name IN ("
                    "'idx_channel_delivery_mailbox_state', 'idx_mailbox_authorizations_expires', "
                    "'idx_channel_delivery_transport_message', "
                    "'idx_delivery_receipt_queue_target', "
                    "'idx_delivery_receipt_queue_next_attempt', 'idx_file_transfers_retry', "
                    "'idx_file_transfers_recipient_status', 'idx_file_transfers_mailbox', "
                    "'idx_file_transfers_payload_mailbox', "
                    "'idx_delivery_receipt_queue_due_instant', 'idx_file_transfers_payload_due', "
                    "'idx_channel_delivery_channel_instant') ORDER BY name")
                .size(),
            12u);
  // The same totals as in a fresh database: an upgrade ends with as many tables and indexes as a
  // new start.
  EXPECT_EQ(count(s, kTables), 33);
  EXPECT_EQ(count(s, kIndexes), 58);
}

// The mailbox's per-owner totals, as the quota reads them: owner|source|rows|bytes.
std::vector<std::string> mailboxUsage(Store& store) {
  // The fixed order makes the lines comparable as a list. An empty source shows as two bars in a
  // row, as in o2||1|70000.
  return strings(store,
                 "SELECT owner_fingerprint || '|' || source_peer_id || '|' || row_count || '|' "
                 "|| byte_count FROM mailbox_owner_usage ORDER BY owner_fingerprint, "
                 "source_peer_id");
}

TEST(StoreOpen, MailboxUsageTotalsStartFromTheStoredRowsAndFollowEveryChange) {
  TempDir dir;
  const std::string path = dir / "norvex.sqlite";
  {
    // Stored envelopes as a program without the totals left them.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Owner o1 has two rows from p1, 100 + 2000 = 2100 bytes, and one of 7 bytes from p2; o2 has
    // one row with an empty source. The first open must arrive at these totals from the rows
    // alone.
    const char* sql = R"sql(
      CREATE TABLE mailbox_messages (id INTEGER PRIMARY KEY AUTOINCREMENT,
        owner_fingerprint TEXT NOT NULL, message_id TEXT NOT NULL UNIQUE,
        sender_fingerprint TEXT NOT NULL, recipient_fingerprint TEXT NOT NULL,
        envelope_json BLOB NOT NULL, source_peer_id TEXT NOT NULL DEFAULT '',
        stored_at TEXT NOT NULL);
      INSERT INTO mailbox_messages (owner_fingerprint, message_id, sender_fingerprint,
        recipient_fingerprint, envelope_json, source_peer_id, stored_at) VALUES
        ('o1', 'm1', 's', 'o1', zeroblob(100), 'p1', 't'),
        ('o1', 'm2', 's', 'o1', zeroblob(2000), 'p1', 't'),
        ('o1', 'm3', 's', 'o1', zeroblob(7), 'p2', 't'),
        ('o2', 'm4', 's', 'o2', zeroblob(70000), '', 't');
    )sql";
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  using Lines = std::vector<std::string>;
  {
    auto store = Store::Open(Context::Background(), path);
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    Store& s = **store;
    EXPECT_EQ(count(s, "SELECT count(*) FROM mailbox_messages"), 4);  // nothing lost
    EXPECT_EQ(mailboxUsage(s), (Lines{"o1|p1|2|2100", "o1|p2|1|7", "o2||1|70000"}));

    const Context ctx;
    // The steps build on each other, so each expected list is the state after all steps so far.
    // When m1 is moved it is the last row of o1 and p1, so that line disappears and o2 with p9
    // appears, with the new size of 9 bytes instead of 100.
    struct Step {
      const char* sql;
      Lines want;
    } steps[] = {
        {"INSERT INTO mailbox_messages (owner_fingerprint, message_id, sender_fingerprint, "
         "recipient_fingerprint, envelope_json, source_peer_id, stored_at) "
         "VALUES ('o3', 'm5', 's', 'o3', zeroblob(5), 'p1', 't')",
         {"o1|p1|2|2100", "o1|p2|1|7", "o2||1|70000", "o3|p1|1|5"}},
        // A deferred row keeps its place in the totals.
        {"UPDATE mailbox_messages SET stored_at = 'u' WHERE message_id = 'm1'",
         {"o1|p1|2|2100", "o1|p2|1|7", "o2||1|70000", "o3|p1|1|5"}},
        {"DELETE FROM mailbox_messages WHERE message_id = 'm2'",
         {"o1|p1|1|100", "o1|p2|1|7", "o2||1|70000", "o3|p1|1|5"}},
        // A source's last row takes its totals with it.
        {"DELETE FROM mailbox_messages WHERE message_id = 'm3'",
         {"o1|p1|1|100", "o2||1|70000", "o3|p1|1|5"}},
        {"UPDATE mailbox_messages SET owner_fingerprint = 'o2', source_peer_id = 'p9', "
         "envelope_json = zeroblob(9) WHERE message_id = 'm1'",
         {"o2||1|70000", "o2|p9|1|9", "o3|p1|1|5"}},
        {"DELETE FROM mailbox_messages", {}},
    };
    for (const auto& step : steps) {
      // Stops at the first failed statement, because the totals expected by later steps depend on
      // it.
      ASSERT_TRUE(s.Exec(ctx, step.sql).has_value()) << step.sql;
      EXPECT_EQ(mailboxUsage(s), step.want) << step.sql;
    }
    // Names no source, so the column's default of an empty text applies. The row stays in the file
    // for the reopening below, which needs something to count.
    ASSERT_TRUE(s.Exec(ctx,
                       "INSERT INTO mailbox_messages (owner_fingerprint, message_id, "
                       "sender_fingerprint, recipient_fingerprint, envelope_json, stored_at) "
                       "VALUES ('o4', 'm6', 's', 'o4', zeroblob(3), 't')")
                    .has_value());
    ASSERT_TRUE(s.Close().has_value());
  }
  // A later open counts nothing twice.
  auto store = Store::Open(Context::Background(), path);
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  // Adding the stored row to the totals again on opening would give o4||2|6 here.
  EXPECT_EQ(mailboxUsage(**store), (Lines{"o4||1|3"}));
}

TEST(StoreOpen, NotADatabaseFailsAndLeavesTheFileAlone) {
  TempDir dir;
  const std::string path = dir / "norvex.sqlite";
  std::string junk;
  // The file needs content: an empty one would be taken for a new database and Open would succeed.
  for (int i = 0; i < 200; ++i) junk += "this is not a database\n";
  { std::ofstream(path, std::ios::binary) << junk; }
  // Taken after the junk file is closed and before Open, so a descriptor left behind by the failed
  // open shows up as a difference.
  const int fds = openDescriptors();

  auto store = Store::Open(Context::Background(), path);
  ASSERT_FALSE(store.has_value());
  const std::string text = store.error().Text();
  // SQLite opens a file without reading it, so the failure appears only at the first setting that
  // needs the content, the journal mode. Searching backwards from position 0 tests for a prefix.
  EXPECT_EQ(text.rfind("apply ", 0), 0u) << text;
  // Accepts the statement with or without quotes around it; the next test insists on the quoted
  // form.
  EXPECT_TRUE(text.ends_with("PRAGMA journal_mode = WAL\": file is not a database") ||
              text.ends_with("PRAGMA journal_mode = WAL: file is not a database"))
      << text;
  // The failed open must not have written to the file, nor left companion files beside it.
  EXPECT_EQ(readFile(path), junk);
  EXPECT_FALSE(fs::exists(path + "-wal"));
  EXPECT_FALSE(fs::exists(path + "-shm"));
  EXPECT_EQ(openDescriptors(), fds);
}

TEST(StoreOpen, NotADatabaseText_NeedsRealFormatter) {
  TempDir dir;
  const std::string path = dir / "norvex.sqlite";
  { std::ofstream(path, std::ios::binary) << std::string(4096, 'x'); }
  auto store = Store::Open(Context::Background(), path);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().Text(), "apply \"PRAGMA journal_mode = WAL\": file is not a database");

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before Open is called, so the first statement already fails its context check. The
  // expected text therefore also fixes the busy timeout as the first setting applied, ahead of the
  // journal mode.
  cancel();
  auto cancelled = Store::Open(ctx, dir / "other.sqlite");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().Text(), "apply \"PRAGMA busy_timeout = 5000\": context canceled");
}

TEST(StoreOpen, PathProblemsFailWithGoTexts) {
  TempDir dir;
  { std::ofstream(dir / "file").flush(); }
  fs::create_directory(dir / "adir");
  // The first path runs through a regular file, so creating the directories fails, and the error
  // names that file rather than the deeper directory asked for. The second path is itself a
  // directory: its parent exists, so the failure comes only when the database is opened.
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dir / "file/sub/norvex.sqlite",
       "create db dir: mkdir " + (dir / "file") + ": not a directory"},
      {dir / "adir", "open sqlite: open " + (dir / "adir") + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto store = Store::Open(Context::Background(), c.path);
    ASSERT_FALSE(store.has_value()) << c.path;
    EXPECT_EQ(store.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace norvex::sqlite
