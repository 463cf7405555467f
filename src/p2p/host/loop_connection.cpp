#include <utility>

#include "p2p/host/loop_internal.h"

namespace p2p::host {
namespace {

using asio::ip::tcp;
using norvex::Error;
using norvex::Errorf;

}  // namespace

Loop::ConnPtr Loop::addConn(tcp::socket socket, Direction dir,
                            std::optional<crypto::PublicKey> expected) {
  auto c = std::make_shared<Conn>(io_, std::move(socket));
  c->id = nextConn_++;
  c->dir = dir;
  c->expected = expected;
  c->info.direction = dir;
  asio::error_code ec;
  c->info.remoteAddr = fromEndpoint(c->socket.remote_endpoint(ec));
  c->info.localAddr = fromEndpoint(c->socket.local_endpoint(ec));
  conns_[c->id] = c;
  return c;
}

void Loop::startRead(const ConnPtr& c) {
  if (c->reading || c->closed()) return;
  if (c->outq.size() + (c->mux ? c->mux->Output().size() : 0) >= kSendBacklog) return;
  c->reading = true;
  c->socket.async_read_some(asio::buffer(c->rbuf.get(), kReadChunk),
                            [this, c](const asio::error_code& ec, size_t n) {
                              c->reading = false;
                              if (stopped_ || c->closed()) return;
                              if (ec) {
                                failConn(c, Errorf("read: %s", ec.message()));
                                return;
                              }
                              onBytes(c, std::span<const uint8_t>(c->rbuf.get(), n));
                              if (c->closed()) return;
                              drive(c);
                              startRead(c);
                            });
}

void Loop::startWrite(const ConnPtr& c) {
  if (c->writing || c->outq.empty() || c->closed()) return;
  std::swap(c->outq, c->wbuf);
  c->outq.clear();
  c->writing = true;
  asio::async_write(c->socket, asio::buffer(c->wbuf),
                    [this, c](const asio::error_code& ec, size_t) {
                      c->writing = false;
                      if (stopped_ || c->closed()) return;
                      if (ec) {
                        failConn(c, Errorf("write: %s", ec.message()));
                        return;
                      }
                      c->wbuf.clear();
                      drive(c);
                      startRead(c);
                    });
}

void Loop::drive(const ConnPtr& c) {
  if (c->driving || c->closed()) return;
  c->driving = true;
  for (;;) {
    bool progress = false;
    if (c->mux) {
      while (auto ev = c->mux->NextEvent()) {
        onEvent(c, *ev);
        progress = true;
        if (c->closed()) break;
      }
      if (c->closed()) break;
      auto out = c->mux->Output();
      if (!out.empty() && c->outq.size() < kWriteBehind) {
        if (auto r = c->secure->Encrypt(out, c->outq); !r) {
          failConn(c, r.error());
          break;
        }
        c->mux->ConsumeOutput(out.size());
        progress = true;
      }
    }
    if (!c->writing && !c->outq.empty()) {
      startWrite(c);
      progress = true;
    }
    if (!progress || c->closed()) break;
  }
  c->driving = false;
}

void Loop::failConn(const ConnPtr& c, const Error& err) {
  if (c->closed()) return;
  const bool ready = c->stage == Stage::kMuxed;
  c->stage = Stage::kClosed;
  asio::error_code ignored;
  c->socket.close(ignored);
  c->timer.cancel();
  conns_.erase(c->id);
  if (ready) {
    auto it = peers_.find(c->info.remotePeer);
    if (it != peers_.end()) {
      std::erase(it->second, c);
      if (it->second.empty()) peers_.erase(it);
    }
  }
  auto streams = std::move(c->streams);
  c->streams.clear();
  const Error streamErr = Errorf("%w: %w", ErrConnectionClosed, err);
  for (auto& [id, handle] : streams) {
    if (StreamState* s = findStream(handle)) {
      // What arrived before the end stays readable, like data in a socket's buffer.
      while (s->negotiated && !s->readClosed && !s->eof && !s->failure) {
        auto r = muxRead(*c, *s, scratch_);
        if (!r) break;
        s->early.insert(s->early.end(), scratch_.begin(), scratch_.begin() + r->n);
        if (r->eof) s->eof = true;
        if (r->n == 0) break;
      }
      s->conn.reset();
      failStream(*s, streamErr);
    }
  }
  c->msDialer.reset();
  c->msListener.reset();
  c->hs.reset();
  c->secure.reset();
  c->mux.reset();
  if (c->dialFor) {
    auto it = dials_.find(*c->dialFor);
    if (it != dials_.end() && it->second->attempt == c) {
      Dial& d = *it->second;
      d.attempt.reset();
      d.lastErr = err;
      dialNext(d);
    }
  }
}

Loop::ConnPtr Loop::connFor(const PeerID& peer, bool allowLimited) const {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return nullptr;
  ConnPtr limited;
  for (const auto& c : it->second) {
    if (c->closed()) continue;
    if (isDirect(c->info)) return c;
    if (!limited) limited = c;
  }
  return allowLimited ? limited : nullptr;
}

}  // namespace p2p::host
