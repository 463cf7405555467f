/*
 * Chooses and assembles the status lines for internet discovery, remote browsing and batches of
 * transfers. The network functions read a discovery status, the remote-browse functions a bridge
 * snapshot, and the batch functions plain counts. Where a short line and a longer text describe
 * the same state, they test the same conditions in the same order, so that they agree. Lines made
 * of several parts are put together with kDot between them.
 */
#include "dovavarod/paths/status_texts.h"

#include <cstdint>

#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::paths {
namespace {

constexpr std::string_view kDot = "  \u00b7  ";

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    // The separator goes in front of a part once there is text before it, so a single part stands
    // without one.
    if (!out.empty()) out += kDot;
    out += p;
  }
  return out;
}

// Takes int64_t so that int counts are widened on the way in and the formatter gets one integer
// type.
std::string count(std::string_view format, int64_t n) { return norvex::Sprintf(format, n); }

}  // namespace

std::string networkSupportState(int peers, const norvex::dht::Status& status) {
  if (!status.Enabled) return "Internet discovery is off.";
  // Peers on the local network are enough to get past this check: with no bootstrap peer and peers
  // == 2 the summary goes on to the counts below.
  if (status.BootstrapPeers.empty() && peers == 0) {
    return "Internet discovery needs a bootstrap peer.";
  }
  const int64_t n = peers;
  // Runtime is optional and must be tested before it is read. Without it both runtime checks are
  // passed over and the last line applies. Missing routes are reported before missing publication,
  // so a status with neither says "waiting for discovery routes".
  if (status.Runtime && status.Runtime->RoutingPeers == 0) {
    return count("%d discovered peers  \u00b7  waiting for discovery routes", n);
  }
  if (status.Runtime && status.Runtime->LastPublishedAt.IsZero()) {
    return count("%d discovered peers  \u00b7  publishing identity", n);
  }
  return count("%d discovered peers  \u00b7  ready for remote browse", n);
}

std::vector<std::string> networkSupportLines(int peers,
                                             const norvex::connectivity::State* connectivity,
                                             const norvex::dht::Status& status) {
  std::vector<std::string> lines;
  // These conditions match the first two in networkSupportState, so the first detail line fits the
  // summary. One of the three branches runs, giving one line.
  if (!status.Enabled) {
    lines.emplace_back(
        "DHT discovery is disabled. Local network discovery can still work, but internet peer "
        "discovery is off.");
  } else if (status.BootstrapPeers.empty() && peers == 0) {
    lines.emplace_back(
        "No bootstrap peers are configured yet. Import one from an invite or add one in "
        "Network... for internet discovery.");
  } else {
    lines.push_back(
        count("bootstrap peers: %d", static_cast<int64_t>(status.BootstrapPeers.size())));
  }
  // Adds three lines, or four while the publishing time is zero. With the opening line, two lines
  // of delivery counts and the closing advice, that makes the maximum of eight.
  if (const auto& rt = status.Runtime) {
    const std::string_view reach = norvex::TrimSpace(rt->Reachability);
    lines.push_back("reachability: " + std::string(reach.empty() ? "unknown" : reach));
    lines.push_back(count("connected peers: %d", static_cast<int64_t>(rt->ConnectedPeers.size())));
    lines.push_back(count("routing peers: %d", rt->RoutingPeers));
    if (rt->LastPublishedAt.IsZero()) {
      lines.emplace_back("This device has not finished publishing its discovery record yet.");
    }
  }
  // A null pointer means there are no delivery figures, and both lines are left out rather than
  // shown as zeros.
  if (connectivity != nullptr) {
    lines.push_back(norvex::Sprintf("recent deliveries: %d ok  \u00b7  %d failed",
                                    connectivity->DeliverySuccesses,
                                    connectivity->DeliveryFailures));
    lines.push_back(norvex::Sprintf("recent receipts: %d ok  \u00b7  %d failed",
                                    connectivity->ReceiptSuccesses, connectivity->ReceiptFailures));
  }
  lines.emplace_back(
      "Use the inline support snapshot first. Open deeper network tools only when you need "
      "bootstrap or low-level runtime actions.");
  return lines;
}

namespace {

// Which of the five remote-browse cases applies, first match.
int remoteBrowseCase(const bridge::Snapshot& s) {
  if (s.RemoteBrowseReady) return 1;
  if (s.DHTEnabled && s.DHTBootstrapPeers == 0 && s.DHTRoutingPeers == 0) return 2;
  if (s.DHTEnabled && s.DHTRoutingPeers == 0) return 3;
  if (s.DHTEnabled && !s.DHTPublished) return 4;
  return 5;
}

// The phase text is shown as it comes, apart from trimming; a blank one is replaced so that the
// line and the hint do not end up empty.
std::string step(const bridge::Snapshot& s) {
  const std::string_view phase = norvex::TrimSpace(s.RuntimePhase);
  return std::string(phase.empty() ? bridge::kPhaseRestoringPeers : phase);
}

}  // namespace

std::string remoteBrowseStatusLine(const bridge::Snapshot& snap) {
  switch (remoteBrowseCase(snap)) {
    case 1:
      return "Ready for remote browse.";
    case 2:
      return "Add a bootstrap peer in Support Center -> Network";
    case 3:
      return "Waiting for a discovery peer";
    case 4:
      return "Publishing identity...";
    // Case 5 has no fixed wording and shows the current phase.
    default:
      return step(snap);
  }
}

std::string remoteBrowseWarmupHint(const bridge::Snapshot& snap) {
  switch (remoteBrowseCase(snap)) {
    case 1:
      return "Ready for remote browse.";
    case 2:
      return "Remote browsing is warming up. Add or import a bootstrap peer in Support Center -> "
             "Network for internet discovery.";
    case 3:
      return "Remote browsing is warming up. Waiting to connect to a discovery peer.";
    case 4:
      return "Remote browsing is warming up. Publishing this device's identity.";
    default:
      return "Remote browsing is still warming up. Current step: " + step(snap);
  }
}

std::string runtimeStatusLabelText(const bridge::Snapshot* current) {
  // The null test comes first, because the second half reads through the pointer.
  if (current == nullptr || current->RemoteBrowseReady) return {};
  return "Remote browse: " + remoteBrowseStatusLine(*current);
}

std::string transferQueueingStatusText(bool retry, int files) {
  // Zero and one both take the singular wording without a number; the number appears from two
  // upwards.
  if (files > 1) {
    return count(retry ? "Queueing retries for %d files..." : "Queueing downloads for %d files...",
                 files);
  }
  return retry ? "Queueing retry..." : "Queueing download...";
}

std::string transferStartedSummaryText(bool retry, int started, int failed) {
  std::string out =
      count(retry ? "Started retries for %d files" : "Started downloads for %d files", started);
  // Failures are mentioned only above zero, so a negative count adds nothing. For 2 started and 1
  // failed the result is "Started downloads for 2 files", the dot and "1 failed".
  if (failed > 0) out += std::string(kDot) + count("%d failed", failed);
  return out;
}

std::string sendFilesQueueingStatusText(int files, const std::string& contactLabel) {
  if (files > 1) {
    return norvex::Sprintf("Queueing %d file sends to %s...", static_cast<int64_t>(files),
                           contactLabel);
  }
  return norvex::Sprintf("Queueing file send to %s...", contactLabel);
}

std::string sendFilesStartedSummaryText(int started, const std::string& contactLabel, int failed) {
  std::string out = norvex::Sprintf("Started sending %d files to %s", static_cast<int64_t>(started),
                                    contactLabel);
  if (failed > 0) out += std::string(kDot) + count("%d failed", failed);
  return out;
}

std::string sharedDownloadsNoopText(int local, int active) {
  // The lead text is always there; the counts that are above zero follow it in a fixed order.
  std::vector<std::string> parts{"Nothing new to download"};
  if (local > 0) parts.push_back(count("%d already local", local));
  if (active > 0) parts.push_back(count("%d already active", active));
  return joined(parts);
}

std::string sharedDownloadsStartedSummaryText(int started, int resumed, int local, int active,
                                              int failed) {
  std::vector<std::string> parts;
  // The lead part names the strongest outcome: something started, else something resumed, else
  // nothing new.
  if (started > 0) {
    parts.push_back(count("Started downloads for %d shared items", started));
  } else if (resumed > 0) {
    parts.push_back(count("Resumed %d shared items", resumed));
  } else {
    parts.emplace_back("Nothing new to download");
  }
  // Resumed items get a part of their own only when started ones took the lead; otherwise the lead
  // has already named them. So 2 started and 1 resumed ends in "1 resumed", while 0 started and 3
  // resumed reads "Resumed 3 shared items" once.
  if (started > 0 && resumed > 0) parts.push_back(count("%d resumed", resumed));
  if (local > 0) parts.push_back(count("%d already local", local));
  if (active > 0) parts.push_back(count("%d already active", active));
  if (failed > 0) parts.push_back(count("%d failed", failed));
  return joined(parts);
}

}  // namespace dovavarod::paths
