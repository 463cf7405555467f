#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/format.h"
#include "norvex/storage/sqlite/scan.h"
#include "norvex/storage/sqlite/value.h"

struct sqlite3_stmt;

namespace norvex::sqlite {

class Store;

// The first row of a query, copied out; it holds no connection.
class Row {
 public:
  // Scans the row's columns, in order, into dest (one destination per column).
  template <class... T>
  Result<void> Scan(T&... dest) const {
    return ScanColumns(*this, dest...);
  }

  int ColumnCount() const { return static_cast<int>(cells_.size()); }
  // A view of column i, valid while the row is.
  Value Column(int i) const;
  std::string_view ColumnName(int i) const { return names_[i]; }

 private:
  friend class Store;
  struct Cell {
    Value::Type type = Value::Type::kNull;
    int64_t integer = 0;
    double real = 0;
    std::string bytes;
  };
  std::vector<Cell> cells_;
  std::vector<std::string> names_;
};

// The rows of a query, read one at a time. While it is open it holds the store's connection, so
// the caller must finish (or destroy) it before running another statement on the store; once
// Next has reported the end or an error, the connection is already given back.
class Rows {
 public:
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows() { Close(); }

  // Moves to the next row: true when there is one, false at the end. An error (including the
  // context's error when it ends during the query) also ends the rows.
  Result<bool> Next();

  // Scans the current row's columns, in order, into dest (one destination per column).
  template <class... T>
  Result<void> Scan(T&... dest) const {
    if (!onRow_) return Fail(NewError("sql: Scan called without calling Next"));
    return ScanColumns(*this, dest...);
  }

  // The names of the result columns.
  std::vector<std::string> Columns() const;

  // Ends the rows early and gives the connection back. Safe to call more than once.
  void Close();

  int ColumnCount() const;
  // A view of column i of the current row, valid until the next call of Next.
  Value Column(int i) const;
  std::string_view ColumnName(int i) const;

 private:
  friend class Store;
  Rows(Store* store, std::string sql, sqlite3_stmt* stmt, std::shared_ptr<void> hold, Context ctx)
      : store_(store),
        sql_(std::move(sql)),
        stmt_(stmt),
        hold_(std::move(hold)),
        ctx_(std::move(ctx)) {}

  Store* store_ = nullptr;
  std::string sql_;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<void> hold_;
  Context ctx_;
  bool onRow_ = false;
};

// Calls fn(rows) for each row in turn until the end; fn returns Result<void>, and its first
// failure ends the walk with that failure. A failure of the rows themselves comes back through
// iterateFormat, whose %w is the cause ("iterate contacts: %w").
template <class Fn>
Result<void> ForEachRow(Rows& rows, std::string_view iterateFormat, Fn&& fn) {
  for (;;) {
    auto more = rows.Next();
    if (!more) return Fail(Errorf(iterateFormat, more.error()));
    if (!*more) return {};
    if (auto r = fn(std::as_const(rows)); !r) return r;
  }
}

// What scan(rows) gives for every row, in order; scan returns Result<T>, and the first row it
// cannot read ends the list with its failure. Failures of the rows are as for ForEachRow.
template <class Scan>
auto CollectRows(Rows& rows, std::string_view iterateFormat, Scan&& scan)
    -> Result<std::vector<typename std::invoke_result_t<Scan&, const Rows&>::value_type>> {
  std::vector<typename std::invoke_result_t<Scan&, const Rows&>::value_type> out;
  auto walked = ForEachRow(rows, iterateFormat, [&](const Rows& row) -> Result<void> {
    auto value = scan(row);
    if (!value) return Fail(value.error());
    out.push_back(std::move(*value));
    return {};
  });
  if (!walked) return Fail(walked.error());
  return out;
}

}  // namespace norvex::sqlite
