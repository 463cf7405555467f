// The answer to a trusted contact's shared-library query, from the index of the shared
// folders; the connectivity service calls it on the task of the inbound stream.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/modules_internal.h"
#include "norvex/app/shared_library.h"
#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/files/service.h"
#include "norvex/shares/service.h"

namespace norvex::app {
namespace {

constexpr int kListLimit = 64;
constexpr int kManifestLimit = 4096;

// The query's limit as the index takes it: the default below 1, and never more than the
// default either, so that a contact cannot have a whole tree listed, hashed and offered.
int queryLimit(int64_t limit, int fallback) {
  if (limit < 1) return fallback;
  return static_cast<int>(std::min<int64_t>(limit, fallback));
}

size_t jsonSize(const nlohmann::ordered_json& j) {
  auto text = CanonicalJSON(j);
  return text ? text->size() : 0;
}

std::string displayPath(const shares::Entry& e) {
  if (e.RelativePath.empty()) return e.RootLabel;
  return e.RootLabel + "/" + e.RelativePath;
}

}  // namespace

std::vector<shares::SharedLibraryItem> libraryItemsFromEntries(
    const std::vector<shares::Entry>& entries) {
  std::vector<shares::SharedLibraryItem> items;
  items.reserve(entries.size());
  for (const auto& e : entries) {
    items.push_back(shares::SharedLibraryItem{.ItemID = e.ItemID,
                                              .RootID = e.RootID,
                                              .RootLabel = e.RootLabel,
                                              .RelativePath = e.RelativePath,
                                              .DisplayPath = displayPath(e),
                                              .Name = e.Name,
                                              .ParentPath = e.ParentPath,
                                              .IsDir = e.IsDir,
                                              .Size = e.SizeBytes,
                                              .ContentType = e.ContentType,
                                              .ModifiedAtUnix = e.ModifiedAt.Unix()});
  }
  return items;
}

nlohmann::ordered_json ToJSON(const shares::SharedLibraryItem& item) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["item_id"] = item.ItemID;
  j["root_id"] = item.RootID;
  j["root_label"] = item.RootLabel;
  j["relative_path"] = item.RelativePath;
  j["display_path"] = item.DisplayPath;
  j["name"] = item.Name;
  SetOptional(j, "parent_path", item.ParentPath);
  j["is_dir"] = item.IsDir;
  SetOptional(j, "size", item.Size);
  SetOptional(j, "content_type", item.ContentType);
  SetOptional(j, "modified_at_unix", item.ModifiedAtUnix);
  return j;
}

nlohmann::ordered_json ToJSON(const SharedLibraryOfferedFile& offer) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["relative_path"] = offer.RelativePath;
  j["envelope"] = protocol::ToJSON(offer.Envelope);
  return j;
}

Result<protocol::SharedLibraryResult> LibraryImpl::handleSharedLibraryQuery(
    const Context& ctx, const records::Contact& contact,
    const protocol::SharedLibraryQuery& query) {
  if (!contact.Verified) {
    return Fail(NewError(
        "shared library access requires mutual local trust; the remote contact must also trust "
        "you locally"));
  }
  const auto cfg = app_.Config();
  const std::vector<std::string>& roots = cfg->Files.SharedRoots;
  const shares::Service index(*app_.store_, app_.clock_);
  if (auto fresh = index.EnsureFresh(ctx, roots, std::chrono::seconds(120)); !fresh) {
    return Fail(fresh.error());
  }

  protocol::SharedLibraryResult result;
  result.RequestID = query.RequestID;
  result.Kind = query.Kind;
  size_t used = 0;
  const size_t budget = std::min(app_.options_.libraryAnswerBytes, kLibraryAnswerBytes);
  // False, with the answer marked truncated, once the entry would pass the budget.
  auto fits = [&](const nlohmann::ordered_json& j) {
    const size_t size = jsonSize(j) + 1;
    if (used + size > budget) {
      result.Truncated = true;
      return false;
    }
    used += size;
    return true;
  };
  auto addItems = [&](const std::vector<shares::Entry>& entries) {
    for (const auto& item : libraryItemsFromEntries(entries)) {
      auto j = ToJSON(item);
      if (!fits(j)) return false;
      result.Items.push_back(std::move(j));
    }
    return true;
  };
  // An offer's size is known only once it is sealed; the largest one so far stands for the
  // next, so that no transfer is recorded for a file the answer then cannot carry.
  size_t offerEstimate = 2048;
  const files::Service transfers(*app_.store_, app_.storageKey_, app_.clock_);
  const identity::LocalIdentity local = app_.Identity();
  // The offer records an outbound transfer for the asker; it and its bytes travel inside the
  // answer and over the file stream, nowhere else.
  auto offer = [&](std::string_view path, std::string relativePath) -> Result<void> {
    auto offered = transfers.OfferFileInAnswer(ctx, local, contact, path);
    if (!offered) return Fail(offered.error());
    auto j = ToJSON(SharedLibraryOfferedFile{.RelativePath = std::move(relativePath),
                                             .Envelope = offered->second});
    const size_t size = jsonSize(j) + 1;
    offerEstimate = std::max(offerEstimate, size);
    used += size;
    result.Offers.push_back(std::move(j));
    return {};
  };

  const std::string kind(TrimSpace(query.Kind));
  if (kind == "browse" || kind == "search" || kind == "manifest") {
    Result<std::pair<std::vector<shares::Entry>, bool>> listed =
        kind == "search"
            ? index.Search(ctx, roots, query.Query, queryLimit(query.Limit, kListLimit))
        : kind == "browse" ? index.Browse(ctx, roots, query.RootID, query.RelativePath,
                                          queryLimit(query.Limit, kListLimit))
                           : index.Manifest(ctx, roots, query.RootID, query.RelativePath,
                                            queryLimit(query.Limit, kManifestLimit));
    if (!listed) return Fail(listed.error());
    result.Truncated = listed->second;
    addItems(listed->first);
    return result;
  }
  if (kind == "download_file") {
    auto resolved = index.ResolveFile(ctx, roots, query.ItemID);
    if (!resolved) return Fail(resolved.error());
    addItems({resolved->first});
    if (auto offered = offer(resolved->second, resolved->first.Name); !offered) {
      return Fail(offered.error());
    }
    return result;
  }
  if (kind == "download_folder") {
    auto manifest = index.Manifest(ctx, roots, query.RootID, query.RelativePath,
                                   queryLimit(query.Limit, kManifestLimit));
    if (!manifest) return Fail(manifest.error());
    result.Truncated = manifest->second;
    const std::string folder(TrimSpace(query.RelativePath));
    for (const auto& entry : manifest->first) {
      // Each entry with its offer, so that a cut answer still offers every file it lists.
      if (!entry.IsDir && used + offerEstimate > budget) {
        result.Truncated = true;
        break;
      }
      if (!addItems({entry})) break;
      if (entry.IsDir) continue;
      std::string relative = entry.RelativePath;
      if (!folder.empty() && relative.starts_with(folder + "/")) {
        relative = relative.substr(folder.size() + 1);
      }
      auto resolved = index.ResolveFile(ctx, roots, entry.ItemID);
      if (!resolved) return Fail(resolved.error());
      if (auto offered = offer(resolved->second, std::move(relative)); !offered) {
        return Fail(offered.error());
      }
    }
    return result;
  }
  return Fail(Errorf("unsupported shared library query kind %q", query.Kind));
}

}  // namespace norvex::app
