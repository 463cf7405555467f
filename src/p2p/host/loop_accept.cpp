#include "p2p/host/loop_internal.h"

namespace p2p::host {
namespace {

using asio::ip::tcp;

}  // namespace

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
        if (conns_.size() >= options_.maxConnections ||
            inboundInHandshake() >= options_.maxPendingInbound) {
          asio::error_code ignored;
          socket.close(ignored);
        } else {
          transport::ConfigureConnection(socket);
          startConn(addConn(std::move(socket), Direction::kInbound, std::nullopt));
        }
        acceptNext(listener);
      });
}

size_t Loop::inboundInHandshake() const {
  size_t n = 0;
  for (const auto& [id, c] : conns_) {
    if (c->direction == Direction::kInbound && c->stage != Stage::kMuxed) ++n;
  }
  return n;
}

}  // namespace p2p::host
