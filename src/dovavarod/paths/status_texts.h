#pragma once

// The fixed English lines of the network summary, the remote-browse warm-up and the batch file
// operations; the same in every interface language. Pure functions, safe from any thread.

#include <optional>
#include <string>
#include <vector>

#include "dovavarod/bridge/backend.h"
#include "norvex/connectivity/state.h"
#include "norvex/discovery/dht/status.h"

namespace dovavarod::paths {

// The one-line network summary for peers local-network peers.
std::string networkSupportState(int peers, const norvex::dht::Status& status);
// The detail lines, two to eight; the callers join them with line feeds.
std::vector<std::string> networkSupportLines(int peers,
                                             const norvex::connectivity::State* connectivity,
                                             const norvex::dht::Status& status);

// A short remote-browse state, and the sentence on why browsing is not ready yet.
std::string remoteBrowseStatusLine(const bridge::Snapshot& snap);
std::string remoteBrowseWarmupHint(const bridge::Snapshot& snap);
// The status-bar text: empty without a snapshot or when remote browsing is ready.
std::string runtimeStatusLabelText(const bridge::Snapshot* current);

std::string transferQueueingStatusText(bool retry, int files);
std::string transferStartedSummaryText(bool retry, int started, int failed);
std::string sendFilesQueueingStatusText(int files, const std::string& contactLabel);
std::string sendFilesStartedSummaryText(int started, const std::string& contactLabel, int failed);
std::string sharedDownloadsNoopText(int local, int active);
std::string sharedDownloadsStartedSummaryText(int started, int resumed, int local, int active,
                                              int failed);

}  // namespace dovavarod::paths
