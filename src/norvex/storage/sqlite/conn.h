#pragma once

#include <span>
#include <string_view>
#include <type_traits>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/storage/sqlite/exec_result.h"
#include "norvex/storage/sqlite/rows.h"
#include "norvex/storage/sqlite/statements.h"
#include "norvex/storage/sqlite/store.h"
#include "norvex/storage/sqlite/tx.h"
#include "norvex/storage/sqlite/value.h"

namespace norvex::sqlite {

// Where a service runs its statements: straight on the store, or inside a transaction its
// caller holds. Every domain service is made over one, so that a caller can run the calls of
// several services as one unit:
//
//   sqlite::Conn(store).InTx(ctx, [&](sqlite::Conn db) -> Result<void> {
//     ... contacts::Service(db, storageKey).StoreVerified(...) ...
//     ... contactrequests::Service(db, storageKey).Lookup(...) ...
//   });
//
// A Conn on a transaction runs everything on that transaction and never takes the store's
// connection again, so a service made over it works while its caller holds the transaction. The
// store's rule for one thread still stands: a thread that holds a transaction must hand its
// services that transaction, never the store, or the store stops it as a bug.
//
// A Conn is two pointers, copied freely; the store or transaction must outlive it.
class Conn : public Statements<Conn> {
 public:
  using Statements<Conn>::Exec;
  using Statements<Conn>::Query;
  using Statements<Conn>::QueryRow;

  Conn(Store& store) : store_(&store) {}  // NOLINT: a store is where a service runs by default
  Conn(Tx& tx) : tx_(&tx) {}              // NOLINT: and a transaction where a caller puts it

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql,
                          std::span<const Value> args) const;
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, std::span<const Value> args) const;
  // On a transaction, the rows share its hold on the connection; finish them before it ends.
  Result<Rows> Query(const Context& ctx, std::string_view sql, std::span<const Value> args) const;

  // Whether the statements run inside a caller's transaction.
  bool InTransaction() const { return tx_ != nullptr; }

  // Starts the transaction for work that must stand or fall together. On the store it is a
  // transaction of its own. Inside a transaction it never nests one: it joins the transaction as
  // a savepoint of it (see Tx::Savepoint), so the work commits or rolls back with the caller's
  // transaction, and failing it undoes only the work done since Begin.
  Result<Tx> Begin(const Context& ctx) const;

  // Runs fn(Conn) on the transaction of Begin: committed when fn's Result succeeds, rolled back
  // when it fails. A failure to begin or to commit is returned as it is.
  template <class F>
  auto InTx(const Context& ctx, F&& fn) const -> std::invoke_result_t<F&, Conn> {
    auto tx = Begin(ctx);
    if (!tx) return Fail(tx.error());
    auto result = fn(Conn(*tx));
    if (!result) return result;
    if (auto r = tx->Commit(); !r) return Fail(r.error());
    return result;
  }

 private:
  Store* store_ = nullptr;
  Tx* tx_ = nullptr;
};

}  // namespace norvex::sqlite
