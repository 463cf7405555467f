/*
 * Builds and orders the address texts a node listens on and advertises, and reads the relay
 * candidates from the config. Raw addresses gain the node's peer ID, lose duplicates and are then
 * sorted so that direct QUIC comes first and relayed paths last.
 */
#include <algorithm>
#include <set>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/discovery/dht/advertisements.h"
#include "norvex/discovery/dht/service_internal.h"

namespace norvex::dht {

std::vector<std::string> listenAddrStrings(int64_t port, bool quic) {
  // Port 0 asks the system to pick a free port, so a negative setting ends up meaning the same.
  if (port < 0) port = 0;
  std::vector<std::string> out = {Sprintf("/ip4/0.0.0.0/tcp/%d", port),
                                  Sprintf("/ip6/::/tcp/%d", port)};
  if (quic) {
    out.push_back(Sprintf("/ip4/0.0.0.0/udp/%d/quic-v1", port));
    out.push_back(Sprintf("/ip6/::/udp/%d/quic-v1", port));
  }
  return out;
}

std::string normalizeForceReachability(std::string_view text) {
  std::string word = ToLower(TrimSpace(text));
  if (word == "public" || word == "private") return word;
  // Any other word counts as no override and is dropped without an error.
  return "";
}

std::vector<std::string> connectedPeerIDs(const p2p::host::Host& host) {
  std::vector<std::string> ids;
  for (const auto& peer : host.Peers()) ids.push_back(peer.ToString());
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> p2pAddrStrings(const p2p::multiformats::PeerID& self,
                                        const std::vector<p2p::multiformats::Multiaddr>& addrs) {
  if (addrs.empty()) return {};
  const std::string suffix = "/p2p/" + self.ToString();
  std::vector<std::string> texts;
  for (const auto& addr : addrs) {
    std::string text = addr.ToString();
    // A relayed address already contains the relay's /p2p/ ID, so it still needs our own at the
    // end. A direct address that names some peer is left alone.
    if (!text.ends_with(suffix) && (text.find("/p2p-circuit") != std::string::npos ||
                                    text.find("/p2p/") == std::string::npos)) {
      text += suffix;
    }
    texts.push_back(std::move(text));
  }
  texts = normalizeStrings(texts);
  sortAdvertisedAddrs(texts);
  return texts;
}

int addressPriority(std::string_view addr) {
  // Must be tested first, since a relayed address also contains /tcp/ or /udp/. Lower numbers sort
  // earlier.
  if (addr.find("/p2p-circuit") != std::string_view::npos) return 20;
  if (addr.find("/udp/") != std::string_view::npos &&
      addr.find("/quic-v1") != std::string_view::npos) {
    return 0;
  }
  if (addr.find("/tcp/") == std::string_view::npos) return 10;
  return 5;
}

void sortAdvertisedAddrs(std::vector<std::string>& addrs) {
  std::stable_sort(addrs.begin(), addrs.end(), [](const std::string& a, const std::string& b) {
    const int pa = addressPriority(a);
    const int pb = addressPriority(b);
    if (pa != pb) return pa < pb;
    return a < b;
  });
}

Result<RelayCandidates> parseRelayCandidates(const config::Config& cfg) {
  // Bootstrap peers stand in only when no static relays are configured; the two lists are never
  // merged.
  const auto& entries =
      cfg.Network.StaticRelays.empty() ? cfg.Discovery.DhtBootstrap : cfg.Network.StaticRelays;
  RelayCandidates out;
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : entries) {
    const std::string_view trimmed = TrimSpace(entry);
    if (trimmed.empty()) continue;
    auto parsed = normalizeBootstrapPeer(trimmed);
    // One bad entry fails the whole list, while blank ones are skipped.
    if (!parsed) return Fail(Errorf("parse relay candidate %q: %w", trimmed, parsed.error()));
    if (!seen.insert(parsed->Text).second) continue;
    // Texts and Peers grow together, so equal indexes belong to the same relay.
    out.Texts.push_back(parsed->Text);
    out.Peers.push_back(std::move(parsed->Peer));
  }
  return out;
}

}  // namespace norvex::dht
