#pragma once

// The shared library: this node's shared folders (files.shared_roots and their index), as the
// user manages them and as trusted contacts browse, search and download them. The remote
// queries of the asking side join this module as they are built.

#include <string_view>
#include <utility>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/protocol/shared_library.h"
#include "norvex/records/contact.h"
#include "norvex/shares/entry.h"
#include "norvex/shares/root.h"

namespace norvex::app {

// Threads: safe from any thread; the connectivity service calls the handler on the task of the
// inbound stream.
class Library {
 public:
  virtual ~Library() = default;

  // The index's state over the configured roots.
  virtual Result<shares::LibraryStatus> SharedLibraryStatus(const Context& ctx) = 0;
  // Adds the folder to files.shared_roots (saved) and rebuilds the index. The configuration stays
  // saved when the rebuild fails; its error comes back with the added root.
  virtual Result<std::pair<shares::Root, shares::ReindexReport>> AddSharedRoot(
      const Context& ctx, std::string_view path) = 0;
  // Removes the root named by its id or its path; "shared root %s not found" when none matches.
  virtual Result<shares::ReindexReport> RemoveSharedRoot(const Context& ctx,
                                                         std::string_view rootIDOrPath) = 0;
  virtual Result<shares::ReindexReport> ReindexSharedLibrary(const Context& ctx) = 0;

  // Answers a trusted contact's browse, search, manifest or download query from the shared
  // folders' index; the connectivity service sends the result back.
  virtual Result<protocol::SharedLibraryResult> handleSharedLibraryQuery(
      const Context& ctx, const records::Contact& contact,
      const protocol::SharedLibraryQuery& query) = 0;
};

}  // namespace norvex::app
