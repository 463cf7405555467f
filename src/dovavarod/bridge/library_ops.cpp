// The profile and this device's shared folders: forwards to the application, texts trimmed.
#include "dovavarod/bridge/backend.h"
#include "dovavarod/bridge/bridge_internal.h"
#include "norvex/base/text.h"

namespace dovavarod::bridge {

using norvex::Context;
using norvex::Fail;
using norvex::Result;
using norvex::TrimSpace;
namespace shares = norvex::shares;

// The age goes through unchecked and unchanged, so any limit on it is the application's to
// enforce.
Result<void> Backend::UpdateLocalProfile(const Context& ctx, std::string_view displayName,
                                         std::string_view description, int64_t age) {
  if (!core_) return Fail(ErrNoCore);
  return core_->UpdateLocalProfile(ctx, TrimSpace(displayName), TrimSpace(description), age);
}

// Like the other operations here, fails with ErrNoCore when the backend holds no core, before
// core_ is dereferenced.
Result<shares::LibraryStatus> Backend::SharedLibraryStatus(const Context& ctx) {
  if (!core_) return Fail(ErrNoCore);
  return core_->LibraryModule().SharedLibraryStatus(ctx);
}

// On success the pair gives both the root and the report of the reindex, so the caller needs no
// second call to learn the result.
Result<std::pair<shares::Root, shares::ReindexReport>> Backend::AddSharedRoot(
    const Context& ctx, std::string_view path) {
  if (!core_) return Fail(ErrNoCore);
  return core_->LibraryModule().AddSharedRoot(ctx, TrimSpace(path));
}

// The text may be an id or a path; it is not told apart here but passed on as one string.
Result<shares::ReindexReport> Backend::RemoveSharedRoot(const Context& ctx,
                                                        std::string_view rootIDOrPath) {
  if (!core_) return Fail(ErrNoCore);
  return core_->LibraryModule().RemoveSharedRoot(ctx, TrimSpace(rootIDOrPath));
}

// Returns the module's report directly and keeps no copy in the backend.
Result<shares::ReindexReport> Backend::ReindexSharedLibrary(const Context& ctx) {
  if (!core_) return Fail(ErrNoCore);
  return core_->LibraryModule().ReindexSharedLibrary(ctx);
}

}  // namespace dovavarod::bridge
