#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "norvex/shares/entry.h"
#include "norvex/shares/root.h"
#include "norvex/storage/sqlite/conn.h"

// The pieces of the shared-folder index, for the package's own files, tests and benchmarks.
namespace norvex::shares {

// Trims, makes absolute against the working directory and cleans one configured path.
Result<std::string> normalizeRootPath(std::string_view path);

// The cleaned path of a root that is a real folder with no link anywhere on its path.
Result<std::string> validateSharedRootPath(std::string_view path);

// A caller's relative path, trimmed, without "./", "/" at its start or "/" at its end; refused
// when it climbs out of the root.
Result<std::string> normalizeRelativePath(std::string_view path);
inline Result<std::string> cleanRelativePath(std::string_view path) {
  return normalizeRelativePath(path);
}

// The relative path of the folder holding relativePath; empty at the top level.
std::string parentRelativePath(std::string_view relativePath);

std::string itemID(std::string_view rootID, std::string_view relativePath);

// Name, relative path and root label, trimmed and lower-cased: what a search matches against.
std::string buildSearchText(const Entry& entry);

// The media type of a file name by its extension; "application/octet-stream" when unknown.
std::string contentTypeForName(std::string_view name);

// Walks one validated root without following any link, in depth-first order with each folder's
// names in byte order, and appends an entry for the root and for everything below it but links.
Result<void> walkRoot(const Context& ctx, const Root& root, Time indexedAt,
                      std::vector<Entry>& out);

// Walks every root, checking each first, with nothing held on the store; the report counts
// what the entries hold.
Result<ReindexReport> collectEntries(const Context& ctx, std::span<const Root> roots,
                                     Time indexedAt, std::vector<Entry>& out);

// One entry as its row is written, with the texts computed before the transaction begins.
struct indexRow {
  const Entry* entry;
  std::string searchText;
  std::string modifiedAt;
  std::string indexedAt;
};
std::vector<indexRow> indexRows(std::span<const Entry> entries);

// Replaces every row of the index with rows in one transaction.
Result<void> replaceIndex(const Context& ctx, sqlite::Conn db, std::span<const indexRow> rows);

// What the index holds of one root, and of all of them.
struct rootSnapshot {
  RootStatus Status;
};

struct indexSnapshot {
  std::vector<rootSnapshot> Roots;
  int Entries = 0;
  int Files = 0;
  int Directories = 0;
  int64_t TotalBytes = 0;
  Time IndexedAt;  // the earliest non-zero root time; zero when every root's time is

  // Whether the index holds exactly the configured roots (and, with any configured, a row).
  bool matches(std::span<const Root> roots) const;
};

Result<indexSnapshot> inspectIndex(const Context& ctx, sqlite::Conn db);

// A stored time; empty or unreadable text reads as the zero time.
Time parseTimestamp(std::string_view text);

// The path with every link along it resolved.
Result<std::string> resolveLinks(const std::string& path);

// Byte equality of two lexically cleaned paths.
bool sameFilesystemPath(std::string_view a, std::string_view b);

}  // namespace norvex::shares
