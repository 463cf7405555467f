#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/time.h"
#include "norvex/records/contact.h"

namespace norvex::shares {

// One shared entry as a contact sees it: no root path, no index time. Its JSON form belongs to
// the application layer, which sends and reads it.
struct SharedLibraryItem {
  std::string ItemID{};
  std::string RootID{};
  std::string RootLabel{};
  std::string RelativePath{};
  std::string DisplayPath{};
  std::string Name{};
  std::string ParentPath{};
  bool IsDir = false;
  int64_t Size = 0;
  std::string ContentType{};
  int64_t ModifiedAtUnix = 0;
};

// One contact that offers a hit, with what the application knows of downloads from it.
struct TrustedSearchSource {
  std::string Fingerprint{};
  std::string PeerLabel{};
  SharedLibraryItem Item{};  // as this contact sent it
  bool Preferred = false;
  int64_t QualityScore = 0;
  int64_t SuccessfulDownloads = 0;
  int64_t FailedDownloads = 0;
  int64_t AverageRateBps = 0;
  Time LastSuccessAt{};
  Time LastFailureAt{};
};

// One item that one or more contacts offer, merged by the application.
struct TrustedSearchHit {
  SharedLibraryItem Item{};
  records::Contact PrimaryContact{};
  int PeerCount = 0;
  std::vector<std::string> PeerFingerprints{};
  std::vector<std::string> PeerLabels{};
  std::vector<TrustedSearchSource> Sources{};
  int64_t Score = 0;
};

// A search across trusted contacts. The counts of peers are carried through filtering as they
// are; the hit counts are over Hits.
struct TrustedSearchResult {
  std::vector<TrustedSearchHit> Hits;
  bool Truncated = false;
  int PeersAnswered = 0;
  int PeerErrors = 0;
  int FileHits = 0;
  int FolderHits = 0;
  int MultiSourceHits = 0;
};

// How the shared-library window narrows results. Only exact values count; anything else
// normalizes to the default (kind "all", category "all", 1 source, preference "balanced").
struct TrustedSearchFilter {
  std::string Kind;        // "all", "files", "folders"
  std::string Category;    // "all", "code", "docs", "audio", "video", "images", "archives"
  int MinSources = 0;      // 1 and above
  std::string Preference;  // "balanced", "recent", "reliable", "fastest"

  friend bool operator==(const TrustedSearchFilter&, const TrustedSearchFilter&) = default;
};

// The hits of one folder of one root.
struct TrustedSearchGroup {
  std::string Key;  // root label, "|", parent path
  std::string Title;
  std::string RootLabel;
  std::string ParentPath;
  int HitCount = 0;
  int FileHits = 0;
  int FolderHits = 0;
  int MaxPeerCount = 0;

  friend bool operator==(const TrustedSearchGroup&, const TrustedSearchGroup&) = default;
};

// None of these fails or changes its inputs; each takes one pass over what it is given.

TrustedSearchFilter NormalizeTrustedSearchFilter(const TrustedSearchFilter& filter);
TrustedSearchFilter NormalizeTrustedSearchFilter(std::string_view kind, std::string_view category,
                                                 int minSources, std::string_view preference);

// Whether the item falls in the category; "all" takes folders too, every other category only
// files.
bool MatchTrustedSearchCategory(std::string_view category, const SharedLibraryItem& item);

// Whether the item passes the filter's kind and category.
bool MatchTrustedSearchItem(const TrustedSearchFilter& filter, const SharedLibraryItem& item);

// The hits that pass the filter and have at least MinSources contacts, with the hit counts
// made anew.
TrustedSearchResult ApplyTrustedSearchFilter(const TrustedSearchResult& result,
                                             const TrustedSearchFilter& filter);

// One contact's items that pass the filter's kind and category.
std::vector<SharedLibraryItem> FilterTrustedSearchItemsWithFilter(
    std::span<const SharedLibraryItem> items, const TrustedSearchFilter& filter);

std::string TrustedSearchGroupKey(const SharedLibraryItem& item);

// Whether the item's group key equals key, trimmed.
bool MatchTrustedSearchGroup(std::string_view key, const SharedLibraryItem& item);

// The folders the hits lie in, most contacts first, then most hits, then by lower-cased title,
// then by key, so that equal content always comes out in one order.
std::vector<TrustedSearchGroup> BuildTrustedSearchGroups(const TrustedSearchResult& result);
std::vector<TrustedSearchGroup> BuildTrustedSearchGroups(std::span<const TrustedSearchHit> hits);

}  // namespace norvex::shares
