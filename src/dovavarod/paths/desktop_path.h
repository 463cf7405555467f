#pragma once

// The local file behind a transfer or a shared entry, opening it or showing it in the file
// manager, and the shape of shared folders' relative paths for display.
//
// Threads: existingDesktopPath and the path shapes are safe from any thread; openDesktopPath and
// revealDesktopPath belong to the interface thread.

#include <string>
#include <string_view>

#include "norvex/base/error.h"
#include "norvex/files/transfer.h"
#include "norvex/shares/entry.h"
#include "norvex/shares/trusted_search.h"

namespace dovavarod::paths {

// A path as the interface shows it, and whether it names something on disk.
struct DesktopPath {
  std::string path;
  bool exists = false;
};

// The path trimmed of surrounding white space, and true, when a status query of it succeeds (a
// symbolic link counts by its target; files and folders both count); the empty text and false
// for a blank path or one that cannot be reached. Safe from any thread.
DesktopPath existingDesktopPath(std::string_view path);

// Opens the path with its default application, without waiting; "path not found" when it does
// not exist, "open path: ..." when the opener cannot start.
norvex::Result<void> openDesktopPath(std::string_view path);
// Shows the item selected in the file manager, without waiting; "path not found", or
// "reveal path: ...".
norvex::Result<void> revealDesktopPath(std::string_view path);

// The transfer's local path when it exists, else the empty text.
std::string transferDesktopPath(const norvex::files::Transfer& transfer);
// The entry's root joined with its relative path, cleaned; empty without a root.
std::string localSharedEntryPath(const norvex::shares::Entry& entry);
// localSharedEntryPath when it exists, else the empty text.
std::string localSharedEntryDesktopPath(const norvex::shares::Entry& entry);
// The first non-blank of the display path, relative path, root label and name.
std::string sharedLibraryItemPath(const norvex::shares::SharedLibraryItem& item);
// The relative path of the parent folder; empty at the root.
std::string parentSharedRelativePath(std::string_view path);
// The crumb line of a browsed folder: the root label (or "Shared Folder") and the path's parts,
// joined with " / ".
std::string sharedBrowsePathLabel(std::string_view rootLabel, std::string_view path);

}  // namespace dovavarod::paths
