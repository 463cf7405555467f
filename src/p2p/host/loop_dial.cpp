/*
 * Finds or makes a connection to a peer for connect and newStream, which first look for a ready
 * one. A peer has at most one Dial in dials_, and later callers join it as waiters. The endpoints
 * are tried one after another, not side by side, until finishDial hands one result to the waiters
 * or cancelWaiter takes the last of them away. Callbacks may run before dialPeer returns, so
 * callers check their op afterwards.
 */
#include <algorithm>
#include <utility>

#include "p2p/host/loop_internal.h"

namespace p2p::host {
namespace {

using asio::ip::tcp;
using norvex::Error;
using norvex::Errorf;
using norvex::Fail;
using norvex::Result;

}  // namespace

uint64_t Loop::dialPeer(const PeerID& peer, const std::vector<Multiaddr>& addrs, DialDone done,
                        bool respond) {
  const uint64_t waiter = nextWaiterId_++;
  // A caller that joins a running dial gets its outcome; its own addrs and respond go unused.
  if (auto it = dials_.find(peer); it != dials_.end()) {
    it->second->waiters.emplace_back(waiter, std::move(done));
    return waiter;
  }
  if (peer == self_) {
    done(Fail(ErrDialSelf));
    return waiter;
  }
  auto key = KeyFromPeerID(peer);
  if (!key) {
    done(Fail(Errorf("dial %s: %w", peer.String(), key.error())));
    return waiter;
  }
  auto d = std::make_unique<Dial>();
  // Drawn from the waiters' counter. It tells this dial from a later one to the same peer when an
  // attempt reports late.
  d->dialId = nextWaiterId_++;
  d->peer = peer;
  d->expectedKey = *key;
  d->respond = respond;
  // Addresses that don't convert are skipped; the last such error is reported only if no endpoint
  // is left.
  std::optional<Error> unusable;
  for (const Multiaddr& m : addrs) {
    const bool quic = options_.enableQUIC && (isQUIC(m) || m.HasProtocol(multiformats::kProtoQUIC));
    auto endpoint = quic ? quicEndpoint(m) : toEndpoint(m);
    if (endpoint) {
      d->endpoints.push_back(*endpoint);
      d->viaQUIC.push_back(quic);
    } else {
      unusable = endpoint.error();
    }
  }
  if (d->endpoints.empty()) {
    done(Fail(Errorf("dial %s: %w", peer.String(), unusable ? *unusable : ErrNoAddresses)));
    return waiter;
  }
  auto [ctx, cancel] = norvex::WithCancel(norvex::Context::Background());
  d->ctx = ctx;
  d->cancel = cancel;
  d->waiters.emplace_back(waiter, std::move(done));
  Dial& ref = *d;
  dials_.emplace(peer, std::move(d));
  // May finish the dial at once and destroy it, so ref must not be used after this.
  dialNextEndpoint(ref);
  return waiter;
}

// Drops one waiter and fails it with err; the dial goes on while others wait. An unknown waiter,
// such as one already answered, is ignored.
void Loop::cancelWaiter(const PeerID& peer, uint64_t waiter, const Error& err) {
  auto it = dials_.find(peer);
  if (it == dials_.end()) return;
  auto& waiters = it->second->waiters;
  auto w = std::find_if(waiters.begin(), waiters.end(),
                        [&](const auto& entry) { return entry.first == waiter; });
  if (w == waiters.end()) return;
  auto done = std::move(w->second);
  waiters.erase(w);
  if (waiters.empty()) {
    // Nobody waits any more: the dial stops.
    auto d = std::move(it->second);
    dials_.erase(it);
    d->cancel();
    if (d->attemptConn) failConn(d->attemptConn, err);
  }
  done(Fail(err));
}

// Callers must not touch d afterwards: running out of endpoints or of room ends in finishDial,
// which destroys it.
void Loop::dialNextEndpoint(Dial& d) {
  if (d.nextEndpoint >= d.endpoints.size()) {
    finishDial(d.peer, Fail(Errorf("dial %s: %w", d.peer.String(),
                                   d.lastError ? *d.lastError : ErrNoAddresses)));
    return;
  }
  if (!roomForOutbound(false)) {
    finishDial(d.peer, Fail(Errorf("dial %s: %w", d.peer.String(), ErrConnectionLimit)));
    return;
  }
  const bool quic = d.viaQUIC[d.nextEndpoint];
  // The index moves on before the attempt, so a failure only has to call this method again. With
  // two endpoints, the call after the second failure sees 2 >= 2 and reports lastError.
  const transport::Endpoint endpoint = d.endpoints[d.nextEndpoint++];
  if (quic) {
    dialQuic(d, endpoint);
    return;
  }
  transport::DialOptions dialOptions;
  dialOptions.timeout = options_.handshakeTimeout;
  if (options_.dialFromListenPort) {
    for (auto& listener : listeners_) {
      asio::error_code ec;
      auto listenEndpoint = listener.local_endpoint(ec);
      if (ec || listenEndpoint.protocol() != endpoint.protocol()) continue;
      // A listener on the unspecified address suits any endpoint of its IP version; otherwise both
      // must be loopback or neither.
      if (listenEndpoint.address().is_unspecified() ||
          listenEndpoint.address().is_loopback() == endpoint.address().is_loopback()) {
        dialOptions.local = listenEndpoint;
        break;
      }
    }
  }
  transport::AsyncDial(io_, endpoint, d.ctx, dialOptions,
                       [this, peer = d.peer, dialId = d.dialId](Result<tcp::socket> r) {
                         if (stopped_) return;
                         auto it = dials_.find(peer);
                         if (it == dials_.end() || it->second->dialId != dialId) return;
                         Dial& d = *it->second;
                         if (!r) {
                           d.lastError = r.error();
                           dialNextEndpoint(d);
                           return;
                         }
                         // Checked again because the room may have been taken while the attempt
                         // ran.
                         if (!roomForOutbound(true)) {
                           d.lastError = ErrConnectionLimit;
                           dialNextEndpoint(d);
                           return;
                         }
                         auto c = addConn(std::move(*r), Direction::kOutbound, d.expectedKey);
                         c->dialedFor = peer;
                         c->respond = d.respond;
                         // Kept so that cancelWaiter can fail the connection while it is being set
                         // up.
                         d.attemptConn = c;
                         startConn(c);
                       });
}

void Loop::finishDial(const PeerID& peer, Result<ConnPtr> r) {
  auto it = dials_.find(peer);
  if (it == dials_.end()) return;
  auto d = std::move(it->second);
  // Erased before the waiters run, so one that dials this peer again starts afresh instead of
  // joining a finished dial.
  dials_.erase(it);
  d->cancel();
  for (auto& [waiter, done] : d->waiters) done(r);
}

void Loop::connect(std::shared_ptr<Op<void>> op, PeerID peer, std::vector<Multiaddr> addrs) {
  assertOnLoop();
  if (readyConnTo(peer, false)) {
    op->Settle({});
    return;
  }
  std::vector<Multiaddr> known;
  if (hooks_.peerstore) {
    hooks_.peerstore->AddAddrs(peer, addrs, peerstore::kAddressTTL);
    known = hooks_.peerstore->Addrs(peer);
  }
  // The caller's addresses first, in its order.
  for (const Multiaddr& m : known) {
    // Given A, B with B, C known, the dial tries A, B, C.
    if (std::find(addrs.begin(), addrs.end(), m) == addrs.end()) addrs.push_back(m);
  }
  const uint64_t waiter = dialPeer(peer, addrs, [op](Result<ConnPtr> r) {
    if (r) {
      op->Settle({});
    } else {
      op->Settle(Fail(r.error()));
    }
  });
  // Settled already if dialPeer called back before returning; then there is no waiter left to
  // cancel.
  if (!op->Settled()) {
    op->onCancel = [this, peer, waiter](const Error& e) { cancelWaiter(peer, waiter, e); };
  }
}

void Loop::newStream(std::shared_ptr<Op<Stream>> op, PeerID peer, std::string protocol,
                     bool allowLimited) {
  assertOnLoop();
  if (peer == self_) {
    op->Settle(Fail(ErrDialSelf));
    return;
  }
  if (auto c = readyConnTo(peer, allowLimited)) {
    openStream(op, c, protocol);
    return;
  }
  std::vector<Multiaddr> addrs;
  if (hooks_.peerstore) addrs = hooks_.peerstore->Addrs(peer);
  const uint64_t waiter =
      dialPeer(peer, addrs, [this, op, peer, protocol, allowLimited](Result<ConnPtr> r) {
        if (op->Settled()) return;
        if (!r) {
          // No direct connection came of it, and the limited one open may not serve.
          if (!allowLimited && readyConnTo(peer, true)) {
            op->Settle(Fail(Errorf("new stream: %w: %w", ErrLimitedConnection, r.error())));
            return;
          }
          op->Settle(Fail(r.error()));
          return;
        }
        // dialPeer isn't told of allowLimited, so the connection it yields is checked here.
        if (!allowLimited && !isDirect((*r)->info)) {
          op->Settle(Fail(Errorf("new stream: %w", ErrLimitedConnection)));
          return;
        }
        openStream(op, *r, protocol);
      });
  // The callback may have run inside dialPeer; a cancel handler set by then is kept.
  if (!op->Settled() && !op->onCancel) {
    op->onCancel = [this, peer, waiter](const Error& e) { cancelWaiter(peer, waiter, e); };
  }
}

}  // namespace p2p::host
