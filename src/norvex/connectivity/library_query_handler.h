#pragma once

#include <functional>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/records/contact.h"

namespace norvex::protocol {
struct SharedLibraryQuery;
struct SharedLibraryResult;
}  // namespace norvex::protocol

namespace norvex::connectivity {

// Answers a trusted contact's shared-library query; the application installs it.
using LibraryQueryHandler = std::function<Result<protocol::SharedLibraryResult>(
    const Context&, const records::Contact&, const protocol::SharedLibraryQuery&)>;

}  // namespace norvex::connectivity
