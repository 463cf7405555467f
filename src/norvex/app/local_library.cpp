// The user's own shared folders: the configured roots, their index's state, local search and
// browse, and the changes that save a new files.shared_roots and rebuild the index over it.

#include <chrono>
#include <string>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/modules_internal.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/shares/service.h"

namespace norvex::app {
namespace {

// How old the index may be before a browse or search rebuilds it.
constexpr auto kIndexMaxAge = std::chrono::seconds(120);

}  // namespace

// Asks for the state of the index as it stands; unlike search and browse, it does not call
// EnsureFresh first.
Result<shares::LibraryStatus> LibraryImpl::SharedLibraryStatus(const Context& ctx) {
  const auto cfg = app_.Config();
  return shares::Service(*app_.store_, app_.clock_).Status(ctx, cfg->Files.SharedRoots);
}

// Rebuilds whatever the index's age, over the roots configured at the moment of the call.
Result<shares::ReindexReport> LibraryImpl::ReindexSharedLibrary(const Context& ctx) {
  const auto cfg = app_.Config();
  return shares::Service(*app_.store_, app_.clock_).Reindex(ctx, cfg->Files.SharedRoots);
}

// An index 60 seconds old is searched as it is, while one three minutes old is rebuilt first. If
// that refresh fails the search fails too and does not answer from the old index.
Result<std::pair<std::vector<shares::Entry>, bool>> LibraryImpl::SearchLocalSharedLibrary(
    const Context& ctx, std::string_view query, int limit) {
  // One snapshot serves both the refresh and the search, so a configuration change in between
  // cannot make them use different roots.
  const auto cfg = app_.Config();
  const shares::Service index(*app_.store_, app_.clock_);
  if (auto fresh = index.EnsureFresh(ctx, cfg->Files.SharedRoots, kIndexMaxAge); !fresh) {
    return Fail(fresh.error());
  }
  return index.Search(ctx, cfg->Files.SharedRoots, query, limit);
}

// Follows the same freshness rule as the search.
Result<std::pair<std::vector<shares::Entry>, bool>> LibraryImpl::BrowseLocalSharedLibrary(
    const Context& ctx, std::string_view rootID, std::string_view folderPath, int limit) {
  const auto cfg = app_.Config();
  const shares::Service index(*app_.store_, app_.clock_);
  if (auto fresh = index.EnsureFresh(ctx, cfg->Files.SharedRoots, kIndexMaxAge); !fresh) {
    return Fail(fresh.error());
  }
  return index.Browse(ctx, cfg->Files.SharedRoots, rootID, folderPath, limit);
}

// Runs change on the configured paths and saves the roots it returns; an error from it leaves the
// configuration as it was. change runs with configMu_ held, so it must not start a configuration
// change itself.
Result<std::vector<std::string>> LibraryImpl::changeRoots(const RootsChange& change) {
  // One hold from the read of the roots to the publication of the new list: no other
  // configuration change lands in between and is lost.
  std::lock_guard lock(app_.configMu_);
  config::Config next = *app_.Config();
  auto roots = change(next.Files.SharedRoots);
  if (!roots) return Fail(roots.error());
  next.Files.SharedRoots.clear();
  // Only paths are saved. Ids are derived again by NormalizeRoots when needed.
  for (const auto& root : *roots) next.Files.SharedRoots.push_back(root.Path);
  // Copied before next is moved away, since the callers rebuild the index from this list.
  std::vector<std::string> paths = next.Files.SharedRoots;
  if (auto updated = app_.updateConfigLocked(std::move(next)); !updated) {
    return Fail(updated.error());
  }
  return paths;
}

// The rebuild starts after changeRoots has released the lock. If it fails, the error is returned
// but the new root stays configured.
Result<std::pair<shares::Root, shares::ReindexReport>> LibraryImpl::AddSharedRoot(
    const Context& ctx, std::string_view path) {
  shares::Root root;
  auto paths = changeRoots(
      [&](const std::vector<std::string>& configured) -> Result<std::vector<shares::Root>> {
        std::vector<std::string> paths = configured;
        paths.emplace_back(path);
        auto roots = shares::NormalizeRoots(paths);
        if (!roots) return Fail(roots.error());
        // Normalising the path alone gives the form it takes in the full list, which is then used
        // to find its entry there. A path that normalises to nothing leaves root empty.
        const std::vector<std::string> alone{std::string(path)};
        auto added = shares::NormalizeRoots(alone);
        if (!added) return Fail(added.error());
        if (!added->empty()) {
          for (const auto& r : *roots) {
            if (r.Path == added->front().Path) root = r;
          }
        }
        return roots;
      });
  if (!paths) return Fail(paths.error());
  auto report = shares::Service(*app_.store_, app_.clock_).Reindex(ctx, *paths);
  if (!report) return Fail(report.error());
  return std::pair{root, *report};
}

// Accepts either the id or the normalised path, compared exactly after trimming.
Result<shares::ReindexReport> LibraryImpl::RemoveSharedRoot(const Context& ctx,
                                                            std::string_view rootIDOrPath) {
  const std::string target(TrimSpace(rootIDOrPath));
  auto paths = changeRoots(
      [&](const std::vector<std::string>& configured) -> Result<std::vector<shares::Root>> {
        auto roots = shares::NormalizeRoots(configured);
        if (!roots) return Fail(roots.error());
        std::vector<shares::Root> kept;
        for (const auto& r : *roots) {
          if (r.RootID != target && r.Path != target) kept.push_back(r);
        }
        // With three roots, a match keeps two; if all three are kept, nothing matched. The error
        // stops changeRoots before it saves, so no rebuild follows.
        if (kept.size() == roots->size()) return Fail(Errorf("shared root %s not found", target));
        return kept;
      });
  if (!paths) return Fail(paths.error());
  return shares::Service(*app_.store_, app_.clock_).Reindex(ctx, *paths);
}

}  // namespace norvex::app
