#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"

namespace norvex::connectivity {

// The cache file in the data directory.
inline constexpr std::string_view kPeerHintsCacheFile = "peer_hints_cache.json";
// How long remembered hints are kept, and how many peers.
inline constexpr Duration kPeerHintsRetention = std::chrono::hours(24 * 7);
inline constexpr size_t kPeerHintsMaxEntries = 128;
// Hints remembered again unchanged rewrite the file only this long after its last write.
inline constexpr Duration kPeerHintsRewriteInterval = std::chrono::minutes(10);

// The hints last used or learned for one peer.
struct persistedPeerHintEntry {
  std::string Fingerprint;                // normalised
  std::vector<std::string> AddressHints;  // sanitised, never empty
  Time UpdatedAt;
};

// The file's root object.
struct persistedPeerHintsFile {
  std::vector<persistedPeerHintEntry> Peers;
};

nlohmann::ordered_json ToJSON(const persistedPeerHintEntry& e);
Result<void> FromJSON(const nlohmann::ordered_json& j, persistedPeerHintEntry& e);
nlohmann::ordered_json ToJSON(const persistedPeerHintsFile& f);
Result<void> FromJSON(const nlohmann::ordered_json& j, persistedPeerHintsFile& f);

// Newest first, equal times by fingerprint in ascending byte order.
bool peerHintEntryBefore(const persistedPeerHintEntry& a, const persistedPeerHintEntry& b);

// Replaces the file at path (nothing for a blank path) with the entries, indented two spaces a
// level and ending in a newline, through a temporary file renamed over it, so the previous file
// stays whole when the write fails. The file keeps its mode (0600 when new); a missing directory
// is created private (0700).
Result<void> writePersistedPeerHintsFile(const std::string& path,
                                         const std::vector<persistedPeerHintEntry>& entries);

}  // namespace norvex::connectivity
