/*
 * Decides whether a peer is reached without a relay, waits for that to happen, and dials
 * candidates to bring it about. The waiting and dialling functions both judge success by
 * HasDirectConn, never by a dial's result, so a connection the peer opened counts as well.
 */
#include "norvex/connectivity/holepunch/direct.h"

#include <string>

#include "norvex/base/ticker.h"

namespace norvex::holepunch {

bool ConnIsDirect(const p2p::host::ConnInfo* conn) {
  if (conn == nullptr || conn->limited) return false;
  if (conn->remoteAddr.Empty()) return true;
  return conn->remoteAddr.ToString().find("/p2p-circuit") == std::string::npos;
}

bool HasDirectConn(const Host* host, const p2p::host::PeerID& peer) {
  if (host == nullptr || peer.ToBytes().empty()) return false;
  for (const auto& conn : host->ConnsToPeer(peer)) {
    if (ConnIsDirect(&conn)) return true;
  }
  return false;
}

bool WaitForDirectConn(const Context& ctx, const Host* host, const p2p::host::PeerID& peer,
                       Duration interval, Clock& clock) {
  if (HasDirectConn(host, peer)) return true;
  if (interval <= Duration::zero()) interval = kDefaultDirectPollInterval;
  Ticker ticker(clock, interval);  // stopped by its destructor on every way out
  for (;;) {
    // The wait fails once ctx has ended; a connection that came up since the last poll must still
    // count, hence the look.
    if (!ticker.Wait(ctx)) return HasDirectConn(host, peer);
    if (HasDirectConn(host, peer)) return true;
  }
}

size_t PrimeCandidates(const Context& ctx, Host* host, const std::vector<AddrInfo>& candidates,
                       int attempts, Duration pause, Clock& clock) {
  if (host == nullptr || attempts <= 0 || candidates.empty()) return 0;
  // Just this peer is checked for a connection, so the list is expected to hold candidates of one
  // peer.
  const p2p::host::PeerID& peer = candidates.front().ID;
  size_t dials = 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (!peer.ToBytes().empty() && HasDirectConn(host, peer)) break;
    for (const auto& candidate : candidates) {
      if (ctx.Err()) return dials;
      (void)host->Connect(ctx, candidate);
      // Failed dials count too: three candidates over four full passes give 12.
      ++dials;
    }
    if (attempt + 1 < attempts && pause > Duration::zero()) {
      // A pass that made the connection ends it: the pause would only lead to the look above.
      if (!peer.ToBytes().empty() && HasDirectConn(host, peer)) break;
      if (!clock.Sleep(ctx, pause)) return dials;
    }
  }
  return dials;
}

}  // namespace norvex::holepunch
