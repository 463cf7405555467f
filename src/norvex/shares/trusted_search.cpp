/*
 * Narrows trusted-search hits by kind, category and number of contacts, and groups them by the
 * folder they lie in. A filter is normalized first, then each item is tested for kind and
 * category, the category coming from the file extension or, failing that, from the content type.
 * Grouping derives a root label and parent path from each item, collects hits under the key made
 * of both, and sorts the groups into a fixed order. Preference is normalized here but plays no
 * part in selection or order. The functions share only constant tables.
 */
#include "norvex/shares/trusted_search.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include "norvex/base/path.h"
#include "norvex/base/text.h"
#include "norvex/shares/trusted_search_internal.h"

namespace norvex::shares {
namespace {

// The first value of each of these three lists is the default that accepted() falls back to, so
// reordering a list can change the default.
constexpr std::array<std::string_view, 3> kKinds = {"all", "files", "folders"};
constexpr std::array<std::string_view, 7> kCategories = {"all",   "code",   "docs",    "audio",
                                                         "video", "images", "archives"};
constexpr std::array<std::string_view, 4> kPreferences = {"balanced", "recent", "reliable",
                                                          "fastest"};

// Extensions are stored in lower case with their dot, because the lookup compares exactly against
// a lower-cased extension. No extension stands in two lists, so the order in which the lists are
// tried does not affect the result.
constexpr std::array<std::string_view, 15> kDocs = {".pdf", ".txt",  ".rtf",  ".md",   ".rst",
                                                    ".doc", ".docx", ".odt",  ".epub", ".csv",
                                                    ".tsv", ".xls",  ".xlsx", ".ppt",  ".pptx"};
constexpr std::array<std::string_view, 11> kImages = {
    ".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".svg", ".tif", ".tiff", ".ico", ".heic"};
constexpr std::array<std::string_view, 8> kAudio = {".mp3", ".flac", ".wav",  ".ogg",
                                                    ".m4a", ".aac",  ".opus", ".wma"};
constexpr std::array<std::string_view, 9> kVideo = {".mp4", ".mkv", ".avi", ".mov", ".webm",
                                                    ".wmv", ".m4v", ".mpg", ".mpeg"};
constexpr std::array<std::string_view, 9> kArchives = {".zip", ".tar", ".gz",  ".tgz", ".bz2",
                                                       ".xz",  ".7z",  ".rar", ".iso"};
constexpr std::array<std::string_view, 34> kCode = {
    ".go",    ".rs",  ".py",   ".js",   ".ts",  ".tsx",  ".jsx", ".java",  ".c",
    ".h",     ".cc",  ".cpp",  ".hpp",  ".cs",  ".php",  ".rb",  ".swift", ".kt",
    ".scala", ".lua", ".sh",   ".bash", ".zsh", ".fish", ".sql", ".html",  ".css",
    ".scss",  ".xml", ".json", ".yaml", ".yml", ".toml", ".ini"};

// Compares exactly, without trimming or folding case: "Audio" gives "all". The view returned may
// point into value, so it must not outlive the caller's text.
template <size_t N>
std::string_view accepted(std::string_view value, const std::array<std::string_view, N>& values) {
  return std::find(values.begin(), values.end(), value) != values.end() ? value : values[0];
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

TrustedSearchFilter NormalizeTrustedSearchFilter(const TrustedSearchFilter& filter) {
  return NormalizeTrustedSearchFilter(filter.Kind, filter.Category, filter.MinSources,
                                      filter.Preference);
}

TrustedSearchFilter NormalizeTrustedSearchFilter(std::string_view kind, std::string_view category,
                                                 int minSources, std::string_view preference) {
  TrustedSearchFilter out;
  out.Kind = accepted(kind, kKinds);
  out.Category = accepted(category, kCategories);
  // Zero and negative counts become 1; there is no upper limit.
  out.MinSources = minSources < 1 ? 1 : minSources;
  out.Preference = accepted(preference, kPreferences);
  return out;
}

// The span lets lists of different lengths share this one lookup; ext must already be lower-cased.
bool extIn(std::string_view ext, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

// A known extension settles the category, so "song.mp3" is audio whatever its content type says.
// The content type is read only when the extension is missing or in none of the lists.
std::string classifyTrustedSearchCategory(const SharedLibraryItem& item) {
  const std::string ext = ToLower(TrimSpace(FilepathExt(TrimSpace(item.Name))));
  if (!ext.empty()) {
    if (extIn(ext, kDocs)) return "docs";
    if (extIn(ext, kImages)) return "images";
    if (extIn(ext, kAudio)) return "audio";
    if (extIn(ext, kVideo)) return "video";
    if (extIn(ext, kArchives)) return "archives";
    if (extIn(ext, kCode)) return "code";
  }
  const std::string type = ToLower(TrimSpace(item.ContentType));
  const std::string_view t = type;
  // The order of these tests matters, as one type can satisfy several: "image/svg+xml" is images
  // because the prefix is tested before "xml", and "text/xml" is code because "xml" is tested
  // before "text/".
  if (t.starts_with("image/")) return "images";
  if (t.starts_with("audio/")) return "audio";
  if (t.starts_with("video/")) return "video";
  if (contains(t, "zip") || contains(t, "tar") || contains(t, "compressed") ||
      contains(t, "archive")) {
    return "archives";
  }
  if (contains(t, "json") || contains(t, "xml") || contains(t, "javascript") ||
      contains(t, "x-shellscript")) {
    return "code";
  }
  if (t.starts_with("text/") || contains(t, "pdf") || contains(t, "word") ||
      contains(t, "spreadsheet") || contains(t, "presentation")) {
    return "docs";
  }
  // Here "all" means that no category was found; such a file passes only when the filter's
  // category is "all".
  return "all";
}

// An unknown category counts as "all" and so accepts everything. Folders are refused before
// classification, so a folder named "old.zip" is not taken for an archive.
bool MatchTrustedSearchCategory(std::string_view category, const SharedLibraryItem& item) {
  const std::string_view normalized = accepted(category, kCategories);
  if (normalized == "all") return true;
  if (item.IsDir) return false;
  return classifyTrustedSearchCategory(item) == normalized;
}

namespace {

// The item test on a filter that is already normalized.
bool matchNormalized(const TrustedSearchFilter& filter, const SharedLibraryItem& item) {
  // Kind "all" passes both tests. Kind "folders" with a category other than "all" lets nothing
  // through, since files stop here and folders stop at the category.
  if (filter.Kind == "files" && item.IsDir) return false;
  if (filter.Kind == "folders" && !item.IsDir) return false;
  return MatchTrustedSearchCategory(filter.Category, item);
}

}  // namespace

// Normalizes on each call; the loops below normalize once and call matchNormalized directly.
bool MatchTrustedSearchItem(const TrustedSearchFilter& filter, const SharedLibraryItem& item) {
  return matchNormalized(NormalizeTrustedSearchFilter(filter), item);
}

TrustedSearchResult ApplyTrustedSearchFilter(const TrustedSearchResult& result,
                                             const TrustedSearchFilter& filter) {
  const TrustedSearchFilter f = NormalizeTrustedSearchFilter(filter);
  TrustedSearchResult out;
  out.Truncated = result.Truncated;
  out.PeersAnswered = result.PeersAnswered;
  out.PeerErrors = result.PeerErrors;
  for (const TrustedSearchHit& hit : result.Hits) {
    // MinSources is at least 1 after normalizing, so a hit with a PeerCount of 0 is dropped even
    // under the default filter.
    if (!matchNormalized(f, hit.Item) || hit.PeerCount < f.MinSources) continue;
    if (hit.Item.IsDir) {
      ++out.FolderHits;
    } else {
      ++out.FileHits;
    }
    // Counted after the filter, like the file and folder counts, so all three describe out.Hits
    // and not the input.
    if (hit.PeerCount > 1) ++out.MultiSourceHits;
    out.Hits.push_back(hit);
  }
  return out;
}

std::vector<SharedLibraryItem> FilterTrustedSearchItemsWithFilter(
    std::span<const SharedLibraryItem> items, const TrustedSearchFilter& filter) {
  const TrustedSearchFilter f = NormalizeTrustedSearchFilter(filter);
  // With both at "all" every item would pass, so the list is copied whole. MinSources is not
  // applied here, because a single contact's item carries no count of contacts.
  if (f.Kind == "all" && f.Category == "all") return {items.begin(), items.end()};
  std::vector<SharedLibraryItem> out;
  for (const SharedLibraryItem& item : items) {
    if (matchNormalized(f, item)) out.push_back(item);
  }
  return out;
}

// Label "Music" with relative path "a/b/c.mp3" and no parent path gives parent "a/b" and title
// "Music / a/b". The relative path is consulted only when the parent path is blank.
trustedSearchGroupPartsResult trustedSearchGroupParts(const SharedLibraryItem& item) {
  trustedSearchGroupPartsResult parts;
  parts.RootLabel = std::string(TrimSpace(item.RootLabel));
  if (parts.RootLabel.empty()) parts.RootLabel = "Shared";
  parts.ParentPath = std::string(TrimSpace(item.ParentPath));
  if (parts.ParentPath.empty()) {
    const std::string_view rel = TrimSpace(item.RelativePath);
    if (!rel.empty() && rel != ".") {
      const std::string dir = FilepathDir(rel);
      if (dir != ".") parts.ParentPath = std::string(TrimSpace(dir));
    }
  }
  // Both an empty parent and "." mean the top level; clearing them puts such items in one group,
  // titled with the label alone.
  if (parts.ParentPath.empty() || parts.ParentPath == ".") {
    parts.ParentPath.clear();
    parts.Title = parts.RootLabel;
  } else {
    parts.Title = parts.RootLabel + " / " + parts.ParentPath;
  }
  return parts;
}

// Must build the key just as BuildTrustedSearchGroups does, or MatchTrustedSearchGroup would not
// find a group's items. A top-level item of "Music" gets "Music|".
std::string TrustedSearchGroupKey(const SharedLibraryItem& item) {
  const trustedSearchGroupPartsResult parts = trustedSearchGroupParts(item);
  return parts.RootLabel + "|" + parts.ParentPath;
}

bool MatchTrustedSearchGroup(std::string_view key, const SharedLibraryItem& item) {
  return TrustedSearchGroupKey(item) == TrimSpace(key);
}

std::vector<TrustedSearchGroup> BuildTrustedSearchGroups(const TrustedSearchResult& result) {
  return BuildTrustedSearchGroups(std::span<const TrustedSearchHit>(result.Hits));
}

std::vector<TrustedSearchGroup> BuildTrustedSearchGroups(std::span<const TrustedSearchHit> hits) {
  struct groupBucket {
    TrustedSearchGroup Group;
    std::string LowerTitle;
  };
  std::vector<groupBucket> buckets;
  // Maps a key to a position in buckets, which stays valid when the vector grows, as a pointer
  // would not. The positions lose their meaning once buckets is sorted.
  std::unordered_map<std::string, size_t> byKey;
  for (const TrustedSearchHit& hit : hits) {
    trustedSearchGroupPartsResult parts = trustedSearchGroupParts(hit.Item);
    std::string key = parts.RootLabel + "|" + parts.ParentPath;
    // buckets.size() is the position the new bucket takes when it is pushed below. The map copies
    // key, which leaves it free to be moved into the group.
    auto [at, added] = byKey.try_emplace(key, buckets.size());
    if (added) {
      groupBucket bucket;
      // Taken before Title is moved away, and kept so that the sort need not lower-case titles at
      // each comparison.
      bucket.LowerTitle = ToLower(parts.Title);
      bucket.Group.Key = std::move(key);
      bucket.Group.Title = std::move(parts.Title);
      bucket.Group.RootLabel = std::move(parts.RootLabel);
      bucket.Group.ParentPath = std::move(parts.ParentPath);
      buckets.push_back(std::move(bucket));
    }
    TrustedSearchGroup& g = buckets[at->second].Group;
    ++g.HitCount;
    if (hit.Item.IsDir) {
      ++g.FolderHits;
    } else {
      ++g.FileHits;
    }
    // The largest count, not a sum: three hits with 2 contacts each give 2.
    g.MaxPeerCount = std::max(g.MaxPeerCount, hit.PeerCount);
  }
  // The key breaks the last tie: the window redraws when the order changes, so equal groups
  // must always come out in the same order.
  std::sort(buckets.begin(), buckets.end(), [](const groupBucket& a, const groupBucket& b) {
    // A group with 3 contacts and 1 hit comes before one with 2 contacts and 9 hits. Keys are
    // unique among buckets, so no two groups compare equal.
    if (a.Group.MaxPeerCount != b.Group.MaxPeerCount) {
      return a.Group.MaxPeerCount > b.Group.MaxPeerCount;
    }
    if (a.Group.HitCount != b.Group.HitCount) return a.Group.HitCount > b.Group.HitCount;
    if (a.LowerTitle != b.LowerTitle) return a.LowerTitle < b.LowerTitle;
    return a.Group.Key < b.Group.Key;
  });
  std::vector<TrustedSearchGroup> groups;
  groups.reserve(buckets.size());
  for (groupBucket& b : buckets) groups.push_back(std::move(b.Group));
  return groups;
}

}  // namespace norvex::shares
