#include "norvex/channels/service.h"

namespace norvex::channels {

Result<sqlite::ExecResult> Conn::Exec(const Context& ctx, std::string_view sql,
                                      std::span<const sqlite::Value> args) {
  return tx_ ? tx_->Exec(ctx, sql, args) : store_->Exec(ctx, sql, args);
}

Result<sqlite::Row> Conn::QueryRow(const Context& ctx, std::string_view sql,
                                   std::span<const sqlite::Value> args) {
  return tx_ ? tx_->QueryRow(ctx, sql, args) : store_->QueryRow(ctx, sql, args);
}

Result<sqlite::Rows> Conn::Query(const Context& ctx, std::string_view sql,
                                 std::span<const sqlite::Value> args) {
  return tx_ ? tx_->Query(ctx, sql, args) : store_->Query(ctx, sql, args);
}

Service::Service(sqlite::Store& store, SecretBytes storageKey)
    : store_(&store), storageKey_(std::make_shared<const SecretBytes>(std::move(storageKey))) {}

Service Service::InTx(sqlite::Tx& tx) const {
  Service bound = *this;
  bound.tx_ = &tx;
  return bound;
}

}  // namespace norvex::channels
