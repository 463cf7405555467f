#include <algorithm>
#include <map>

#include "p2p/host/loop_internal.h"

namespace p2p::host {
namespace {

using asio::ip::tcp;

}  // namespace

asio::ip::address handshakeSource(const asio::ip::address& a) {
  if (a.is_v4()) return a;
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), uint8_t{0});
  return asio::ip::address_v6(bytes);
}

void Loop::acceptNext(size_t listener) {
  listeners_[listener].async_accept(
      [this, listener](const asio::error_code& ec, tcp::socket socket) {
        if (stopped_ || ec == asio::error::operation_aborted) return;
        if (ec) {
          // Out of descriptors and the like: try again a little later rather than spin.
          auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(50));
          timer->async_wait([this, listener, timer](const asio::error_code& e) {
            if (!e && !stopped_) acceptNext(listener);
          });
          return;
        }
        asio::error_code remoteError;
        const auto remote = socket.remote_endpoint(remoteError);
        if (remoteError || !admitInbound(remote)) {
          asio::error_code ignored;
          socket.close(ignored);
        } else {
          transport::ConfigureConnection(socket);
          auto c = addConn(std::move(socket), Direction::kInbound, std::nullopt);
          c->source = handshakeSource(remote.address());
          startConn(c);
        }
        acceptNext(listener);
      });
}

bool Loop::admitInbound(const tcp::endpoint& remote, bool displace) {
  if (conns_.size() >= options_.maxConnections) return false;
  const auto from = handshakeSource(remote.address());
  struct Source {
    size_t pending = 0;
    ConnPtr oldest;
  };
  std::map<asio::ip::address, Source> sources;
  size_t inbound = 0;
  size_t pending = 0;
  for (const auto& [id, c] : conns_) {
    if (c->direction != Direction::kInbound) continue;
    ++inbound;
    if (c->stage == Stage::kMuxed) continue;
    ++pending;
    Source& s = sources[c->source];
    ++s.pending;
    if (!s.oldest || c->id < s.oldest->id) s.oldest = c;
  }
  if (inbound >= options_.maxInboundConnections) return false;
  const auto own = sources.find(from);
  const size_t mine = own == sources.end() ? 0 : own->second.pending;
  if (mine >= options_.maxPendingInboundPerAddr) return false;
  if (pending < options_.maxPendingInbound) return true;
  // Every pending slot is taken: the busiest address gives up its oldest handshake, unless the
  // newcomer's address is as busy itself. Among equally busy addresses the oldest handshake goes.
  const Source* busiest = nullptr;
  for (const auto& [addr, s] : sources) {
    if (!busiest || s.pending > busiest->pending ||
        (s.pending == busiest->pending && s.oldest->id < busiest->oldest->id)) {
      busiest = &s;
    }
  }
  if (busiest == nullptr || busiest->pending <= mine) return false;
  if (displace) failConn(busiest->oldest, ErrHandshakeDisplaced);
  return true;
}

bool Loop::roomForOutbound(bool evict) {
  if (conns_.size() < options_.maxConnections) return true;
  // Inbound connections make way for ours: a handshake under way first (the oldest), else an
  // upgraded one with the fewest streams, the newest of them, since long-lived ones are worth more.
  ConnPtr victim;
  auto better = [](const Conn& c, const Conn& than) {
    const bool pending = c.stage != Stage::kMuxed;
    const bool thanPending = than.stage != Stage::kMuxed;
    if (pending != thanPending) return pending;
    if (pending) return c.id < than.id;
    if (c.streamHandles.size() != than.streamHandles.size()) {
      return c.streamHandles.size() < than.streamHandles.size();
    }
    return c.id > than.id;
  };
  for (const auto& [id, c] : conns_) {
    if (c->direction != Direction::kInbound || c->closed()) continue;
    if (!victim || better(*c, *victim)) victim = c;
  }
  if (!victim) return false;
  if (evict) failConn(victim, ErrClosedForDial);
  return true;
}

}  // namespace p2p::host
