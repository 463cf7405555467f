#pragma once

#include <cstdint>

namespace norvex::sqlite {

// What a statement run through Exec changed.
struct ExecResult {
  // Rows inserted, updated or deleted by the statement itself (not by triggers).
  int64_t RowsAffected = 0;
  // The rowid of the connection's latest successful insert.
  int64_t LastInsertId = 0;
};

}  // namespace norvex::sqlite
