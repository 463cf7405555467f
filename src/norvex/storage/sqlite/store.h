#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/storage/sqlite/exec_result.h"
#include "norvex/storage/sqlite/rows.h"
#include "norvex/storage/sqlite/statements.h"
#include "norvex/storage/sqlite/tx.h"
#include "norvex/storage/sqlite/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace norvex::sqlite {

// Go's sql.ErrNoRows: QueryRow found no row. Compare with IsError.
inline const Error ErrNoRows = NewError("sql: no rows in result set");

// A cause of every error the database itself reports (SQLite's failures, a closed store), so
// that callers can tell a failure of their own storage from a refusal of what they were given.
// Its text never shows: the errors keep SQLite's message as their text.
inline const Error ErrStore = NewError("sqlite store error");

// The cause of every error from a violated constraint (unique, primary key, not null, check),
// for callers that treat "already there" apart from other failures. The error's own text is
// SQLite's, such as "UNIQUE constraint failed: contacts.fingerprint".
inline const Error ErrConstraint = NewError("constraint failed");

// A cause of the failure of a statement started on the thread RefuseStatementsOn names.
inline const Error ErrRefusedThread = NewError("sqlite: statement on a refused thread");

// Test hook, process-wide: from now on every statement, query and transaction started on that
// thread, on any store, fails with ErrRefusedThread (and says so on stderr in debug builds);
// std::thread::id() lifts the refusal. The window's tests refuse the interface thread, so a
// store call that would block it fails the test instead of only slowing the program down.
// Nothing in the program calls it.
void RefuseStatementsOn(std::thread::id thread);
// How many statements were refused since the process started.
uint64_t RefusedStatements();

// The profile's database: one SQLite connection, opened with the program's settings and an
// up-to-date schema, shared by every service of the process.
//
// Every statement takes the connection for its run; a Rows or a Tx keeps it until it is finished
// or destroyed, and other threads wait for it meanwhile. A thread that starts a statement on the
// store while it still holds the connection itself (an open Rows or Tx) would wait for itself
// forever; that is a bug in the caller, so debug builds abort with a message and release builds
// return an error.
//
// A statement checks its context before it runs and is interrupted when the context ends while
// it runs; it then fails with the context's error. SQLite's own failures carry its message as
// their text (and ErrConstraint as their cause for constraint violations).
class Store : public Statements<Store> {
 public:
  using Statements<Store>::Exec;
  using Statements<Store>::Query;
  using Statements<Store>::QueryRow;

  // Opens (creating when missing) the database at path, applies the connection settings and
  // brings the schema up to date. The directory is created private (0700) and the database file
  // is made private (0600) even when it exists, so that its companion files are private too.
  static Result<std::unique_ptr<Store>> Open(const Context& ctx, const std::string& path);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Closes the database if Close was not called.
  ~Store();

  // Closes the database, waiting for statements of other threads to finish. Later statements
  // fail; closing again does nothing.
  Result<void> Close();

  // Runs one statement with args bound to its parameters, in order.
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, std::span<const Value> args);

  // Runs a query and copies out its first row; ErrNoRows when there is none.
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, std::span<const Value> args);

  // Runs a query whose rows are read through the returned Rows, which holds the connection
  // until it reaches the end, fails, or is closed or destroyed.
  Result<Rows> Query(const Context& ctx, std::string_view sql, std::span<const Value> args);

  // Starts a transaction, which holds the connection until it ends.
  Result<Tx> Begin(const Context& ctx);

 private:
  friend class Rows;
  friend class Tx;

  // The connection, taken for as long as the lease lives.
  class Lease {
   public:
    explicit Lease(Store* store) : store_(store) {}
    Lease(Lease&& other) noexcept : store_(std::exchange(other.store_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();

   private:
    Store* store_;
  };

  explicit Store(sqlite3* db);

  Result<void> applyPragmas(const Context& ctx);
  Result<void> migrate(const Context& ctx);

  Result<Lease> acquire(const Context& ctx);
  void release();
  Error reentered() const;

  // The statement runners; the caller holds the connection.
  Result<ExecResult> exec(const Context& ctx, std::string_view sql, std::span<const Value> args);
  Result<Row> queryRow(const Context& ctx, std::string_view sql, std::span<const Value> args);
  Result<Rows> query(const Context& ctx, std::string_view sql, std::span<const Value> args,
                     std::shared_ptr<void> hold);
  // A prepared statement and the text it was prepared from, which is its key in the cache.
  struct Prepared {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
  };
  class Statement;
  // Takes the statement from the cache or prepares it, then binds args; the result goes back
  // through recycle. An empty text gives no statement.
  Result<Prepared> prepare(std::string_view sql, std::span<const Value> args, bool copyValues);
  void recycle(Prepared prepared);
  int step(sqlite3_stmt* stmt, const Context& ctx);
  Error stepError(int rc, const Context& ctx) const;
  bool inTransaction() const;

  static int onProgress(void* store);

  sqlite3* db_;
  std::mutex mu_;
  std::condition_variable_any released_;
  bool held_ = false;
  std::thread::id owner_;
  // The context of the statement being stepped, read by the progress handler; touched only by
  // the thread holding the connection.
  const Context* running_ = nullptr;
  // Statements kept prepared between calls, least recently used first; touched only by the
  // thread holding the connection. Re-preparing the same text for every call costs more than
  // the statement itself in bulk writes.
  std::vector<Prepared> cache_;
};

}  // namespace norvex::sqlite
