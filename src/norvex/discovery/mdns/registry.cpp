/*
 * Keeps the peers heard on the local network, keyed by fingerprint, together with the counters and
 * last-error texts. Each entry passes through consume, which parses it, sets aside our own
 * announcement and stores the rest within a fixed bound. One mutex guards both the map and the
 * state: writers lock it exclusively, while Peers and Snapshot share it and return copies.
 */
#include <algorithm>
#include <mutex>

#include "norvex/discovery/mdns/mdns_internal.h"

namespace norvex::mdns {

// The bound is raised to at least 1. With 0, an empty map would already count as full and consume
// would erase its end iterator.
Registry::Registry(State initial, std::string localFingerprint, size_t maxPeers)
    : localFingerprint_(std::move(localFingerprint)),
      maxPeers_(std::max<size_t>(1, maxPeers)),
      state_(std::move(initial)) {}

void Registry::consume(const platform::mdns::Entry& entry, Time now) {
  {
    std::unique_lock lock(mu_);
    ++state_.EntriesSeen;
    state_.LastEntryHost = entry.HostName;
  }
  // Parsing runs without the lock, and markParseError takes the lock itself, so it must not be
  // called with mu_ held.
  auto peer = parseEntry(entry, now);
  if (!peer) {
    markParseError(peer.error().Text());
    return;
  }
  std::unique_lock lock(mu_);
  if (peer->Fingerprint == localFingerprint_) {
    ++state_.SelfEntriesSeen;
    return;
  }
  // Anyone on the network can mint keys; a new fingerprint beyond the bound takes the place of
  // the one seen least recently rather than growing the map.
  if (!peers_.contains(peer->Fingerprint) && peers_.size() >= maxPeers_) {
    auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
      return a.second.LastSeen < b.second.LastSeen;
    });
    peers_.erase(oldest);
  }
  const std::string fingerprint = peer->Fingerprint;
  peers_.insert_or_assign(fingerprint, std::move(*peer));
  // The count is the current map size, so it stays level when a newcomer replaces an evicted peer.
  state_.PeersSeen = static_cast<int64_t>(peers_.size());
  state_.LastPeerSeenAt = now;
}

void Registry::markBrowseError(std::string text) {
  std::unique_lock lock(mu_);
  state_.LastBrowseError = std::move(text);
}

void Registry::markParseError(std::string text) {
  std::unique_lock lock(mu_);
  state_.LastParseError = std::move(text);
}

std::vector<discovery::Peer> Registry::Peers() const {
  std::vector<discovery::Peer> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(peers_.size());
    for (const auto& [fp, peer] : peers_) out.push_back(peer);
  }
  // The copy is sorted after the lock is released.
  std::sort(out.begin(), out.end(), [](const discovery::Peer& a, const discovery::Peer& b) {
    if (a.DisplayName != b.DisplayName) return a.DisplayName < b.DisplayName;
    return a.Fingerprint < b.Fingerprint;
  });
  return out;
}

State Registry::Snapshot() const {
  std::shared_lock lock(mu_);
  return state_;
}

}  // namespace norvex::mdns
