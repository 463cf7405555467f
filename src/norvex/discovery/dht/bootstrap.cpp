/*
 * Turns configured bootstrap texts into peer IDs with dial addresses, and checks whether a peer is
 * still among them. Each entry goes through parsePeerAddr; its callers trim the text first and
 * decide what a blank or bad entry means.
 */
#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/discovery/dht/service_internal.h"

namespace norvex::dht {
namespace {

// An address that parses but does not end in the peer it names.
inline const Error ErrNoPeerID = NewError("invalid p2p multiaddr");

Result<PeerAddrInfo> parsePeerAddr(std::string_view text) {
  auto addr = p2p::multiformats::Multiaddr::Parse(text);
  if (!addr) return Fail(addr.error());
  auto [transport, id] = addr->SplitPeer();
  if (!id) return Fail(ErrNoPeerID);
  PeerAddrInfo info{std::move(*id), {}};
  // An entry holding only the peer part is accepted and yields a peer with an empty Addrs.
  if (!transport.Empty()) info.Addrs.push_back(std::move(transport));
  return info;
}

}  // namespace

Result<std::vector<PeerAddrInfo>> parseBootstrapPeers(const std::vector<std::string>& entries) {
  std::vector<PeerAddrInfo> peers;
  for (const auto& entry : entries) {
    const std::string_view trimmed = TrimSpace(entry);
    // Blank entries are skipped, but the first malformed one fails the whole list; duplicates are
    // kept.
    if (trimmed.empty()) continue;
    auto peer = parsePeerAddr(trimmed);
    if (!peer) return Fail(Errorf("parse DHT bootstrap peer %q: %w", trimmed, peer.error()));
    peers.push_back(std::move(*peer));
  }
  return peers;
}

Result<BootstrapEntry> normalizeBootstrapPeer(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return Fail(NewError("empty DHT bootstrap peer"));
  auto peer = parsePeerAddr(trimmed);
  if (!peer) return Fail(Errorf("parse DHT bootstrap peer %q: %w", trimmed, peer.error()));
  return BootstrapEntry{std::string(trimmed), std::move(*peer)};
}

bool bootstrapPeerStillConfigured(const std::vector<std::string>& entries,
                                  const p2p::multiformats::PeerID& peer) {
  if (peer.ToBytes().empty()) return false;
  for (const auto& entry : entries) {
    auto parsed = parsePeerAddr(TrimSpace(entry));
    // Only the ID counts, so an entry whose transport address changed still matches; entries that
    // fail to parse are passed over.
    if (parsed && parsed->ID == peer) return true;
  }
  return false;
}

}  // namespace norvex::dht
