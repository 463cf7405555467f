#pragma once

// The texts of the local library page: the library summary, a root's row and counts, the
// activity this device served to its peers, the listing summaries, the report of added folders
// and the summary of several selected entries. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/app/library.h"
#include "norvex/connectivity/state.h"

namespace dovavarod::viewmodels {

// "No shared folders configured yet." without roots; else the totals, the index time in local
// time when there is one, and "  ·  refreshing needed" when the index is not fresh.
std::string formatLocalLibraryStatus(const norvex::shares::LibraryStatus& status);
// "<label>  ·  N files  ·  N folders  ·  <size>".
std::string formatLocalRootRow(const norvex::shares::RootStatus& status);
// "N files  ·  N folders  ·  <size>".
std::string formatLocalRootCounts(const norvex::shares::RootStatus& status);

// The served-activity text: the counter line and the newest five entries, oldest first; the
// empty-activity text without a state or without entries.
std::string formatSharedActivity(const std::optional<norvex::connectivity::State>& state);

// "N items", "N matches" or, for an empty query, "N indexed entries"; the first two end with
// "  ·  truncated" when more matched.
std::string localBrowseSummary(size_t items, bool truncated);
std::string localSearchSummary(std::string_view query, size_t matches, bool truncated);

// The report of adding folders: for one added folder addedFormat with its path, for more
// "Added N shared folders"; either followed by "  ·  N failed" when any failed.
std::string formatSharedRootsAdded(std::string_view addedFormat,
                                   const std::vector<norvex::shares::Root>& added, int failed);

// The lines that describe two or more selected entries.
std::string formatLocalSelectionSummary(const std::vector<norvex::shares::Entry>& entries);

}  // namespace dovavarod::viewmodels
