#pragma once

// What the host knows of other peers: addresses with lifetimes, public keys and the protocols
// they announced. Safe for use from any thread.
//
// Every table is bounded, because most of what lands here comes from the peers themselves:
// beyond the limits the oldest entries make room.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "p2p/crypto/keys.h"
#include "p2p/multiformats/multiaddr.h"
#include "p2p/multiformats/peer_id.h"

namespace p2p::peerstore {

using PeerID = multiformats::PeerID;
using Multiaddr = multiformats::Multiaddr;

// The standard lifetime of an address learned from a caller or from identify.
inline constexpr norvex::Duration kAddressTTL = std::chrono::hours(1);

struct Limits {
  size_t peers = 10000;
  size_t addrsPerPeer = 64;
  size_t protocolsPerPeer = 128;
};

class Peerstore {
 public:
  // Lifetimes run on clock's steady reading, so that a change of the wall clock neither ages
  // addresses nor keeps them alive.
  explicit Peerstore(Limits limits = {}, norvex::Clock& clock = norvex::SystemClock());

  // Adds addresses, or extends the lifetime of those already held; a lifetime never shortens
  // here. A zero or negative ttl adds nothing.
  void AddAddrs(const PeerID& peer, const std::vector<Multiaddr>& addrs, norvex::Duration ttl);
  // Forgets every address of the peer.
  void ClearAddrs(const PeerID& peer);
  // The addresses still alive, oldest first.
  std::vector<Multiaddr> Addrs(const PeerID& peer) const;

  // Fails when the key does not belong to the peer id.
  norvex::Result<void> AddPubKey(const PeerID& peer, const crypto::PublicKey& key);
  // The key stored, else the key the id holds inline, else nothing.
  std::optional<crypto::PublicKey> PubKey(const PeerID& peer) const;

  // Replaces the protocols the peer announced; past the limit the rest are dropped.
  void SetProtocols(const PeerID& peer, std::vector<std::string> protocols);
  std::vector<std::string> Protocols(const PeerID& peer) const;

  // Peers with a live address, a stored key or protocols, ordered by their id bytes.
  std::vector<PeerID> Peers() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Addr {
    Multiaddr addr;
    TimePoint expires;
  };
  struct Record {
    std::vector<Addr> addrs;
    std::optional<crypto::PublicKey> key;
    std::vector<std::string> protocols;
    uint64_t touched = 0;
  };

  Record& record(const PeerID& peer);
  void expire(Record& r, TimePoint now) const;

  Limits limits_;
  norvex::Clock& clock_;
  mutable std::mutex mu_;
  mutable std::unordered_map<PeerID, Record> peers_;
  uint64_t changes_ = 0;  // orders records by last change, to pick the one to evict
};

}  // namespace p2p::peerstore
