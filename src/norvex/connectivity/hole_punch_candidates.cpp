/*
 * Gathers the addresses a hole punch works with on both sides. For the remote peer, coordination
 * requests and acknowledgements take the same path: their candidates and hints become address
 * texts, which are parsed and checked against the expected peer. For this node, the discovery
 * state's addresses come first and the host's own listen addresses are the fallback. Small helpers
 * judge existing connections and connect through a relay.
 */
#include <mutex>
#include <utility>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/address_hints.h"
#include "norvex/connectivity/hole_punch_internal.h"
#include "norvex/connectivity/holepunch/candidates.h"
#include "norvex/connectivity/holepunch/direct.h"
#include "norvex/connectivity/service.h"
#include "norvex/discovery/dht/state.h"
#include "norvex/identity/identity.h"

namespace norvex::connectivity {
namespace {

const Error errCandidatePeerMismatch = NewError("hole punch candidate peer mismatch");

}  // namespace

// Gives an empty list without a host. An address that names no peer gets this node's ID appended;
// one that already contains a /p2p/ part is left as it is.
std::vector<std::string> localHostHints(const p2p::host::Host* host) {
  if (host == nullptr) return {};
  const std::string self = host->ID().ToString();
  std::vector<std::string> out;
  for (const auto& addr : host->Addrs()) {
    std::string text(TrimSpace(addr.ToString()));
    if (text.empty()) continue;
    if (text.find("/p2p/") == std::string::npos) text += "/p2p/" + self;
    out.push_back(std::move(text));
  }
  return out;
}

Result<std::vector<holepunch::AddrInfo>> holePunchAddrInfosFromHints(
    const std::vector<std::string>& hints, const p2p::host::PeerID& peer) {
  auto infos = addrInfosFromHints(hints);
  if (!infos || infos->empty()) return infos;
  // An empty peer ID turns the check off. Otherwise a single entry for another peer fails the
  // whole list instead of being skipped.
  if (!peer.ToBytes().empty()) {
    for (const auto& info : *infos) {
      if (info.ID != peer) return Fail(errCandidatePeerMismatch);
    }
  }
  return infos;
}

Result<std::vector<holepunch::AddrInfo>> coordinationAddrInfos(
    const p2p::host::PeerID& peer, const protocol::HolePunchCoordination& request,
    bool allowLoopback) {
  auto addresses = holepunch::receivedHolePunchAddresses(request.Candidates, request.CandidateHints,
                                                         allowLoopback);
  if (!addresses) return Fail(addresses.error());
  return holePunchAddrInfosFromHints(*addresses, peer);
}

Result<std::vector<holepunch::AddrInfo>> coordinationAckAddrInfos(
    const p2p::host::PeerID& peer, const protocol::HolePunchCoordinationAck& ack,
    bool allowLoopback) {
  auto addresses =
      holepunch::receivedHolePunchAddresses(ack.Candidates, ack.CandidateHints, allowLoopback);
  if (!addresses) return Fail(addresses.error());
  return holePunchAddrInfosFromHints(*addresses, peer);
}

bool connIsLoopback(const p2p::host::ConnInfo& conn) {
  if (conn.remoteAddr.Empty()) return false;
  auto ip = holepunch::holePunchCandidateIP(conn.remoteAddr.ToString());
  return ip && ip->IsLoopback();
}

Result<void> connectThroughRelayCandidate(const Context& ctx, p2p::host::Host& host,
                                          const holepunch::AddrInfo& candidate) {
  // A direct connection that is already up makes the relay needless, so this succeeds without
  // dialing.
  for (const auto& conn : host.ConnsToPeer(candidate.ID)) {
    if (holepunch::ConnIsDirect(&conn)) return {};
  }
  // A circuit through this node was a road only while the peer's connection here was up.
  const auto through = withoutSelf({candidate}, host.ID());
  // Also protects the front() call below, which needs at least one entry.
  if (through.empty()) {
    return Fail(Errorf("peer %s has no relay but this node", candidate.ID.ToString()));
  }
  return host.ConnectThroughRelay(ctx, candidate.ID, through.front().Addrs);
}

bool peerHoldsFingerprint(const p2p::host::PeerID& peer, std::string_view fingerprint) {
  auto key = p2p::host::KeyFromPeerID(peer);
  if (!key) return false;
  return identity::NormalizeFingerprint(identity::FingerprintFromPublicKey(
             ByteView(key->Bytes()))) == identity::NormalizeFingerprint(fingerprint);
}

dht::OwnAddresses selfStateProvider::OwnAddresses() const {
  dht::State st = State();
  return {std::move(st.STUNCandidateHints), std::move(st.ReachableAddresses),
          std::move(st.ListenAddresses)};
}

// Reuses the built candidates while the node's own addresses stay equal to those they were built
// from. The lock is not held during building, so two callers may build at once; each returns its
// own result and the later one stays stored.
std::vector<protocol::HolePunchCandidate> Service::selfPunchCandidates() const {
  if (const auto* provider = dynamic_cast<const selfStateProvider*>(resolver_)) {
    dht::OwnAddresses own = provider->OwnAddresses();
    {
      std::lock_guard lock(ownCandidatesMu_);
      if (ownCandidates_ && ownCandidates_->from == own && !ownCandidates_->candidates.empty()) {
        return ownCandidates_->candidates;
      }
    }
    auto built = holepunch::buildPunchCandidates(own.STUNCandidateHints, own.ReachableAddresses,
                                                 own.ListenAddresses);
    // An empty result is not stored, and control falls through to the host's listen addresses.
    if (!built.empty()) {
      std::lock_guard lock(ownCandidatesMu_);
      ownCandidates_ = builtPunchCandidates{std::move(own), built};
      return built;
    }
  }
  return holepunch::buildHolePunchCandidates(holepunch::kCandidateClassListen,
                                             localHostHints(host_));
}

}  // namespace norvex::connectivity
