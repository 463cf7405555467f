#pragma once

// The one vocabulary of every transfer list: finding a transfer by id, the list filter (free
// text, direction, state group), the four sort orders, the transfers a download or a retry can
// act on, and a row's text. Pure functions that return new lists; callable from any thread.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvex/files/transfer.h"

namespace dovavarod::viewmodels {

struct transferListFilter {
  std::string Query;      // trimmed, case kept
  std::string Direction;  // "all", "inbound", "outbound"
  std::string State;      // "all", "pending", "active", "completed", "failed"
};

// The name of the other side of a transfer.
using transferLabelFunc = std::function<std::string(const norvex::files::Transfer&)>;
// Whether a transfer's local file is on disk.
using transferPathProbe = std::function<bool(const norvex::files::Transfer&)>;

std::pair<norvex::files::Transfer, bool> findTransferByID(
    const std::vector<norvex::files::Transfer>& transfers, std::string_view id);
transferListFilter normalizeTransferListFilter(std::string_view query, std::string_view direction,
                                               std::string_view state);
std::vector<norvex::files::Transfer> filterTransferList(
    const std::vector<norvex::files::Transfer>& transfers, const transferLabelFunc& label,
    std::string_view query, std::string_view direction, std::string_view state);
bool transferMatchesFilter(std::string_view label, std::string_view query,
                           std::string_view direction, std::string_view state,
                           const norvex::files::Transfer& t);
bool transferMatchesDirectionFilter(std::string_view direction, const norvex::files::Transfer& t);
bool transferMatchesStateFilter(std::string_view state, const norvex::files::Transfer& t);
bool transferMatchesQueryFilter(std::string_view label, std::string_view query,
                                const norvex::files::Transfer& t);
// Modes "name", "newest", "largest", "state" (normalised first); a stable sorted copy.
std::vector<norvex::files::Transfer> sortTransferList(
    std::vector<norvex::files::Transfer> transfers, std::string_view mode);
int transferStatusSortRank(std::string_view status);
bool transferRecoverableByDownload(bool retry, const norvex::files::Transfer& t);
std::vector<norvex::files::Transfer> recoverableTransfers(
    const std::vector<norvex::files::Transfer>& transfers, bool retry);
// "<heading>  ·  <compact status>  ·  <label>".
std::string fileListText(std::string_view label, const norvex::files::Transfer& t,
                         const transferPathProbe& onDisk);
// The status label, the percentage when there is one, and "local" for a downloaded file that
// onDisk finds.
std::string compactTransferListStatus(const norvex::files::Transfer& t,
                                      const transferPathProbe& onDisk);

}  // namespace dovavarod::viewmodels
