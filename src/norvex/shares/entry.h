#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "norvex/base/time.h"
#include "norvex/shares/root.h"

namespace norvex::shares {

// One indexed folder or file under a shared root, the root itself included (with an empty
// RelativePath and the root label as its Name).
struct Entry {
  // 32 lower-case hex digits: the first 16 bytes of the SHA-256 of the root id, a line feed and
  // the relative path. It depends on paths only, so it survives rebuilds.
  std::string ItemID;
  std::string RootID;
  std::string RootPath;
  std::string RootLabel;
  std::string RelativePath;  // "/"-separated, no leading or trailing "/"
  std::string ParentPath;    // the containing folder's relative path; empty at the top level
  std::string Name;
  bool IsDir = false;
  int64_t SizeBytes = 0;    // 0 for folders
  std::string ContentType;  // empty for folders
  Time ModifiedAt;          // of the entry itself, links not followed
  Time IndexedAt;           // the start of the rebuild that wrote it
};

// The counts of one rebuild; every root counts as one directory.
struct ReindexReport {
  int Roots = 0;
  int Entries = 0;
  int Files = 0;
  int Directories = 0;

  friend bool operator==(const ReindexReport&, const ReindexReport&) = default;
};

// What the index holds of one root.
struct RootStatus {
  shares::Root Root;
  int Entries = 0;
  int Files = 0;
  int Directories = 0;
  int64_t TotalBytes = 0;
  Time IndexedAt;
};

// What the index holds: one RootStatus per configured root, in normalized order, and totals
// over every root the index holds, configured or not. IndexedAt is the time of the stalest
// root; Fresh says whether the indexed roots are exactly the configured ones.
struct LibraryStatus {
  std::vector<RootStatus> Roots;
  int Entries = 0;
  int Files = 0;
  int Directories = 0;
  int64_t TotalBytes = 0;
  Time IndexedAt;
  bool Fresh = false;
};

}  // namespace norvex::shares
