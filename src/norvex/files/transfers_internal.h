#pragma once

#include <string>
#include <string_view>

#include "norvex/base/error.h"
#include "norvex/files/transfer.h"
#include "norvex/storage/sqlite/rows.h"

namespace norvex::files {

// "SELECT <every transfer column> FROM file_transfers " followed by rest, for scanTransferRow.
std::string selectTransferRows(std::string_view rest);
// One row of such a selection.
Result<Transfer> scanTransferRow(const sqlite::Rows& row);

}  // namespace norvex::files
