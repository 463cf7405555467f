#pragma once

// File transfers: the transfer list as the window shows it. The offers and transfer operations
// join this module as they are built.

#include <string_view>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/files/transfer.h"

namespace norvex::app {

// Threads: safe from any thread.
class Files {
 public:
  virtual ~Files() = default;

  // The newest limit transfers (of one conversation, or all when conversationID is empty),
  // oldest first.
  virtual Result<std::vector<files::Transfer>> ListTransfers(const Context& ctx,
                                                             std::string_view conversationID,
                                                             int limit) const = 0;
};

}  // namespace norvex::app
