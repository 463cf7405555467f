/*
 * Builds display strings for discovered peers, the discovery summary and outbox messages. The list
 * rows put their three columns through one Sprintf, while the longer texts collect lines in a
 * vector and join them at the end, so an absent field leaves neither a blank line nor a stray
 * separator. Optional text goes through addIfPresent, lists through addList, and times are tested
 * for zero before they are formatted. Fingerprints, keys and message ids appear only in their
 * short form.
 */
#include "dovavarod/viewmodels/network_texts.h"

#include <vector>

#include "dovavarod/paths/library_texts.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::viewmodels {

using norvex::Sprintf;
using norvex::TrimSpace;

namespace {

// A value of white space alone counts as absent. The label brings its own separator: "host: " with
// " nas " gives "host: nas".
void addIfPresent(std::vector<std::string>& lines, std::string_view label, std::string_view value) {
  if (auto v = TrimSpace(value); !v.empty()) lines.push_back(std::string(label) + std::string(v));
}

// Only the number of values decides; the items themselves are neither trimmed nor filtered.
void addList(std::vector<std::string>& lines, std::string_view label,
             const std::vector<std::string>& values) {
  if (!values.empty()) lines.push_back(std::string(label) + norvex::Join(values, ", "));
}

// A blank display name gives the short fingerprint, so the list row of a nameless peer shows it in
// both of its first two columns.
std::string peerLabel(const norvex::discovery::Peer& peer) {
  std::string label(TrimSpace(peer.DisplayName));
  return label.empty() ? shortFingerprint(peer.Fingerprint) : label;
}

}  // namespace

std::string discoveryPeerListText(const norvex::discovery::Peer& peer) {
  std::string source(TrimSpace(peer.Source));
  if (source.empty()) source = "unknown";
  return Sprintf("%s  \u00b7  %s  \u00b7  %s", peerLabel(peer), shortFingerprint(peer.Fingerprint),
                 source);
}

std::string discoveryPeerSummaryLine(const norvex::discovery::Peer& peer) {
  std::vector<std::string> parts;
  if (auto s = TrimSpace(peer.Source); !s.empty()) parts.emplace_back(s);
  if (auto h = TrimSpace(peer.HostName); !h.empty()) parts.emplace_back(h);
  if (!peer.LastSeen.IsZero()) parts.push_back(paths::localMinuteText(peer.LastSeen));
  return norvex::Join(parts, kSeparator);
}

std::string formatDiscoveryPeerDetails(const catalog::Catalog& text,
                                       const norvex::discovery::Peer& peer) {
  std::vector<std::string> lines{text.NetworkPeerDetails + ":",
                                 "fingerprint: " + shortFingerprint(peer.Fingerprint)};
  addIfPresent(lines, "name: ", peer.DisplayName);
  addIfPresent(lines, "device: ", peer.DeviceID);
  addIfPresent(lines, "host: ", peer.HostName);
  addIfPresent(lines, "source: ", peer.Source);
  // addIfPresent would print the whole key, so the blank test is made here and only the shortened
  // key is added.
  if (!TrimSpace(peer.IdentityKey).empty()) {
    lines.push_back("identity key: " + shortFingerprint(peer.IdentityKey));
  }
  // Port 0 means that no port is known and gives no line.
  if (peer.Port != 0) lines.push_back(Sprintf("port: %d", peer.Port));
  addList(lines, "addresses: ", peer.Addresses);
  if (!peer.LastSeen.IsZero())
    lines.push_back("last seen: " + paths::localMinuteText(peer.LastSeen));
  return norvex::Join(lines, "\n");
}

std::string formatNetworkSummary(int peers, const norvex::dht::Status& status) {
  std::vector<std::string> lines{Sprintf("discovered peers: %d", peers)};
  const int bootstrap = static_cast<int>(status.BootstrapPeers.size());
  if (!status.Enabled) {
    lines.emplace_back("internet discovery: off");
  } else {
    // Either a bootstrap peer or a discovered peer is enough for "on": 2 peers and no bootstrap
    // peer give "on", followed by "bootstrap peers: 0". When discovery is off, the bootstrap count
    // is left out altogether.
    lines.emplace_back(bootstrap > 0 || peers > 0 ? "internet discovery: on"
                                                  : "internet discovery: needs a bootstrap peer");
    lines.push_back(Sprintf("bootstrap peers: %d", bootstrap));
  }
  std::string ns(TrimSpace(status.Namespace));
  lines.push_back("namespace: " + (ns.empty() ? std::string("-") : ns));
  // Tested apart from Enabled: the lines below depend only on whether the status carries runtime
  // data.
  if (status.Runtime) {
    const auto& rt = *status.Runtime;
    std::string reach(TrimSpace(rt.Reachability));
    lines.push_back(Sprintf("discovery routes: %d", rt.RoutingPeers));
    lines.push_back(Sprintf("connected peers: %d", rt.ConnectedPeers.size()));
    lines.push_back("reachability: " + (reach.empty() ? std::string("unknown") : reach));
    // Shows whether a publication time is set, not the time itself.
    lines.push_back(Sprintf("published identity: %t", !rt.LastPublishedAt.IsZero()));
    addList(lines, "listen: ", rt.ListenAddresses);
    addList(lines, "reachable: ", rt.ReachableAddresses);
    addList(lines, "advertised hints: ", rt.AdvertisedAddressHints);
    addList(lines, "relay: ", rt.RelayAddresses);
    addList(lines, "stun observed: ", rt.STUNObservedIPs);
    if (!rt.ReachabilityUpdatedAt.IsZero()) {
      lines.push_back("reachability updated: " + paths::localMinuteText(rt.ReachabilityUpdatedAt));
    }
  }
  return norvex::Join(lines, "\n");
}

std::string outboxListText(const norvex::messages::StoredMessage& message, std::string_view label) {
  return Sprintf("%s  \u00b7  %s  \u00b7  %s", message.DeliveryState,
                 shortFingerprint(message.MessageID), label);
}

std::string formatOutboxDetails(const catalog::Catalog& text,
                                const norvex::messages::StoredMessage& message,
                                std::string_view label) {
  // These seven lines appear whatever their values, so an empty body still gives its "body: "
  // line. The lines added after them depend on the message having been attempted, acknowledged,
  // delivered by a route or failed.
  std::vector<std::string> lines{
      text.OutboxDetails + ":",
      "state: " + message.DeliveryState,
      "message: " + shortFingerprint(message.MessageID),
      text.TransferPartner + ": " + std::string(label),
      Sprintf("attempts: %d", message.AttemptCount),
      "created: " + paths::localMinuteText(message.CreatedAt),
      "body: " + message.BodyPlaintext,
  };
  if (!message.LastAttemptAt.IsZero()) {
    lines.push_back("last attempt: " + paths::localMinuteText(message.LastAttemptAt));
  }
  if (!message.AckedAt.IsZero())
    lines.push_back("acked: " + paths::localMinuteText(message.AckedAt));
  addIfPresent(lines, "via: ", message.DeliveredVia);
  addIfPresent(lines, "error: ", message.LastError);
  return norvex::Join(lines, "\n");
}

}  // namespace dovavarod::viewmodels
