// What a hole punch needs of the host: a dial of given addresses only, with the handshake roles
// the caller names, datagrams that open the way for the peer's QUIC dial, and the end of the
// relayed connections it made idle.

#include <utility>

#include "p2p/host/host.h"
#include "p2p/host/loop.h"
#include "p2p/host/loop_internal.h"

namespace p2p::host {

void Loop::dialDirect(std::shared_ptr<Op<void>> op, PeerID peer, std::vector<Multiaddr> addrs,
                      bool respond) {
  assertOnLoop();
  if (readyConnTo(peer, false)) {
    op->Settle({});
    return;
  }
  const uint64_t waiter = dialPeer(
      peer, addrs,
      [op](norvex::Result<ConnPtr> r) {
        if (r) {
          op->Settle({});
        } else {
          op->Settle(norvex::Fail(r.error()));
        }
      },
      respond);
  if (!op->Settled()) {
    op->onCancel = [this, peer, waiter](const norvex::Error& e) { cancelWaiter(peer, waiter, e); };
  }
}

void Loop::closeIdleRelayed(std::shared_ptr<Op<size_t>> op, PeerID peer) {
  assertOnLoop();
  size_t closed = 0;
  auto it = readyConns_.find(peer);
  if (it != readyConns_.end() && readyConnTo(peer, false)) {
    auto conns = it->second;  // failConn takes each out of the list
    for (const auto& c : conns) {
      if (isDirect(c->info) || c->closed() || !c->streamHandles.empty()) continue;
      failConn(c, ErrClosedLocally);
      closed++;
    }
  }
  op->Settle(closed);
}

size_t Host::CloseIdleRelayed(const PeerID& peer) {
  auto r = loop_->Call<size_t>(norvex::Context::Background(), [loop = loop_.get(), peer](auto op) {
    loop->closeIdleRelayed(std::move(op), peer);
  });
  return r ? *r : 0;
}

norvex::Result<void> Host::DialDirect(const norvex::Context& ctx, const PeerID& peer,
                                      const std::vector<Multiaddr>& addrs,
                                      DirectDialOptions options) {
  return loop_->Call<void>(ctx,
                           [loop = loop_.get(), peer, addrs, respond = options.respond](auto op) {
                             loop->dialDirect(std::move(op), peer, addrs, respond);
                           });
}

norvex::Result<void> Host::PunchQUIC(const Multiaddr& to) {
  return loop_->Call<void>(norvex::Context::Background(), [loop = loop_.get(), to](auto op) {
    loop->punchQuic(std::move(op), to);
  });
}

}  // namespace p2p::host
