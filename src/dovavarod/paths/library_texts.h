#pragma once

// The texts of the shared-folder index and of sizes, as the settings dialog and the status
// windows show them. Pure functions, any thread.

#include <cstdint>
#include <string>

#include "norvex/base/time.h"
#include "norvex/shares/entry.h"

namespace dovavarod::paths {

// "%d B" below 1024; else "%.1f %s" in KB, MB, GB or TB.
std::string formatBytes(int64_t bytes);

// A local time as "2006-01-02 15:04" (withSeconds: "2006-01-02 15:04:05").
std::string localMinuteText(norvex::Time t, bool withSeconds = false);

// The one-line state of the shared-folder index: "No shared folders configured yet." without
// roots; else the counts, the local index time to the minute when known, and "refreshing
// needed" when the index does not match the configured folders.
std::string sharedLibrarySummaryText(const norvex::shares::LibraryStatus& status);

// One root's row in the folder list: label (or path), files, folders and size.
std::string sharedRootRowText(const norvex::shares::RootStatus& root);

}  // namespace dovavarod::paths
