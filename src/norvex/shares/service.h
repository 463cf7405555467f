#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/shares/entry.h"
#include "norvex/shares/root.h"
#include "norvex/storage/sqlite/conn.h"

namespace norvex::shares {

// The index of the user's shared folders over the store (table shared_library_index). It keeps
// nothing between calls; every operation takes the configured root paths as the configuration
// holds them and normalizes them itself.
//
// A rebuild walks the disk first, with no hold on the store, and only then replaces the rows in
// one short transaction; a walk that fails or is cancelled leaves the index as it was. The walk
// never follows a symbolic link: links inside a root get no row, and a root that is or lies
// below a link is refused.
//
// Search, Browse and Manifest answer only from the configured roots, so a root the user
// stopped sharing is gone from them at once, before any rebuild. Status reports its totals over
// the whole index.
class Service {
 public:
  // The clock dates each rebuild.
  explicit Service(sqlite::Conn db, Clock& clock = SystemClock()) : db_(db), clock_(clock) {}

  // Rebuilds the whole index from the configured roots.
  Result<ReindexReport> Reindex(const Context& ctx, std::span<const std::string> paths) const;

  // Rebuilds when the index does not hold exactly the configured roots, or, with a maximum age
  // above 0, when its stalest root was indexed longer ago than that (or at an unknown time).
  // Otherwise it returns the index's figures, not rebuilt. The flag says whether it rebuilt.
  Result<std::pair<ReindexReport, bool>> EnsureFresh(const Context& ctx,
                                                     std::span<const std::string> paths,
                                                     Duration maxAge) const;

  Result<LibraryStatus> Status(const Context& ctx, std::span<const std::string> paths) const;

  // The entries whose search text holds every term of query (split at white space, lower-cased)
  // as a literal substring; folders first, then by name and relative path. At most limit (64
  // when below 1); the flag says whether more matched.
  Result<std::pair<std::vector<Entry>, bool>> Search(const Context& ctx,
                                                     std::span<const std::string> paths,
                                                     std::string_view query, int limit) const;

  // The children of one folder of a root; with an empty root id, the configured roots
  // themselves. At most limit (64 when below 1), with the truncated flag.
  Result<std::pair<std::vector<Entry>, bool>> Browse(const Context& ctx,
                                                     std::span<const std::string> paths,
                                                     std::string_view rootID,
                                                     std::string_view relativePath,
                                                     int limit) const;

  // A folder of a root and everything below it (the whole root for an empty relative path),
  // folders first, then by relative path. At most limit (1024 when below 1).
  Result<std::pair<std::vector<Entry>, bool>> Manifest(const Context& ctx,
                                                       std::span<const std::string> paths,
                                                       std::string_view rootID,
                                                       std::string_view relativePath,
                                                       int limit) const;

  // The entry of an indexed file and its path on disk, checked now: its root still configured
  // and valid, no link anywhere between the root and the file, and the file still a regular
  // file. Whoever serves the path must still open it without following links.
  Result<std::pair<Entry, std::string>> ResolveFile(const Context& ctx,
                                                    std::span<const std::string> paths,
                                                    std::string_view itemID) const;

 private:
  sqlite::Conn db_;
  Clock& clock_;
};

}  // namespace norvex::shares
