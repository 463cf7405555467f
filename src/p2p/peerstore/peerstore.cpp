/*
 * Remembers addresses, a public key and protocols for each peer, in memory and within set limits.
 * AddAddrs, AddPubKey and SetProtocols go through record, which finds or creates the entry and
 * marks it as the latest changed; reading does not renew that mark. Addresses expire on the steady
 * clock and are swept when a call next touches them, not by a timer. record and expire take no
 * lock, so their callers hold mu_.
 */
#include "p2p/peerstore/peerstore.h"

#include <algorithm>

namespace p2p::peerstore {

Peerstore::Peerstore(Limits limits, norvex::Clock& clock) : limits_(limits), clock_(clock) {}

Peerstore::Record& Peerstore::record(const PeerID& peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    // Only a new peer pushes one out: the one changed longest ago, with its key and protocols. The
    // check for empty keeps erase from getting the end iterator, so a limit of 0 still holds one
    // peer.
    if (peers_.size() >= limits_.peers && !peers_.empty()) {
      auto oldest = std::min_element(peers_.begin(), peers_.end(), [](auto& a, auto& b) {
        return a.second.touched < b.second.touched;
      });
      peers_.erase(oldest);
    }
    it = peers_.emplace(peer, Record{}).first;
  }
  // A counter, unlike a clock reading, also orders changes made at the same moment.
  it->second.touched = ++changes_;
  return it->second;
}

void Peerstore::expire(Record& r, TimePoint now) const {
  std::erase_if(r.addrs, [now](const Addr& a) { return a.expires <= now; });
}

void Peerstore::AddAddrs(const PeerID& peer, const std::vector<Multiaddr>& addrs,
                         norvex::Duration ttl) {
  // Returns before record, so such a call neither creates the peer nor pushes another out.
  if (ttl <= norvex::Duration::zero() || addrs.empty()) return;
  const auto now = clock_.SteadyNow();
  // Saturate instead of overflowing for "forever"-like lifetimes.
  const auto room = TimePoint::max() - now;
  const auto expires =
      ttl >= room ? TimePoint::max() : now + std::chrono::duration_cast<TimePoint::duration>(ttl);
  std::lock_guard lock(mu_);
  Record& r = record(peer);
  // Swept first, so expired addresses do not take places from new ones.
  expire(r, now);
  for (const Multiaddr& m : addrs) {
    auto it =
        std::find_if(r.addrs.begin(), r.addrs.end(), [&](const Addr& a) { return a.addr == m; });
    if (it != r.addrs.end()) {
      // Adding again can only lengthen a lifetime: an address with 60 seconds left keeps them when
      // added for 10.
      it->expires = std::max(it->expires, expires);
      continue;
    }
    if (r.addrs.size() >= limits_.addrsPerPeer) {
      auto soonest =
          std::min_element(r.addrs.begin(), r.addrs.end(),
                           [](const Addr& a, const Addr& b) { return a.expires < b.expires; });
      r.addrs.erase(soonest);
    }
    r.addrs.push_back({m, expires});
  }
}

void Peerstore::ClearAddrs(const PeerID& peer) {
  std::lock_guard lock(mu_);
  // The key and protocols stay, and the peer's place in the order of changes does not move.
  if (auto it = peers_.find(peer); it != peers_.end()) it->second.addrs.clear();
}

std::vector<Multiaddr> Peerstore::Addrs(const PeerID& peer) const {
  const auto now = clock_.SteadyNow();
  std::lock_guard lock(mu_);
  std::vector<Multiaddr> out;
  auto it = peers_.find(peer);
  if (it == peers_.end()) return out;
  expire(it->second, now);
  for (const Addr& a : it->second.addrs) out.push_back(a.addr);
  return out;
}

norvex::Result<void> Peerstore::AddPubKey(const PeerID& peer, const crypto::PublicKey& key) {
  auto id = PeerID::FromPublicKey(key.Marshal());
  if (!id) return norvex::Fail(norvex::Errorf("add public key: %w", id.error()));
  // Checked before record, so a key that belongs to another id changes nothing and pushes no peer
  // out.
  if (*id != peer) {
    return norvex::Fail(
        norvex::Errorf("add public key: key of %s given for %s", id->String(), peer.String()));
  }
  std::lock_guard lock(mu_);
  record(peer).key = key;
  return {};
}

std::optional<crypto::PublicKey> Peerstore::PubKey(const PeerID& peer) const {
  {
    std::lock_guard lock(mu_);
    if (auto it = peers_.find(peer); it != peers_.end() && it->second.key) return it->second.key;
  }
  // With no stored key, tries the one carried in the id itself. This needs only the argument, so
  // the lock is already released.
  auto inlined = peer.PublicKey();
  if (!inlined) return std::nullopt;
  auto key = crypto::UnmarshalPublicKey(*inlined);
  if (!key) return std::nullopt;
  return *key;
}

void Peerstore::SetProtocols(const PeerID& peer, std::vector<std::string> protocols) {
  // unique joins only neighbours, so sorting comes first. The cut then keeps the first names in
  // sort order: b, a, b with a limit of 1 leaves a.
  std::sort(protocols.begin(), protocols.end());
  protocols.erase(std::unique(protocols.begin(), protocols.end()), protocols.end());
  if (protocols.size() > limits_.protocolsPerPeer) protocols.resize(limits_.protocolsPerPeer);
  std::lock_guard lock(mu_);
  record(peer).protocols = std::move(protocols);
}

std::vector<std::string> Peerstore::Protocols(const PeerID& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::vector<std::string>{} : it->second.protocols;
}

std::vector<PeerID> Peerstore::Peers() const {
  const auto now = clock_.SteadyNow();
  std::lock_guard lock(mu_);
  std::vector<PeerID> out;
  for (auto& [id, r] : peers_) {
    expire(r, now);
    // A peer whose addresses have all expired and that has no key or protocols is left out, though
    // its entry stays in peers_.
    if (!r.addrs.empty() || r.key || !r.protocols.empty()) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace p2p::peerstore
