/*
 * Sends each call to the transaction if the Conn was made over one and to the store otherwise,
 * with its arguments unchanged.
 */
#include "norvex/storage/sqlite/conn.h"

namespace norvex::sqlite {

Result<ExecResult> Conn::Exec(const Context& ctx, std::string_view sql,
                              std::span<const Value> args) const {
  return tx_ ? tx_->Exec(ctx, sql, args) : store_->Exec(ctx, sql, args);
}

Result<Row> Conn::QueryRow(const Context& ctx, std::string_view sql,
                           std::span<const Value> args) const {
  return tx_ ? tx_->QueryRow(ctx, sql, args) : store_->QueryRow(ctx, sql, args);
}

Result<Rows> Conn::Query(const Context& ctx, std::string_view sql,
                         std::span<const Value> args) const {
  return tx_ ? tx_->Query(ctx, sql, args) : store_->Query(ctx, sql, args);
}

// Both branches give a Tx, so InTx can commit a savepoint and a full transaction in the same way.
Result<Tx> Conn::Begin(const Context& ctx) const {
  return tx_ ? tx_->Savepoint(ctx) : store_->Begin(ctx);
}

}  // namespace norvex::sqlite
