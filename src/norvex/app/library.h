#pragma once

// The shared library: this node's shared folders as trusted contacts browse, search and
// download them. The local library operations and the remote queries join this module as they
// are built.

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/protocol/shared_library.h"
#include "norvex/records/contact.h"

namespace norvex::app {

// Threads: safe from any thread; the connectivity service calls the handler on the task of the
// inbound stream.
class Library {
 public:
  virtual ~Library() = default;

  // Answers a trusted contact's browse, search, manifest or download query from the shared
  // folders' index; the connectivity service sends the result back.
  virtual Result<protocol::SharedLibraryResult> handleSharedLibraryQuery(
      const Context& ctx, const records::Contact& contact,
      const protocol::SharedLibraryQuery& query) = 0;
};

}  // namespace norvex::app
