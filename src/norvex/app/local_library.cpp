// The user's own shared folders: the configured roots, their index's state, and the changes
// that save a new files.shared_roots and rebuild the index over it.

#include <string>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/modules_internal.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/shares/service.h"

namespace norvex::app {

Result<shares::LibraryStatus> LibraryImpl::SharedLibraryStatus(const Context& ctx) {
  const auto cfg = app_.Config();
  return shares::Service(*app_.store_, app_.clock_).Status(ctx, cfg->Files.SharedRoots);
}

Result<shares::ReindexReport> LibraryImpl::ReindexSharedLibrary(const Context& ctx) {
  const auto cfg = app_.Config();
  return shares::Service(*app_.store_, app_.clock_).Reindex(ctx, cfg->Files.SharedRoots);
}

Result<shares::ReindexReport> LibraryImpl::applyRoots(const Context& ctx,
                                                      const std::vector<shares::Root>& roots) {
  config::Config next = *app_.Config();
  next.Files.SharedRoots.clear();
  for (const auto& root : roots) next.Files.SharedRoots.push_back(root.Path);
  std::vector<std::string> paths = next.Files.SharedRoots;
  if (auto updated = app_.UpdateConfig(std::move(next)); !updated) return Fail(updated.error());
  return shares::Service(*app_.store_, app_.clock_).Reindex(ctx, paths);
}

Result<std::pair<shares::Root, shares::ReindexReport>> LibraryImpl::AddSharedRoot(
    const Context& ctx, std::string_view path) {
  std::lock_guard lock(rootsMu_);
  std::vector<std::string> paths = app_.Config()->Files.SharedRoots;
  paths.emplace_back(path);
  auto roots = shares::NormalizeRoots(paths);
  if (!roots) return Fail(roots.error());
  const std::vector<std::string> alone{std::string(path)};
  auto added = shares::NormalizeRoots(alone);
  if (!added) return Fail(added.error());
  shares::Root root;
  if (!added->empty()) {
    for (const auto& r : *roots) {
      if (r.Path == added->front().Path) root = r;
    }
  }
  auto report = applyRoots(ctx, *roots);
  if (!report) return Fail(report.error());
  return std::pair{root, *report};
}

Result<shares::ReindexReport> LibraryImpl::RemoveSharedRoot(const Context& ctx,
                                                            std::string_view rootIDOrPath) {
  std::lock_guard lock(rootsMu_);
  const std::string target(TrimSpace(rootIDOrPath));
  auto roots = shares::NormalizeRoots(app_.Config()->Files.SharedRoots);
  if (!roots) return Fail(roots.error());
  std::vector<shares::Root> kept;
  for (const auto& r : *roots) {
    if (r.RootID != target && r.Path != target) kept.push_back(r);
  }
  if (kept.size() == roots->size()) return Fail(Errorf("shared root %s not found", target));
  return applyRoots(ctx, kept);
}

}  // namespace norvex::app
