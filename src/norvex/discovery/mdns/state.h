#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "norvex/base/time.h"

namespace norvex::mdns {

// What the local-network discovery service has done so far, for the diagnostics.
struct State {
  std::string ServiceName;
  std::string Instance;
  int AdvertisedPort = 0;
  std::vector<std::string> InterfaceNames;  // sorted in byte order
  Time StartedAt;
  bool BrowseStarted = false;
  int64_t EntriesSeen = 0;      // browse entries received, valid or not
  int64_t PeersSeen = 0;        // distinct fingerprints held
  int64_t SelfEntriesSeen = 0;  // valid entries that announced our own fingerprint
  std::string LastEntryHost;
  std::string LastBrowseError;
  std::string LastParseError;  // never cleared
  Time LastPeerSeenAt;
};

// The JSON the diagnostics write: every field under its snake_case key, the three error and host
// texts left out when empty, times in RFC 3339 (the zero time as 0001-01-01T00:00:00Z).
nlohmann::ordered_json ToJSON(const State& state);

}  // namespace norvex::mdns
