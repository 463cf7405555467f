/*
 * Runs SQL on one SQLite connection that threads take turns to use. A statement started on the
 * store first acquires the lease, which checks the context, the refused thread and reentry, and
 * then runs through the private exec, queryRow or query. Rows and transactions keep the lease in a
 * shared pointer, so the connection returns when the last of them lets go; calls on a Tx use the
 * private methods directly, because the lease is already theirs. Statements move out of a small
 * cache while in use and go back, reset, before the lease ends.
 */
#include "norvex/storage/sqlite/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "norvex/base/fs.h"
#include "norvex/base/oserror.h"
#include "norvex/base/path.h"

namespace norvex::sqlite {

namespace {

// How many virtual-machine steps SQLite runs between two looks at the statement's context.
constexpr int kProgressSteps = 1000;

// Creates the database file private before SQLite sees it, and makes an existing one private:
// SQLite gives the -wal and -shm files the mode of the database file.
Result<void> createPrivateFile(const std::string& path) {
  if (path.empty() || path == ":memory:") return {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", path, errno));
  // The mode given to open counts only when the file is created, and the umask is applied to it;
  // fchmod sets 0600 on an existing file as well. errno is saved before close, which may overwrite
  // it.
  const int rc = ::fchmod(fd, 0600);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(PathError("chmod", path, err));
  return {};
}

Error sqliteError(sqlite3* db, int rc) {
  // An extended code keeps its general class in the low byte: a unique violation is 2067, and 2067
  // & 0xff is 19, SQLITE_CONSTRAINT. The text lives in the connection and later calls replace it,
  // so this has to run before the statement is reset or the lease is given up.
  const int code = db ? sqlite3_extended_errcode(db) : rc;
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if ((code & 0xff) == SQLITE_CONSTRAINT) {
    return WrapError(std::move(text), {ErrConstraint, ErrStore});
  }
  return WrapError(std::move(text), {ErrStore});
}

// How many prepared statements the store keeps between calls.
constexpr size_t kCachedStatements = 32;

bool onlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  }
  return true;
}

const Error errClosed = WrapError("sql: database is closed", {ErrStore});

}  // namespace

// A prepared statement for the length of one call, given back to the cache afterwards.
class Store::Statement {
 public:
  Statement(Store* store, Prepared prepared) : store_(store), prepared_(std::move(prepared)) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // The statement goes back while the lease is still held, since this object lives inside calls
  // that run under it. Blank SQL leaves a null statement, which has nothing to give back.
  ~Statement() {
    if (prepared_.stmt) store_->recycle(std::move(prepared_));
  }
  sqlite3_stmt* get() const { return prepared_.stmt; }

 private:
  Store* store_;
  Prepared prepared_;
};

Store::Lease::~Lease() {
  if (store_) store_->release();
}

Store::Store(sqlite3* db) : db_(db) {
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_progress_handler(db_, kProgressSteps, &Store::onProgress, this);
}

Store::~Store() { (void)Close(); }

Result<std::unique_ptr<Store>> Store::Open(const Context& ctx, const std::string& path) {
  if (auto r = MkdirAll(FilepathDir(path), 0700); !r) {
    return Fail(Errorf("create db dir: %w", r.error()));
  }
  // The private file has to exist before sqlite3_open_v2 runs; otherwise SQLite would create it
  // with its own, wider default mode.
  if (auto r = createPrivateFile(path); !r) return Fail(Errorf("open sqlite: %w", r.error()));
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = Errorf("open sqlite: %w", sqliteError(db, rc));
    sqlite3_close(db);
    return Fail(std::move(err));
  }
  std::unique_ptr<Store> store(new Store(db));
  if (auto r = store->applyPragmas(ctx); !r) {
    (void)store->Close();
    return Fail(r.error());
  }
  if (auto r = store->migrate(ctx); !r) {
    (void)store->Close();
    return Fail(r.error());
  }
  return store;
}

Result<void> Store::applyPragmas(const Context& ctx) {
  static constexpr const char* kPragmas[] = {
      "PRAGMA busy_timeout = 5000",
      "PRAGMA journal_mode = WAL",
      "PRAGMA synchronous = NORMAL",
      "PRAGMA foreign_keys = ON",
  };
  for (const char* pragma : kPragmas) {
    if (auto r = Exec(ctx, pragma); !r) return Fail(Errorf("apply %q: %w", pragma, r.error()));
  }
  return {};
}

Result<void> Store::Close() {
  std::unique_lock<std::mutex> lock(mu_);
  if (db_ == nullptr) return {};
  // Waiting for a lease that this same thread holds would never end, so the case is reported
  // instead.
  if (held_ && owner_ == std::this_thread::get_id()) return Fail(reentered());
  released_.wait(lock, [&] { return !held_; });
  // sqlite3_close refuses with SQLITE_BUSY while a prepared statement exists. The wait above lets
  // borrowed statements come back, and the cached ones are finalized here. If closing fails, db_
  // stays set and Close can be tried again.
  for (Prepared& p : cache_) sqlite3_finalize(p.stmt);
  cache_.clear();
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return Fail(sqliteError(db_, rc));
  db_ = nullptr;
  return {};
}

namespace {

std::atomic<std::thread::id> refusedThread{};
std::atomic<uint64_t> refusedStatements{0};

}  // namespace

void RefuseStatementsOn(std::thread::id thread) { refusedThread.store(thread); }
uint64_t RefusedStatements() { return refusedStatements.load(); }

Result<Store::Lease> Store::acquire(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  // The refused thread is turned away before mu_ is taken, so it never waits behind another
  // holder. Statements on an open Tx do not pass through here and are neither refused nor counted.
  if (const auto refused = refusedThread.load();
      refused != std::thread::id() && refused == std::this_thread::get_id()) {
    refusedStatements.fetch_add(1);
#ifndef NDEBUG
    std::fprintf(stderr,
                 "sqlite: a statement was started on a thread the store refuses; it belongs in a "
                 "task\n");
#endif
    return Fail(Errorf("%w: it belongs in a task", ErrRefusedThread));
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (db_ == nullptr) return Fail(errClosed);
  if (held_) {
    if (owner_ == std::this_thread::get_id()) return Fail(reentered());
    if (auto r = ctx.Wait(released_, lock, [&] { return !held_; }); !r) return Fail(r.error());
    // Close waits for the same signal and may be the first to get the connection, so db_ is tested
    // again. Without this the lease would be handed out on a null handle.
    if (db_ == nullptr) return Fail(errClosed);
  }
  held_ = true;
  owner_ = std::this_thread::get_id();
  return Lease(this);
}

void Store::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    owner_ = std::thread::id();
  }
  released_.notify_all();
}

Error Store::reentered() const {
  static constexpr const char* kText =
      "sqlite: statement started on a thread that already holds the store's connection "
      "(finish its open Rows or Tx first)";
#ifndef NDEBUG
  std::fprintf(stderr, "%s\n", kText);
  std::abort();
#endif
  return NewError(kText);
}

int Store::onProgress(void* store) {
  const Context* ctx = static_cast<Store*>(store)->running_;
  return ctx != nullptr && ctx->Done() ? 1 : 0;
}

int Store::step(sqlite3_stmt* stmt, const Context& ctx) {
  // running_ has no lock of its own; only the lease holder may step, so one context is set at a
  // time. It is cleared afterwards because the context belongs to the caller and may be gone after
  // the call.
  running_ = &ctx;
  const int rc = sqlite3_step(stmt);
  running_ = nullptr;
  return rc;
}

Error Store::stepError(int rc, const Context& ctx) const {
  // An interrupt caused by the context is reported as the context's own error, so callers can
  // match a cancellation or a deadline. In other cases SQLite's message is used.
  if ((rc & 0xff) == SQLITE_INTERRUPT) {
    if (auto err = ctx.Err()) return *err;
  }
  return sqliteError(db_, rc);
}

bool Store::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

Result<Store::Prepared> Store::prepare(std::string_view sql, std::span<const Value> args,
                                       bool copyValues) {
  Prepared prepared;
  // A hit is moved out of the cache, so two open uses of the same text never share one statement:
  // the second finds nothing and prepares its own. The search starts at the back, where the most
  // recently used ones are.
  for (auto it = cache_.rbegin(); it != cache_.rend(); ++it) {
    if (it->sql == sql) {
      prepared = std::move(*it);
      // std::next(it).base() is the forward iterator to the same element: with 5 entries and a hit
      // at index 3, it.base() points at index 4 and std::next(it).base() at 3.
      cache_.erase(std::next(it).base());
      break;
    }
  }
  if (!prepared.stmt) {
    if (sql.size() > INT_MAX) return Fail(NewError("sqlite: statement too long"));
    const char* tail = nullptr;
    int rc =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &prepared.stmt, &tail);
    if (rc != SQLITE_OK) return Fail(sqliteError(db_, rc));
    // One call runs one statement, so that arguments can never meet a statement they were not
    // meant for.
    const std::string_view rest(tail, sql.data() + sql.size() - tail);
    if (!onlySpace(rest)) {
      // A comment after the first statement is not a second one: it prepares to a null statement
      // with SQLITE_OK. Text that does not parse counts as another statement and is refused too.
      sqlite3_stmt* next = nullptr;
      rc = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &next, nullptr);
      const bool another = rc != SQLITE_OK || next != nullptr;
      sqlite3_finalize(next);
      if (another) {
        sqlite3_finalize(prepared.stmt);
        return Fail(NewError("sqlite: more than one statement in one call"));
      }
    }
    // Blank text or a lone comment gives a null statement. It is not cached; exec then returns an
    // empty result and queryRow ErrNoRows.
    if (!prepared.stmt) {
      if (!args.empty()) return Fail(Errorf("sql: expected 0 arguments, got %d", args.size()));
      return prepared;
    }
    prepared.sql = std::string(sql);
  }
  sqlite3_stmt* stmt = prepared.stmt;
  auto fail = [&](Error err) -> Result<Prepared> {
    recycle(std::move(prepared));
    return Fail(std::move(err));
  };
  const int want = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(want) != args.size()) {
    return fail(Errorf("sql: expected %d arguments, got %d", want, args.size()));
  }
  // SQLITE_STATIC lets SQLite read the caller's bytes in place. That holds for exec and queryRow,
  // because they recycle the statement, and with it the bindings, before they return.
  const auto lifetime = copyValues ? SQLITE_TRANSIENT : SQLITE_STATIC;
  for (size_t i = 0; i < args.size(); ++i) {
    const Value& v = args[i];
    const int at = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    switch (v.type()) {
      case Value::Type::kNull:
        // A uint64 above INT64_MAX arrives here as a null value with a flag; bound without this
        // test, it would silently be stored as NULL.
        if (v.OutOfRange()) {
          return fail(
              Errorf("sql: converting argument $%d type: uint64 values with high bit set are not "
                     "supported",
                     at));
        }
        rc = sqlite3_bind_null(stmt, at);
        break;
      case Value::Type::kInteger:
        rc = sqlite3_bind_int64(stmt, at, v.Int());
        break;
      case Value::Type::kReal:
        rc = sqlite3_bind_double(stmt, at, v.Real());
        break;
      case Value::Type::kText:
        rc = sqlite3_bind_text64(stmt, at, v.Text().data(), v.Text().size(), lifetime, SQLITE_UTF8);
        break;
      case Value::Type::kBlob:
        // Text() is never a null pointer, so a zero-length blob stays a blob, not NULL.
        rc = sqlite3_bind_blob64(stmt, at, v.Text().data(), v.Text().size(), lifetime);
        break;
    }
    if (rc != SQLITE_OK) return fail(sqliteError(db_, rc));
  }
  return prepared;
}

void Store::recycle(Prepared prepared) {
  // The reset ends the statement's use of database locks, and clearing the bindings drops pointers
  // into the caller's arguments. sqlite3_reset repeats the error of the last step, which has been
  // read by then, so its result is not needed.
  sqlite3_reset(prepared.stmt);
  sqlite3_clear_bindings(prepared.stmt);
  cache_.push_back(std::move(prepared));
  // Returned statements go to the back, so the front is the one unused for longest; a 33rd entry
  // pushes it out.
  if (cache_.size() > kCachedStatements) {
    sqlite3_finalize(cache_.front().stmt);
    cache_.erase(cache_.begin());
  }
}

Result<ExecResult> Store::Exec(const Context& ctx, std::string_view sql,
                               std::span<const Value> args) {
  auto lease = acquire(ctx);
  if (!lease) return Fail(lease.error());
  return exec(ctx, sql, args);
}

Result<Row> Store::QueryRow(const Context& ctx, std::string_view sql, std::span<const Value> args) {
  auto lease = acquire(ctx);
  if (!lease) return Fail(lease.error());
  return queryRow(ctx, sql, args);
}

Result<Rows> Store::Query(const Context& ctx, std::string_view sql, std::span<const Value> args) {
  auto lease = acquire(ctx);
  if (!lease) return Fail(lease.error());
  return query(ctx, sql, args, std::make_shared<Lease>(std::move(*lease)));
}

Result<Tx> Store::Begin(const Context& ctx) {
  auto lease = acquire(ctx);
  if (!lease) return Fail(lease.error());
  if (auto r = exec(ctx, "BEGIN", {}); !r) return Fail(r.error());
  return Tx(this, std::make_shared<Lease>(std::move(*lease)), ctx);
}

Result<ExecResult> Store::exec(const Context& ctx, std::string_view sql,
                               std::span<const Value> args) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto prepared = prepare(sql, args, false);
  if (!prepared) return Fail(prepared.error());
  Statement stmt(this, std::move(*prepared));
  if (!stmt.get()) return ExecResult{};
  int rc;
  while ((rc = step(stmt.get(), ctx)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return Fail(stepError(rc, ctx));
  // Both numbers belong to the connection, so they are read while the lease is held. A statement
  // other than INSERT, UPDATE or DELETE leaves the values of the write before it.
  return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
}

Result<Row> Store::queryRow(const Context& ctx, std::string_view sql, std::span<const Value> args) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto prepared = prepare(sql, args, false);
  if (!prepared) return Fail(prepared.error());
  Statement stmt(this, std::move(*prepared));
  if (!stmt.get()) return Fail(ErrNoRows);
  const int rc = step(stmt.get(), ctx);
  if (rc == SQLITE_DONE) return Fail(ErrNoRows);
  if (rc != SQLITE_ROW) return Fail(stepError(rc, ctx));
  // Everything is copied out, because the pointers SQLite returns are no longer valid after the
  // reset at the end of this call. Further rows are ignored.
  Row row;
  const int count = sqlite3_column_count(stmt.get());
  row.cells_.resize(count);
  row.names_.reserve(count);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt.get(), i);
    row.names_.emplace_back(name ? name : "");
    Row::Cell& cell = row.cells_[i];
    switch (sqlite3_column_type(stmt.get(), i)) {
      case SQLITE_INTEGER:
        cell.type = Value::Type::kInteger;
        cell.integer = sqlite3_column_int64(stmt.get(), i);
        break;
      case SQLITE_FLOAT:
        cell.type = Value::Type::kReal;
        cell.real = sqlite3_column_double(stmt.get(), i);
        break;
      case SQLITE_TEXT: {
        cell.type = Value::Type::kText;
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), i));
        // The length is asked for after the text pointer, so that it matches the form of the text
        // SQLite has just returned.
        cell.bytes.assign(p ? p : "", sqlite3_column_bytes(stmt.get(), i));
        break;
      }
      case SQLITE_BLOB: {
        cell.type = Value::Type::kBlob;
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt.get(), i));
        if (p) cell.bytes.assign(p, sqlite3_column_bytes(stmt.get(), i));
        break;
      }
      default:
        break;
    }
  }
  return row;
}

Result<Rows> Store::query(const Context& ctx, std::string_view sql, std::span<const Value> args,
                          std::shared_ptr<void> hold) {
  if (auto err = ctx.Err()) return Fail(*err);
  // The rows outlive the caller's arguments, so the statement keeps copies of them.
  auto prepared = prepare(sql, args, true);
  if (!prepared) return Fail(prepared.error());
  return Rows(this, std::move(prepared->sql), prepared->stmt, std::move(hold), ctx);
}

// Row

Value Row::Column(int i) const {
  const Cell& cell = cells_[i];
  switch (cell.type) {
    case Value::Type::kInteger:
      return Value(cell.integer);
    case Value::Type::kReal:
      return Value(cell.real);
    case Value::Type::kText:
    case Value::Type::kBlob:
      return Value::Borrowed(cell.type, cell.bytes.data(), cell.bytes.size());
    case Value::Type::kNull:
      break;
  }
  return Value();
}

// Rows

Rows::Rows(Rows&& other) noexcept
    : store_(other.store_),
      sql_(std::move(other.sql_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      hold_(std::move(other.hold_)),
      ctx_(std::move(other.ctx_)),
      onRow_(std::exchange(other.onRow_, false)) {}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    Close();
    store_ = other.store_;
    sql_ = std::move(other.sql_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    hold_ = std::move(other.hold_);
    ctx_ = std::move(other.ctx_);
    onRow_ = std::exchange(other.onRow_, false);
  }
  return *this;
}

void Rows::Close() {
  onRow_ = false;
  // The statement goes back while the connection is still held.
  if (stmt_) store_->recycle(Store::Prepared{std::move(sql_), std::exchange(stmt_, nullptr)});
  hold_.reset();
}

Result<bool> Rows::Next() {
  onRow_ = false;
  if (!stmt_) return false;
  if (auto err = ctx_.Err()) {
    Close();
    return Fail(*err);
  }
  const int rc = store_->step(stmt_, ctx_);
  if (rc == SQLITE_ROW) {
    onRow_ = true;
    return true;
  }
  if (rc == SQLITE_DONE) {
    Close();
    return false;
  }
  // The error is built before Close, whose reset and release of the connection could replace the
  // message.
  Error err = store_->stepError(rc, ctx_);
  Close();
  return Fail(std::move(err));
}

std::vector<std::string> Rows::Columns() const {
  std::vector<std::string> names;
  for (int i = 0; i < ColumnCount(); ++i) names.emplace_back(ColumnName(i));
  return names;
}

int Rows::ColumnCount() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string_view Rows::ColumnName(int i) const {
  const char* name = stmt_ ? sqlite3_column_name(stmt_, i) : nullptr;
  return name ? name : "";
}

Value Rows::Column(int i) const {
  if (!onRow_) return Value();
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<int64_t>(sqlite3_column_int64(stmt_, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt_, i));
    case SQLITE_TEXT: {
      // The bytes belong to SQLite and stay valid only until the next step or Close; a value
      // needed for longer has to be copied.
      const unsigned char* p = sqlite3_column_text(stmt_, i);
      return Value::Borrowed(Value::Type::kText, p, sqlite3_column_bytes(stmt_, i));
    }
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(stmt_, i);
      return Value::Borrowed(Value::Type::kBlob, p, sqlite3_column_bytes(stmt_, i));
    }
    default:
      break;
  }
  return Value();
}

// Tx

namespace {

// Savepoints nest by name: ROLLBACK TO and RELEASE take the latest one of the name, which is the
// innermost part still open, so one name serves every depth.
constexpr std::string_view kSavepoint = "SAVEPOINT norvex_part";
constexpr std::string_view kRollbackToSavepoint = "ROLLBACK TO norvex_part";
constexpr std::string_view kReleaseSavepoint = "RELEASE norvex_part";

}  // namespace

// Moving hold_ leaves other without one, and an empty hold_ marks a transaction as ended, so
// other's destructor does not roll back.
Tx::Tx(Tx&& other) noexcept
    : store_(other.store_),
      hold_(std::move(other.hold_)),
      ctx_(std::move(other.ctx_)),
      savepoint_(other.savepoint_) {}

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    if (hold_) (void)Rollback();
    store_ = other.store_;
    hold_ = std::move(other.hold_);
    ctx_ = std::move(other.ctx_);
    savepoint_ = other.savepoint_;
  }
  return *this;
}

Tx::~Tx() {
  if (hold_) (void)Rollback();
}

// This drops only this object's share of the lease. Open rows or another part can keep the
// connection longer.
void Tx::end() { hold_.reset(); }

Result<void> Tx::usable() {
  if (!hold_) return Fail(ErrTxDone);
  // A part outlives its savepoint when the transaction it belongs to has ended first; the
  // connection is still held through the part, so no other transaction can have begun since.
  if (savepoint_ && !store_->inTransaction()) {
    end();
    return Fail(ErrTxDone);
  }
  // This is the context given to Begin or Savepoint, not the statement's. The rollback ends the
  // transaction, so this call returns the context's error and later ones return ErrTxDone.
  if (auto err = ctx_.Err()) {
    (void)Rollback();
    return Fail(*err);
  }
  return {};
}

Result<ExecResult> Tx::Exec(const Context& ctx, std::string_view sql, std::span<const Value> args) {
  if (auto r = usable(); !r) return Fail(r.error());
  return store_->exec(ctx, sql, args);
}

Result<Row> Tx::QueryRow(const Context& ctx, std::string_view sql, std::span<const Value> args) {
  if (auto r = usable(); !r) return Fail(r.error());
  return store_->queryRow(ctx, sql, args);
}

Result<Rows> Tx::Query(const Context& ctx, std::string_view sql, std::span<const Value> args) {
  if (auto r = usable(); !r) return Fail(r.error());
  return store_->query(ctx, sql, args, hold_);
}

Result<Tx> Tx::Savepoint(const Context& ctx) {
  if (auto r = usable(); !r) return Fail(r.error());
  if (auto r = store_->exec(ctx, kSavepoint, {}); !r) return Fail(r.error());
  // The part shares the lease with its parent. While it is open, statements run on the parent fall
  // inside the savepoint too, since both use the same connection.
  return Tx(store_, hold_, ctx, true);
}

Result<void> Tx::Commit() {
  if (auto r = usable(); !r) return r;
  // The caller's context is left out from here on, so that a cancellation arriving now does not
  // interrupt the COMMIT.
  const Context& bg = Context::Background();
  auto r = store_->exec(bg, savepoint_ ? kReleaseSavepoint : "COMMIT", {});
  // COMMIT can fail and leave the transaction open, for example on a busy database or a deferred
  // foreign key. It is undone here because the connection goes to the next caller, whose BEGIN
  // would fail inside an open transaction.
  if (!r && store_->inTransaction()) {
    if (savepoint_) {
      (void)store_->exec(bg, kRollbackToSavepoint, {});
      (void)store_->exec(bg, kReleaseSavepoint, {});
    } else {
      (void)store_->exec(bg, "ROLLBACK", {});
    }
  }
  end();
  if (!r) return Fail(r.error());
  return {};
}

Result<void> Tx::Rollback() {
  if (!hold_) return Fail(ErrTxDone);
  Result<void> result;
  // SQLite may have rolled back already (an interrupted write does that), and a part's
  // transaction may have ended before it.
  if (store_->inTransaction()) {
    const Context& bg = Context::Background();
    if (savepoint_) {
      // ROLLBACK TO undoes the part's work but keeps its savepoint open; RELEASE then ends it.
      if (auto r = store_->exec(bg, kRollbackToSavepoint, {}); !r) result = Fail(r.error());
      // RELEASE runs even when ROLLBACK TO failed, and the first error is the one returned.
      if (auto r = store_->exec(bg, kReleaseSavepoint, {}); !r && result) result = Fail(r.error());
    } else if (auto r = store_->exec(bg, "ROLLBACK", {}); !r) {
      result = Fail(r.error());
    }
  }
  end();
  return result;
}

}  // namespace norvex::sqlite
