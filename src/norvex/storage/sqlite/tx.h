#pragma once

#include <array>
#include <memory>
#include <span>
#include <string_view>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/storage/sqlite/exec_result.h"
#include "norvex/storage/sqlite/rows.h"
#include "norvex/storage/sqlite/statements.h"
#include "norvex/storage/sqlite/value.h"

namespace norvex::sqlite {

class Store;

// Go's sql.ErrTxDone: the transaction was already committed or rolled back.
inline const Error ErrTxDone =
    NewError("sql: transaction has already been committed or rolled back");

// A transaction from Store::Begin. It holds the store's connection until it is committed, rolled
// back or destroyed (destroying an open transaction rolls it back); meanwhile the statements of
// the transaction go through it, never through the store. Ending the context given to Begin
// rolls the transaction back at its next statement or at Commit.
//
// A Tx from Savepoint is a part of another transaction: its Commit keeps its work for the outer
// transaction to commit or roll back, and its Rollback (or its destruction while open) undoes
// only the work done since it began. It must end before the transaction it is part of.
class Tx : public Statements<Tx> {
 public:
  using Statements<Tx>::Exec;
  using Statements<Tx>::Query;
  using Statements<Tx>::QueryRow;

  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&& other) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, std::span<const Value> args);

  Result<Row> QueryRow(const Context& ctx, std::string_view sql, std::span<const Value> args);

  // The rows share the transaction's hold on the connection; finish them before Commit.
  Result<Rows> Query(const Context& ctx, std::string_view sql, std::span<const Value> args);

  Result<void> Commit();
  Result<void> Rollback();

  // Starts a part of this transaction (a savepoint) that can be undone alone; ending ctx rolls
  // the part back at its next statement or at its Commit.
  Result<Tx> Savepoint(const Context& ctx);

 private:
  friend class Store;
  Tx(Store* store, std::shared_ptr<void> hold, Context ctx, bool savepoint = false)
      : store_(store), hold_(std::move(hold)), ctx_(std::move(ctx)), savepoint_(savepoint) {}
  // Fails when the transaction has ended, or rolls it back when Begin's context has.
  Result<void> usable();
  void end();

  Store* store_ = nullptr;
  std::shared_ptr<void> hold_;
  Context ctx_;
  bool savepoint_ = false;
};

}  // namespace norvex::sqlite
