#pragma once

#include <array>
#include <concepts>
#include <span>
#include <string_view>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/storage/sqlite/exec_result.h"
#include "norvex/storage/sqlite/rows.h"
#include "norvex/storage/sqlite/value.h"

namespace norvex::sqlite {

// The argument-list forms of Exec, QueryRow and Query, shared by Store, Tx and Conn: each binds
// its arguments, in order, to the statement's parameters and calls the span form of Derived.
template <class Derived>
class Statements {
 public:
  template <class... Args>
  requires(std::constructible_from<Value, const Args&>&&...) Result<ExecResult> Exec(
      const Context& ctx, std::string_view sql, const Args&... args) {
    const std::array<Value, sizeof...(Args)> values{Value(args)...};
    return self().Exec(ctx, sql, std::span<const Value>(values));
  }

  template <class... Args>
  requires(std::constructible_from<Value, const Args&>&&...) Result<Row> QueryRow(
      const Context& ctx, std::string_view sql, const Args&... args) {
    const std::array<Value, sizeof...(Args)> values{Value(args)...};
    return self().QueryRow(ctx, sql, std::span<const Value>(values));
  }

  template <class... Args>
  requires(std::constructible_from<Value, const Args&>&&...) Result<Rows> Query(
      const Context& ctx, std::string_view sql, const Args&... args) {
    const std::array<Value, sizeof...(Args)> values{Value(args)...};
    return self().Query(ctx, sql, std::span<const Value>(values));
  }

  // The same on a const handle, for a Derived whose span forms are const (a Conn is only two
  // pointers, so a const service can still run statements through the one it holds).
  template <class... Args>
  requires(std::constructible_from<Value, const Args&>&&...) Result<ExecResult> Exec(
      const Context& ctx, std::string_view sql, const Args&... args)
  const {
    const std::array<Value, sizeof...(Args)> values{Value(args)...};
    return self().Exec(ctx, sql, std::span<const Value>(values));
  }

  template <class... Args>
  requires(std::constructible_from<Value, const Args&>&&...) Result<Row> QueryRow(
      const Context& ctx, std::string_view sql, const Args&... args)
  const {
    const std::array<Value, sizeof...(Args)> values{Value(args)...};
    return self().QueryRow(ctx, sql, std::span<const Value>(values));
  }

  template <class... Args>
  requires(std::constructible_from<Value, const Args&>&&...) Result<Rows> Query(
      const Context& ctx, std::string_view sql, const Args&... args)
  const {
    const std::array<Value, sizeof...(Args)> values{Value(args)...};
    return self().Query(ctx, sql, std::span<const Value>(values));
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace norvex::sqlite
