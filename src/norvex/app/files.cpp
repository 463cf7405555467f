// The transfer reads the window makes, over the profile's store.

#include "norvex/app/files.h"

#include "norvex/app/app.h"
#include "norvex/app/modules_internal.h"
#include "norvex/files/service.h"

namespace norvex::app {

Result<std::vector<files::Transfer>> FilesImpl::ListTransfers(const Context& ctx,
                                                              std::string_view conversationID,
                                                              int limit) const {
  return files::Service(*app_.store_, app_.storageKey_, app_.clock_)
      .ListTransfers(ctx, conversationID, limit);
}

}  // namespace norvex::app
