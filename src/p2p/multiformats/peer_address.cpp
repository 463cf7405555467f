/*
 * Turns text into a PeerAddress by trimming it, parsing it as a multiaddr and splitting off the
 * final peer component.
 */
#include "p2p/multiformats/peer_address.h"

#include "norvex/base/text.h"

namespace p2p::multiformats {

norvex::Result<PeerAddress> ParsePeerAddress(std::string_view text) {
  const std::string_view trimmed = norvex::TrimSpace(text);
  if (trimmed.empty()) return norvex::Fail(norvex::NewError("peer address: empty"));
  auto addr = Multiaddr::Parse(trimmed);
  if (!addr) return norvex::Fail(norvex::Errorf("peer address: %w", addr.error()));
  auto [transport, id] = addr->SplitPeer();
  if (!id) {
    return norvex::Fail(norvex::Errorf("peer address %q: does not end in /p2p/<peer id>", trimmed));
  }
  if (transport.Empty()) {
    return norvex::Fail(
        norvex::Errorf("peer address %q: no transport address before /p2p", trimmed));
  }
  // trimmed only views the caller's text, so the result takes a copy, which keeps the spelling as
  // given, even a trailing slash.
  return PeerAddress{std::move(transport), std::move(*id), std::string(trimmed)};
}

}  // namespace p2p::multiformats
