#pragma once

// The parts of the shared library that decide without the network or the store: the source
// statistics and their score, the tracked downloads, the merge and order of a trusted search,
// and the paths a download may write to. The application's Library module runs them.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/app/shared_library.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "norvex/files/transfer.h"
#include "norvex/records/contact.h"
#include "norvex/shares/trusted_search.h"

namespace norvex::app {

// The settings under which the two records are kept.
inline constexpr std::string_view kSharedSourceQualityKey = "shares.source_quality.v1";
inline constexpr std::string_view kSharedSourceTransfersKey = "shares.source_transfers.v1";
inline constexpr size_t kSharedSourceQualityCap = 256;
inline constexpr size_t kSharedSourceTransfersCap = 1024;
inline constexpr Duration kSharedSourceTransferMaxAge = std::chrono::hours(24 * 14);

// What downloads from one contact did.
struct sharedSourceQuality {
  int64_t Successes = 0;
  int64_t Failures = 0;
  Time LastSuccessAt{};
  Time LastFailureAt{};
  int64_t CompletedBytes = 0;
  int64_t CompletedDurationNanos = 0;
};
using sharedSourceQualityMap = std::map<std::string, sharedSourceQuality>;

struct sharedSourceQualityEntry {
  std::string Fingerprint;
  sharedSourceQuality Quality;
};

// A stored value that is empty, JSON null or not a map of records reads as an empty map.
sharedSourceQualityMap decodeSharedSourceQuality(std::string_view text);
std::string encodeSharedSourceQuality(const sharedSourceQualityMap& map);

// Bytes per second over the completed downloads; 0 below 256 KiB or without a duration.
int64_t sharedSourceAverageRate(const sharedSourceQuality& q);
void applySharedSourceQualityOutcome(sharedSourceQualityMap& map, std::string_view fingerprint,
                                     bool success, Time at, int64_t bytes, int64_t durationNanos);
// Keeps the best 256.
void pruneSharedSourceQuality(sharedSourceQualityMap& map);
int64_t sharedSourceQualityScore(bool favoured, Time now, std::string_view preference,
                                 const sharedSourceQuality& q);
int64_t recentSourceQualityScore(Time now, const sharedSourceQuality& q);
// Best first: the balanced score, then the later last activity, then the fingerprint.
void sortSharedSourceEntries(std::vector<sharedSourceQualityEntry>& entries, Time now);

// One download started from a search, by transfer id.
struct sharedSourceTransferObservation {
  std::string Fingerprint{};
  std::string ItemID{};
  std::string RootID{};
  std::string RelativePath{};
  std::string ItemName{};
  bool IsDir = false;
  Time QueuedAt{};
  std::string LastRecordedStatus{};
};
using sharedSourceTransferMap = std::map<std::string, sharedSourceTransferObservation>;

sharedSourceTransferMap decodeSharedSourceTransfers(std::string_view text);
std::string encodeSharedSourceTransfers(const sharedSourceTransferMap& map);
// Drops what was queued more than 14 days before now, then all but the newest 1024.
void pruneSharedSourceTransfers(sharedSourceTransferMap& map, Time now);

// The outcome to credit that a reconciliation found in the transfer store.
struct sharedSourceOutcome {
  std::string TransferID;
  std::string Fingerprint;
  Time At{};
  int64_t Bytes = 0;
  int64_t DurationNanos = 0;
};

// One contact's answer to a trusted search.
struct sharedLibraryPeerResult {
  records::Contact Contact{};
  std::vector<shares::SharedLibraryItem> Items{};
  bool Truncated = false;
  std::optional<Error> Err{};
};

std::string contactDisplayLabel(const records::Contact& contact);
bool containsString(const std::vector<std::string>& list, std::string_view text);
std::string sharedLibrarySearchMergeKey(const shares::SharedLibraryItem& item);
int64_t sharedLibrarySearchScore(const std::vector<std::string>& terms,
                                 const shares::SharedLibraryItem& item);
// Every source once, best first under the preference, the favoured one ahead of its equals.
std::vector<shares::TrustedSearchSource> prioritizeTrustedSearchSources(
    std::string_view favoured, const std::vector<shares::TrustedSearchSource>& sources,
    const sharedSourceQualityMap& stats, std::string_view preference, Time now);
// The reports in the order they came, merged into hits, scored, ordered and cut to the limit.
shares::TrustedSearchResult aggregateTrustedSharedLibrarySearch(
    std::string_view query, int limit, const std::vector<sharedLibraryPeerResult>& reports,
    const sharedSourceQualityMap& stats, std::string_view preference, Time now);

// The download of one source; the hit download tries them through it.
using sharedSourceDownload =
    std::function<Result<std::vector<files::Transfer>>(const shares::TrustedSearchSource&)>;
Result<std::pair<std::vector<files::Transfer>, shares::TrustedSearchSource>>
downloadTrustedSharedHit(const sharedSourceQualityMap& stats, std::string_view preference,
                         const sharedSourceDownload& download, const shares::TrustedSearchHit& hit,
                         Time now);

// 16 lower-case hex digits of fresh randomness: a query's request id.
std::string randomQueryID();
// The folder a download of several files goes to when it names none.
std::string sharedDownloadFolder(std::string_view dataDir, Time localNow);
Result<std::string> cleanSharedOfferRelativePath(std::string_view path);
Result<std::string> joinSharedOfferTargetPath(std::string_view destination,
                                              std::string_view relativePath);
Result<std::string> sharedOfferTargetPath(std::string_view destination,
                                          std::string_view relativePath, size_t count);

// The wire forms read back.
Result<void> FromJSON(const nlohmann::ordered_json& j, shares::SharedLibraryItem& item);
Result<void> FromJSON(const nlohmann::ordered_json& j, SharedLibraryOfferedFile& offer);

}  // namespace norvex::app
