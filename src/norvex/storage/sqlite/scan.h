#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"
#include "norvex/storage/sqlite/value.h"

namespace norvex::sqlite {

// Conversions of a column value into a destination of Scan, with the rules (and the error
// texts) of Go's database/sql: numbers convert to and from their decimal text, a NULL is an
// error for every destination but an optional (empty) and bytes (empty), and booleans accept
// 0 and 1 or the texts strconv.ParseBool knows.
Result<void> ScanValue(const Value& v, std::string& dest);
Result<void> ScanValue(const Value& v, Bytes& dest);
Result<void> ScanValue(const Value& v, int64_t& dest);
Result<void> ScanValue(const Value& v, int& dest);
Result<void> ScanValue(const Value& v, bool& dest);
Result<void> ScanValue(const Value& v, double& dest);

template <class T>
requires requires(const Value& v, T& t) { ScanValue(v, t); }
Result<void> ScanValue(const Value& v, std::optional<T>& dest) {
  if (v.IsNull()) {
    dest.reset();
    return {};
  }
  T value{};
  if (auto r = ScanValue(v, value); !r) return r;
  dest = std::move(value);
  return {};
}

// The error of a column that would not convert, naming the column as Go does.
Error ScanColumnError(int index, std::string_view name, const Error& cause);
// The error of a Scan given the wrong number of destinations.
Error ScanCountError(int columns, int destinations);

// Scans the columns of the current row of source (anything with ColumnCount(), Column(i) and
// ColumnName(i)) into dest, in order.
template <class Source, class... T>
Result<void> ScanColumns(const Source& source, T&... dest) {
  const int count = source.ColumnCount();
  if (count != static_cast<int>(sizeof...(T))) {
    return Fail(ScanCountError(count, static_cast<int>(sizeof...(T))));
  }
  Result<void> result;
  if constexpr (sizeof...(T) > 0) {
    int index = 0;
    auto one = [&](auto& d) {
      auto r = ScanValue(source.Column(index), d);
      if (!r) result = Fail(ScanColumnError(index, source.ColumnName(index), r.error()));
      ++index;
      return r.has_value();
    };
    (void)(one(dest) && ...);
  }
  return result;
}

}  // namespace norvex::sqlite
