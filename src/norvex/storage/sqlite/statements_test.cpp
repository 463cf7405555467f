/*
 * Runs the SQLite store against a real database file: value binding, error texts, scanning, row
 * iteration, transactions, contexts, threads and closing. The fixture gives each test a store of
 * its own with an empty table t. The store lends its one connection to a single holder at a time,
 * and an open Rows or Tx keeps it, so the tests finish those before they use the store again on
 * the same thread, except where that refusal is itself under test. Table-driven cases print their
 * name when a check fails.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "norvex/base/cancel_scope.h"
#include "norvex/storage/sqlite/store.h"

namespace norvex::sqlite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A store on a fresh database in its own temporary directory, with a scratch table.
class StatementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "norvex-stmt-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    auto store = Store::Open(ctx, (dir_ / "norvex.sqlite").string());
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    store_ = std::move(*store);
    ASSERT_TRUE(store_->Exec(ctx, "CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, b BLOB)"));
  }
  void TearDown() override {
    // The store goes first: its destructor closes the database before the files under it are
    // removed.
    store_.reset();
    fs::remove_all(dir_);
  }

  int64_t countRows(const char* sql = "SELECT count(*) FROM t") {
    auto row = store_->QueryRow(ctx, sql);
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().Text());
    // No real count is -1, so a failed query or scan also fails the caller's comparison.
    int64_t n = -1;
    if (row) {
      EXPECT_TRUE(row->Scan(n));
    }
    return n;
  }

  const Context ctx;
  fs::path dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StatementsTest, ValuesBindAsParameters) {
  static const Bytes kBlob = {0, 1, 2};
  static const Bytes kEmpty;
  static const std::string kNul("a\0b", 3);
  struct Case {
    const char* name;
    Value value;
    const char* type;
    const char* quoted;
  } cases[] = {
      {"text", Value("it's'; DROP TABLE t; --"), "text", "'it''s''; DROP TABLE t; --'"},
      {"text with NUL", Value(kNul), "text", "'a'"},  // quote() stops at the NUL; length is 3
      {"blob", Value(kBlob), "blob", "X'000102'"},
      {"empty blob", Value(kEmpty), "blob", "X''"},
      {"int64 min", Value(INT64_MIN), "integer", "-9223372036854775808"},
      {"uint32", Value(uint32_t{4000000000u}), "integer", "4000000000"},
      {"bool", Value(true), "integer", "1"},
      {"double", Value(1.5), "real", "1.5"},
      {"empty optional", Value(std::optional<std::string>()), "null", "NULL"},
      {"optional", Value(std::optional<int>(7)), "integer", "7"},
      {"nullptr", Value(nullptr), "null", "NULL"},
      {"null char pointer", Value(static_cast<const char*>(nullptr)), "null", "NULL"},
  };
  for (const auto& c : cases) {
    // ?1 appears twice but is one parameter, so a single argument feeds both functions. typeof
    // shows the storage class the value was bound with, and quote gives its content as an SQL
    // literal, which is why the quotes in the first case come back doubled.
    auto row = store_->QueryRow(ctx, "SELECT typeof(?1), quote(?1)", c.value);
    ASSERT_TRUE(row.has_value()) << c.name << ": " << row.error().Text();
    std::string type, quoted;
    ASSERT_TRUE(row->Scan(type, quoted)) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(quoted, c.quoted) << c.name;
  }
  // length() on text counts only up to the first NUL and would give 1 here; the cast to a blob
  // makes it count all 3 bytes.
  auto nul = store_->QueryRow(ctx, "SELECT length(CAST(? AS BLOB))", kNul);
  int64_t len = 0;
  ASSERT_TRUE(nul && nul->Scan(len));
  EXPECT_EQ(len, 3);

  // A round trip through a table keeps every byte.
  ASSERT_TRUE(store_->Exec(ctx, "INSERT INTO t VALUES (?, ?, ?)", kNul, INT64_MAX, kBlob));
  auto back = store_->QueryRow(ctx, "SELECT k, n, b FROM t");
  std::string k;
  int64_t n = 0;
  Bytes b;
  ASSERT_TRUE(back && back->Scan(k, n, b));
  EXPECT_EQ(k, kNul);
  EXPECT_EQ(n, INT64_MAX);
  EXPECT_EQ(b, kBlob);
}

TEST_F(StatementsTest, StatementErrors) {
  // The statements run in order while the array is built, and the loop only inspects the stored
  // results. Each is turned down in prepare, before any step, so the DROP TABLE after the
  // semicolon never runs and t is still there for the inserts below.
  struct Case {
    const char* name;
    Result<ExecResult> got;
    const char* want;
  } cases[] = {
      {"too few arguments", store_->Exec(ctx, "INSERT INTO t (k, n) VALUES (?, ?)", "a"),
       "sql: expected 2 arguments, got 1"},
      {"too many arguments", store_->Exec(ctx, "DELETE FROM t", 1),
       "sql: expected 0 arguments, got 1"},
      {"uint64 high bit", store_->Exec(ctx, "INSERT INTO t (k) VALUES (?)", UINT64_MAX),
       "sql: converting argument $1 type: uint64 values with high bit set are not supported"},
      {"syntax", store_->Exec(ctx, "SELEC 1"), "near \"SELEC\": syntax error"},
      {"two statements", store_->Exec(ctx, "DELETE FROM t; DROP TABLE t"),
       "sqlite: more than one statement in one call"},
      {"no table", store_->Exec(ctx, "DELETE FROM missing"), "no such table: missing"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_EQ(c.got.error().Text(), c.want) << c.name;
  }
  EXPECT_TRUE(store_->Exec(ctx, "DELETE FROM t;  \n"));  // a trailing separator is fine

  ASSERT_TRUE(store_->Exec(ctx, "INSERT INTO t (k) VALUES (?)", "dup"));
  // The TEXT primary key is enforced by a unique index, hence the UNIQUE wording. The error must
  // still match ErrConstraint after Errorf wraps it, while the syntax error below must not, so
  // that callers can tell a duplicate from a broken statement.
  auto dup = store_->Exec(ctx, "INSERT INTO t (k) VALUES (?)", "dup");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Text(), "UNIQUE constraint failed: t.k");
  EXPECT_TRUE(IsError(Errorf("save: %w", dup.error()), ErrConstraint));
  auto syntax = store_->Exec(ctx, "SELEC 1");
  EXPECT_FALSE(IsError(syntax.error(), ErrConstraint));
}

TEST_F(StatementsTest, ExecReportsChanges) {
  auto first = store_->Exec(ctx, "INSERT INTO t (k) VALUES (?)", "a");
  auto second = store_->Exec(ctx, "INSERT INTO t (k) VALUES (?)", "b");
  ASSERT_TRUE(first && second);
  // t has a hidden rowid because its primary key is TEXT, and an insert takes the largest rowid
  // plus one: the first row gets 1, the second 2.
  EXPECT_EQ(second->LastInsertId, first->LastInsertId + 1);
  auto update = store_->Exec(ctx, "UPDATE t SET n = 1");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->RowsAffected, 2);
}

TEST_F(StatementsTest, QueryRowWithoutRowsIsErrNoRows) {
  auto row = store_->QueryRow(ctx, "SELECT k FROM t WHERE k = ?", "none");
  ASSERT_FALSE(row.has_value());
  EXPECT_TRUE(IsError(row.error(), ErrNoRows));
  EXPECT_EQ(row.error().Text(), "sql: no rows in result set");
  EXPECT_TRUE(IsError(Errorf("lookup contact: %w", row.error()), ErrNoRows));
}

TEST_F(StatementsTest, ScanConvertsLikeGo) {
  // The error texts name the column with %q; only their endings are checked here.
  struct Case {
    const char* name;
    const char* expr;
    // Each function scans into its own destination type and turns a wrong value into an error, so
    // the loop has only one Result to look at. Some destinations stay uninitialized where the scan
    // is expected to fail, as they are not read.
    std::function<Result<void>(const Row&)> scan;
    std::string want;  // the value scanned, printed, or the end of the error text
  } cases[] = {
      {"NULL into optional", "NULL",
       [](const Row& r) -> Result<void> {
         // Starts non-empty, so that a Scan which leaves the destination untouched on NULL is told
         // apart from one that resets it.
         std::optional<std::string> v = "x";
         auto res = r.Scan(v);
         if (res && v) return Fail(NewError("not reset"));
         return res;
       },
       ""},
      {"NULL into string", "NULL",
       [](const Row& r) {
         std::string v;
         return r.Scan(v);
       },
       "converting NULL to string is unsupported"},
      {"NULL into int64", "NULL",
       [](const Row& r) {
         int64_t v;
         return r.Scan(v);
       },
       "converting NULL to int64 is unsupported"},
      {"NULL into double", "NULL",
       [](const Row& r) {
         double v;
         return r.Scan(v);
       },
       "converting NULL to float64 is unsupported"},
      {"NULL into bool", "NULL",
       [](const Row& r) {
         bool v;
         return r.Scan(v);
       },
       "sql/driver: couldn't convert <nil> (<nil>) into type bool"},
      {"NULL into bytes", "NULL",
       [](const Row& r) -> Result<void> {
         Bytes v = {1};
         auto res = r.Scan(v);
         if (res && !v.empty()) return Fail(NewError("not cleared"));
         return res;
       },
       ""},
      {"integer into string", "-42",
       [](const Row& r) -> Result<void> {
         std::string v;
         auto res = r.Scan(v);
         if (res && v != "-42") return Fail(NewError(v));
         return res;
       },
       ""},
      {"text into int64", "'17'",
       [](const Row& r) -> Result<void> {
         int64_t v = 0;
         auto res = r.Scan(v);
         if (res && v != 17) return Fail(NewError("wrong"));
         return res;
       },
       ""},
      {"bad text into int64", "'abc'",
       [](const Row& r) {
         int64_t v;
         return r.Scan(v);
       },
       ") to a int64: invalid syntax"},
      {"big into int", "3000000000",
       [](const Row& r) {
         // 3000000000 is above 2147483647, the largest 32-bit int, so the scan must report a range
         // error instead of wrapping to a negative number.
         int v;
         return r.Scan(v);
       },
       ") to a int: value out of range"},
      {"two into bool", "2",
       [](const Row& r) {
         bool v;
         return r.Scan(v);
       },
       "sql/driver: couldn't convert 2 into type bool"},
      {"text into bool", "'true'",
       [](const Row& r) -> Result<void> {
         bool v = false;
         auto res = r.Scan(v);
         if (res && !v) return Fail(NewError("wrong"));
         return res;
       },
       ""},
      {"integer into double", "3",
       [](const Row& r) -> Result<void> {
         double v = 0;
         auto res = r.Scan(v);
         if (res && v != 3.0) return Fail(NewError("wrong"));
         return res;
       },
       ""},
      {"too few destinations", "1", [](const Row& r) { return r.Scan(); },
       "sql: expected 1 destination arguments in Scan, not 0"},
  };
  for (const auto& c : cases) {
    auto row = store_->QueryRow(ctx, std::string("SELECT ") + c.expr + " AS v");
    ASSERT_TRUE(row.has_value()) << c.name;
    auto got = c.scan(*row);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().Text().ends_with(c.want)) << c.name << ": " << got.error().Text();
    }
  }
}

TEST_F(StatementsTest, ScanErrorTexts_NeedsRealFormatter) {
  auto row = store_->QueryRow(ctx, "SELECT NULL AS v, 'abc' AS n");
  ASSERT_TRUE(row.has_value());
  std::string v;
  int64_t n = 0;
  auto null = row->Scan(v, n);
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().Text(),
            "sql: Scan error on column index 0, name \"v\": converting NULL to string is "
            "unsupported");
  // The first scan stopped at column 0. An optional accepts the NULL, which lets this one reach
  // column 1. The row can be scanned again because its cells are copies that no longer depend on
  // the statement.
  std::optional<std::string> ov;
  auto bad = row->Scan(ov, n);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "sql: Scan error on column index 1, name \"n\": converting driver.Value type string "
            "(\"abc\") to a int64: invalid syntax");
  auto real = store_->QueryRow(ctx, "SELECT 2.0, 'yes'");
  ASSERT_TRUE(real.has_value());
  int64_t whole = 0;
  bool flag = false;
  auto r = real->Scan(whole, flag);
  ASSERT_FALSE(r.has_value());
  // 2.0 converts to an int64 without loss, and it was written before the second column failed: a
  // failed Scan can leave earlier destinations changed.
  EXPECT_EQ(whole, 2);
  EXPECT_EQ(r.error().Text(),
            "sql: Scan error on column index 1, name \"'yes'\": sql/driver: couldn't convert "
            "\"yes\" into type bool");
}

TEST_F(StatementsTest, RowsIterateAndGiveTheConnectionBackAtTheEnd) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store_->Exec(ctx, "INSERT INTO t (k, n) VALUES (?, ?)", std::to_string(i), i));
  }
  // n is an INTEGER column, so SQLite turns the text '1' into a number before comparing, and rows
  // 1 and 2 match. Without that conversion an integer sorts below any text, and no row would
  // match.
  auto rows = store_->Query(ctx, "SELECT k, n FROM t WHERE n >= ? ORDER BY n", std::string("1"));
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"k", "n"}));
  std::vector<std::string> seen;
  while (true) {
    auto more = rows->Next();
    ASSERT_TRUE(more.has_value()) << more.error().Text();
    if (!*more) break;
    std::string k;
    int n = 0;
    ASSERT_TRUE(rows->Scan(k, n));
    seen.push_back(k + "=" + std::to_string(n));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1=1", "2=2"}));
  EXPECT_FALSE(rows->Scan().has_value());
  // The finished rows still exist but no longer hold the connection.
  EXPECT_TRUE(store_->Exec(ctx, "DELETE FROM t"));
}

TEST_F(StatementsTest, TransactionsCommitRollBackAndEndOnce) {
  {
    auto tx = store_->Begin(ctx);
    ASSERT_TRUE(tx.has_value()) << tx.error().Text();
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO t (k) VALUES (?)", "dropped"));
    // The count goes through tx, because a query on the store from this thread would be refused
    // while the transaction holds the connection. It also shows that a transaction sees its own
    // uncommitted insert.
    auto inside = tx->QueryRow(ctx, "SELECT count(*) FROM t");
    int64_t n = 0;
    ASSERT_TRUE(inside && inside->Scan(n));
    EXPECT_EQ(n, 1);
  }  // destroyed without Commit
  EXPECT_EQ(countRows(), 0);

  auto tx = store_->Begin(ctx);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO t (k) VALUES (?)", "kept"));
  {
    // Next is called once, so these rows are still open and share the connection with tx. They
    // must be gone before countRows below: if they lived on, Commit alone would not give the
    // connection back.
    auto rows = tx->Query(ctx, "SELECT k FROM t");
    ASSERT_TRUE(rows && *rows->Next());
  }
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(countRows(), 1);
  // Commit has dropped tx's hold on the connection, so this DELETE and the Commit and Rollback
  // after it end with ErrTxDone without reaching SQLite.
  auto late = tx->Exec(ctx, "DELETE FROM t");
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(IsError(late.error(), ErrTxDone));
  EXPECT_TRUE(IsError(tx->Commit().error(), ErrTxDone));
  EXPECT_TRUE(IsError(tx->Rollback().error(), ErrTxDone));

  auto undone = store_->Begin(ctx);
  ASSERT_TRUE(undone && undone->Exec(ctx, "DELETE FROM t"));
  ASSERT_TRUE(undone->Rollback());
  EXPECT_EQ(countRows(), 1);

  // Ending Begin's context rolls the transaction back instead of committing.
  auto [txCtx, cancel] = WithCancel(ctx);
  auto cancelled = store_->Begin(txCtx);
  // The statement gets the live ctx, so the cancellation can only take effect through the context
  // that Begin stored.
  ASSERT_TRUE(cancelled && cancelled->Exec(ctx, "DELETE FROM t"));
  cancel();
  // Commit checks that context before it runs COMMIT, rolls back and returns the context's error.
  // The deleted row is therefore back in the count below.
  auto commit = cancelled->Commit();
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(commit.error().Text(), "context canceled");
  EXPECT_EQ(countRows(), 1);
}

TEST_F(StatementsTest, EndedContextStopsStatements) {
  auto [done, cancel] = WithCancel(ctx);
  cancel();
  struct Case {
    const char* name;
    std::optional<Error> err;
  } cases[] = {
      {"Exec", store_->Exec(done, "INSERT INTO t (k) VALUES ('x')").error()},
      {"QueryRow", store_->QueryRow(done, "SELECT 1").error()},
      {"Query", store_->Query(done, "SELECT 1").error()},
      {"Begin", store_->Begin(done).error()},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err.has_value()) << c.name;
    EXPECT_EQ(c.err->Text(), "context canceled") << c.name;
    EXPECT_TRUE(IsError(*c.err, ErrCanceled)) << c.name;
  }
  EXPECT_EQ(countRows(), 0);

  // A long statement is interrupted when its deadline passes, and the store carries on.
  CancelScope soon(ctx, 100ms);
  const auto start = std::chrono::steady_clock::now();
  // Counting to a billion takes far longer than 100 ms. The progress handler stops the step, and
  // the interrupt must come back as the deadline error, not as SQLite's own text.
  auto slow = store_->QueryRow(soon,
                               "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                               "WHERE x < 1000000000) SELECT count(*) FROM c");
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(IsError(slow.error(), ErrDeadlineExceeded)) << slow.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(countRows(), 0);
}

TEST_F(StatementsTest, ThreadsShareTheStore) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::mutex firstMu;
  std::string first;
  auto fail = [&](const Error& e) {
    if (failures.fetch_add(1) == 0) {
      std::lock_guard<std::mutex> lock(firstMu);
      first = e.Text();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Thread and round make each key unique, as in 3/17, so no insert can collide on the
        // primary key; the suffixes a and b do the same inside the transaction.
        const std::string key = std::to_string(t) + "/" + std::to_string(i);
        if (auto r = store_->Exec(ctx, "INSERT INTO t (k, n) VALUES (?, ?)", key, t); !r) {
          fail(r.error());
        }
        if (auto r = store_->QueryRow(ctx, "SELECT count(*) FROM t WHERE n = ?", t); !r) {
          fail(r.error());
        }
        auto tx = store_->Begin(ctx);
        if (!tx) {
          fail(tx.error());
          continue;
        }
        for (const char* suffix : {"a", "b"}) {
          // These rows carry n = -1, outside the thread numbers 0 to 7, so they do not disturb the
          // count per thread below.
          if (auto r = tx->Exec(ctx, "INSERT INTO t (k, n) VALUES (?, -1)", key + suffix); !r) {
            fail(r.error());
          }
        }
        if (auto r = tx->Commit(); !r) fail(r.error());
        auto rows = store_->Query(ctx, "SELECT k FROM t WHERE n = ?", t);
        if (!rows) {
          fail(rows.error());
          continue;
        }
        int seen = 0;
        for (auto more = rows->Next(); more && *more; more = rows->Next()) ++seen;
        // By round i this thread has inserted i + 1 rows with n = t: 1 in the first round, 40 in
        // the last.
        if (seen != i + 1) fail(NewError("thread saw " + std::to_string(seen) + " rows"));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first;
  // Each round makes one plain insert and two in the transaction: 8 * 40 * 3 = 960.
  EXPECT_EQ(countRows(), kThreads * kRounds * 3);
}

TEST_F(StatementsTest, SameThreadReentryIsCaught) {
  // The threadsafe style runs the death test in a newly started copy of the test program instead
  // of a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto rows = store_->Query(ctx, "SELECT 1");
  ASSERT_TRUE(rows.has_value());
#ifdef NDEBUG
  // With NDEBUG the reentry comes back as an error; without it the process prints the text and
  // aborts, which the other branch expects. Either way the call must not wait, since the thread
  // would be waiting for itself.
  auto again = store_->Exec(ctx, "SELECT 2");
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().Text().find("already holds the store's connection"), std::string::npos);
  rows->Close();
  auto tx = store_->Begin(ctx);
  ASSERT_TRUE(tx.has_value());
  EXPECT_FALSE(store_->QueryRow(ctx, "SELECT 1").has_value());
#else
  EXPECT_DEATH((void)store_->Exec(ctx, "SELECT 2"), "already holds the store's connection");
  rows->Close();
  auto tx = store_->Begin(ctx);
  ASSERT_TRUE(tx.has_value());
  EXPECT_DEATH((void)store_->QueryRow(ctx, "SELECT 1"), "already holds the store's connection");
#endif
  ASSERT_TRUE(tx->Commit());
  EXPECT_TRUE(store_->Exec(ctx, "SELECT 2"));
}

TEST_F(StatementsTest, ARefusedThreadFailsEveryKindOfStatementAndOtherThreadsGoOn) {
  const uint64_t before = RefusedStatements();
  RefuseStatementsOn(std::this_thread::get_id());
  const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
      {"Exec", [&] { return store_->Exec(ctx, "INSERT INTO t (k) VALUES ('x')").has_value(); }},
      {"QueryRow", [&] { return store_->QueryRow(ctx, "SELECT 1").has_value(); }},
      {"Query", [&] { return store_->Query(ctx, "SELECT 1").has_value(); }},
      {"Begin", [&] { return store_->Begin(ctx).has_value(); }},
  };
  for (const auto& [name, call] : calls) EXPECT_FALSE(call()) << name;
  auto refused = store_->Exec(ctx, "SELECT 1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsError(refused.error(), ErrRefusedThread)) << refused.error().Text();
  EXPECT_EQ(RefusedStatements() - before, calls.size() + 1);
  // Another thread is served meanwhile, and the refused thread's write never happened.
  std::optional<bool> other;
  std::thread([&] {
    other = store_->Exec(ctx, "INSERT INTO t (k) VALUES ('y')").has_value();
  }).join();
  EXPECT_EQ(other, true);
  // The default id matches no running thread and so lifts the refusal. This has to come before
  // countRows, whose query runs on the refused thread.
  RefuseStatementsOn(std::thread::id());
  EXPECT_EQ(countRows(), 1);
  EXPECT_EQ(RefusedStatements() - before, calls.size() + 1);
}

TEST_F(StatementsTest, ClosedStoreRefusesStatements) {
  ASSERT_TRUE(store_->Close());
  // A second Close succeeds and does nothing, which matters because the store's destructor closes
  // once more in TearDown.
  EXPECT_TRUE(store_->Close());
  auto r = store_->Exec(ctx, "SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "sql: database is closed");
}

}  // namespace
}  // namespace norvex::sqlite
