/*
 * Tests Conn against a real SQLite store in a temporary folder: what commits, what is undone, and
 * when the connection is given back. The fixture opens a fresh store with one table for each test.
 * Tests write through insert, which accepts a store, a transaction or a Conn, and read the outcome
 * with keys, which goes to the store itself and so must wait until open transactions and rows have
 * ended.
 */
#include "norvex/storage/sqlite/conn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace norvex::sqlite {
namespace {

namespace fs = std::filesystem;

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string and not a literal.
    std::string pattern = (fs::temp_directory_path() / "norvex-conn-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    auto store = Store::Open(ctx, (dir_ / "norvex.sqlite").string());
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    store_ = std::move(*store);
    ASSERT_TRUE(store_->Exec(ctx, "CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER)"));
  }
  void TearDown() override {
    // The store is closed before its files are removed from under it.
    store_.reset();
    fs::remove_all(dir_);
  }

  // The keys in t, in order, read on the store itself.
  std::vector<std::string> keys() {
    auto rows = store_->Query(ctx, "SELECT k FROM t ORDER BY k");
    EXPECT_TRUE(rows.has_value());
    if (!rows) return {};
    auto got = CollectRows(*rows, "iterate keys: %w", [](const Rows& row) -> Result<std::string> {
      std::string k;
      if (auto r = row.Scan(k); !r) return Fail(r.error());
      return k;
    });
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    return got.value_or(std::vector<std::string>{});
  }

  // Sets only k, so n stays NULL. A key that is already there breaks the primary key, which is how
  // the tests make a step fail.
  static Result<void> insert(Conn db, const std::string& key) {
    auto r = db.Exec(Context::Background(), "INSERT INTO t (k) VALUES (?)", key);
    if (!r) return Fail(r.error());
    return {};
  }

  const Context ctx;
  fs::path dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(ConnTest, InTxCommitsWhatSucceedsAndUndoesWhatFails) {
  const Conn db(*store_);
  EXPECT_FALSE(db.InTransaction());
  ASSERT_TRUE(db.InTx(ctx, [&](Conn tx) -> Result<void> {
    EXPECT_TRUE(tx.InTransaction());
    if (auto r = insert(tx, "a"); !r) return r;
    return insert(tx, "b");
  }));
  // "c" goes in, then "a" collides with the row committed above. The rollback takes "c" with it,
  // so only "a" and "b" remain.
  auto failed = db.InTx(ctx, [&](Conn tx) -> Result<void> {
    if (auto r = insert(tx, "c"); !r) return r;
    return insert(tx, "a");  // already there
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(IsError(failed.error(), ErrConstraint));
  EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b"}));
}

// Work begun inside a transaction joins it: it never takes the connection again (that would stop
// the test as a re-entry), its failure undoes only its own part, and all of it commits or rolls
// back with the outer transaction.
TEST_F(ConnTest, BeginInsideATransactionJoinsIt) {
  for (const bool commitOuter : {true, false}) {
    SCOPED_TRACE(commitOuter ? "outer commits" : "outer rolls back");
    // The first round commits its rows; without this the second would fail on inserting "outer"
    // again.
    ASSERT_TRUE(store_->Exec(ctx, "DELETE FROM t"));
    auto outer = store_->Begin(ctx);
    ASSERT_TRUE(outer) << outer.error().Text();
    const Conn db(*outer);
    ASSERT_TRUE(insert(db, "outer"));
    ASSERT_TRUE(db.InTx(ctx, [&](Conn part) { return insert(part, "kept part"); }));
    auto failed = db.InTx(ctx, [&](Conn part) -> Result<void> {
      if (auto r = insert(part, "undone part"); !r) return r;
      return insert(part, "outer");
    });
    ASSERT_FALSE(failed);
    // A part left open is undone when it goes away.
    {
      // The inner block matters: open must be gone before "after" is inserted, or that row would
      // fall inside the savepoint and be undone with it.
      auto open = db.Begin(ctx);
      ASSERT_TRUE(open) << open.error().Text();
      ASSERT_TRUE(insert(*open, "abandoned part"));
    }
    ASSERT_TRUE(insert(db, "after"));
    if (commitOuter) {
      ASSERT_TRUE(outer->Commit());
      EXPECT_EQ(keys(), (std::vector<std::string>{"after", "kept part", "outer"}));
    } else {
      ASSERT_TRUE(outer->Rollback());
      EXPECT_EQ(keys(), std::vector<std::string>{});
    }
  }
}

// The savepoint object outlives its transaction here. Once the outer one has rolled back, both a
// statement and a commit on the part report ErrTxDone instead of starting anything new.
TEST_F(ConnTest, APartEndsWithItsTransaction) {
  auto outer = store_->Begin(ctx);
  ASSERT_TRUE(outer);
  auto part = outer->Savepoint(ctx);
  ASSERT_TRUE(part) << part.error().Text();
  ASSERT_TRUE(insert(*part, "x"));
  ASSERT_TRUE(outer->Rollback());
  EXPECT_TRUE(IsError(insert(*part, "y").error(), ErrTxDone));
  EXPECT_TRUE(IsError(part->Commit().error(), ErrTxDone));
  EXPECT_EQ(keys(), std::vector<std::string>{});

  // Ending the part's context rolls the part back, and the transaction goes on.
  auto tx = store_->Begin(ctx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(insert(*tx, "kept"));
  // Only the savepoint is bound to partCtx; the transaction runs on ctx, so cancelling drops
  // "dropped" and still lets "kept" commit.
  auto [partCtx, cancel] = WithCancel(ctx);
  auto cancelled = tx->Savepoint(partCtx);
  ASSERT_TRUE(cancelled);
  ASSERT_TRUE(insert(*cancelled, "dropped"));
  cancel();
  EXPECT_EQ(cancelled->Commit().error().Text(), "context canceled");
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(keys(), (std::vector<std::string>{"kept"}));
}

// Covers the two ways a row loop can fail: the callback's own error comes back as it is, while an
// error of the iteration itself is wrapped in the given format.
TEST_F(ConnTest, RowHelpersStopAtTheFirstFailure) {
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(insert(*store_, k));
  const Conn db(*store_);

  {
    auto rows = db.Query(ctx, "SELECT k, n FROM t ORDER BY k");
    ASSERT_TRUE(rows);
    int seen = 0;
    auto scanned = CollectRows(*rows, "iterate t: %w", [&](const Rows& row) -> Result<int> {
      ++seen;
      std::string k;
      int n = 0;
      // n is NULL in each row, so reading it into an int fails on the first of the three, and seen
      // stays at 1.
      if (auto r = row.Scan(k, n); !r) return Fail(r.error());
      return n;
    });
    ASSERT_FALSE(scanned);
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(
        scanned.error().Text(),
        "sql: Scan error on column index 1, name \"n\": converting NULL to int is unsupported");
  }  // the rows a failed scan left open give the connection back here

  auto [ended, cancel] = WithCancel(ctx);
  auto more = db.Query(ended, "SELECT k FROM t");
  ASSERT_TRUE(more);
  // Cancelled after the query has started, so the failure shows up while the rows are walked and
  // carries the "iterate t: " prefix.
  cancel();
  auto walked = ForEachRow(*more, "iterate t: %w", [](const Rows&) -> Result<void> { return {}; });
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().Text(), "iterate t: context canceled");
  EXPECT_TRUE(IsError(walked.error(), ErrCanceled));
  // Both gave the connection back.
  EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace norvex::sqlite
