/*
 * Turns address hint texts into dial targets and filters such targets and hints, keeping no state
 * between calls. Parsing strips the trailing peer id from a hint, so a target carries the id and
 * its transport address apart. The self filter works on those parsed targets, while the sanitizer
 * only trims, sorts and drops repeats, so its output may still fail to parse.
 */
#include "norvex/connectivity/address_hints.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace norvex::connectivity {
namespace {

// The text the peer-to-peer stacks give an address that names no peer.
const Error errInvalidP2PAddr = NewError("invalid p2p multiaddr");

}  // namespace

Result<std::vector<holepunch::AddrInfo>> addrInfosFromHints(const std::vector<std::string>& hints) {
  std::vector<holepunch::AddrInfo> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& hint : hints) {
    const std::string_view text = TrimSpace(hint);
    if (text.empty()) continue;
    auto addr = p2p::host::Multiaddr::Parse(text);
    if (!addr) return Fail(Errorf("parse address hint %q: %w", text, addr.error()));
    auto [transport, peer] = addr->SplitPeer();
    if (!peer) return Fail(Errorf("parse address hint %q: %w", text, errInvalidP2PAddr));
    if (transport.Empty()) continue;  // a bare /p2p/ id names the peer but no address to dial
    // The key joins peer and transport, so one peer at two addresses gives two targets, and so
    // does one address under two peers.
    if (!seen.emplace(peer->ToString(), transport.ToString()).second) continue;
    out.push_back(holepunch::AddrInfo{*peer, {std::move(transport)}});
  }
  return out;
}

std::vector<holepunch::AddrInfo> withoutSelf(
    std::vector<holepunch::AddrInfo> targets, const p2p::host::PeerID& self,
    const std::function<bool(const p2p::host::PeerID&)>& directTo) {
  // A circuit address names its relay as the /p2p/ component before /p2p-circuit.
  const std::string viaSelf = "/p2p/" + self.ToString() + "/p2p-circuit";
  // The own-id test comes before directTo, so a directTo that answers true for self cannot keep
  // such a target. A target that loses its last address goes as well.
  std::erase_if(targets, [&](holepunch::AddrInfo& target) {
    if (target.ID == self) return true;
    if (directTo && directTo(target.ID)) return false;
    std::erase_if(target.Addrs, [&](const p2p::host::Multiaddr& addr) {
      return addr.ToString().find(viaSelf) != std::string::npos;
    });
    return target.Addrs.empty();
  });
  return targets;
}

std::vector<std::string> sanitizeAddressHints(const std::vector<std::string>& hints) {
  std::set<std::string> kept;
  for (const auto& hint : hints) {
    const std::string_view text = TrimSpace(hint);
    if (!text.empty()) kept.emplace(text);
  }
  return {kept.begin(), kept.end()};
}

}  // namespace norvex::connectivity
