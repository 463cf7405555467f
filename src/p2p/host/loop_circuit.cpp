/*
 * Runs a connection inside a stream of another one. The stream's bytes are copied to and from one
 * end of a local socket pair, while the other end is registered through addConn and started like
 * an accepted socket. admitRelayed answers in advance whether an inbound one would fit, and
 * adoptRelayed repeats that check before it builds the pair. From then on pipeStep moves the data,
 * and a completed socket read or write enters it again, until both directions have ended or an
 * error drops the stream. What is in flight is kept in the Pipe, which the pending handlers share
 * with the stream's state.
 */
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "p2p/host/loop_internal.h"

namespace p2p::host {
namespace {

using asio::ip::tcp;
using norvex::Errorf;
using norvex::Fail;
using norvex::Result;

// Two connected sockets for a relayed connection and its splice. The pair is a Unix one; asio's
// TCP socket type carries it, since both are plain stream descriptors to the reactor and the
// connection never asks them for addresses.
Result<std::pair<tcp::socket, tcp::socket>> socketPair(asio::io_context& io) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return Fail(Errorf("socket pair: %s", std::strerror(errno)));
  }
  tcp::socket a(io);
  tcp::socket b(io);
  asio::error_code ec;
  a.assign(tcp::v4(), fds[0], ec);
  if (!ec) b.assign(tcp::v4(), fds[1], ec);
  if (ec) {
    // A successful assign hands the descriptor to its socket, which closes it on return. So fds[0]
    // is closed by hand only if the first assign failed, while fds[1] has no owner on either
    // failing path.
    if (!a.is_open()) ::close(fds[0]);
    ::close(fds[1]);
    return Fail(Errorf("socket pair: %s", ec.message()));
  }
  a.non_blocking(true, ec);
  b.non_blocking(true, ec);
  return std::pair<tcp::socket, tcp::socket>(std::move(a), std::move(b));
}

}  // namespace

// Unties the Stream object from its loop and hands the handle to the caller; the state the loop
// keeps under that handle is not touched.
uint64_t Loop::detachStream(Stream& s) {
  const uint64_t handle = s.handle_;
  s.loop_.reset();
  s.handle_ = 0;
  return handle;
}

void Loop::admitRelayed(std::shared_ptr<Op<bool>> op, PeerID relay) {
  assertOnLoop();
  ConnPtr carrier = readyConnTo(relay, false);
  auto endpoint = carrier ? remoteEndpoint(carrier->info.remoteAddr) : Fail(ErrNoAddresses);
  // Passing false asks without displacing a pending handshake; adoptRelayed asks again with
  // displacement, since the counts may have changed by then.
  op->Settle(endpoint && admitInbound(*endpoint, false));
}

void Loop::adoptRelayed(std::shared_ptr<Op<ConnInfo>> op, uint64_t carrier, Direction direction,
                        PeerID peer, Multiaddr remoteAddr, bool limited) {
  assertOnLoop();
  StreamState* s = findStream(carrier);
  auto refuse = [&](const norvex::Error& err) {
    if (s != nullptr) {
      ConnPtr c = s->conn;
      // The reset goes out before failure is set, and only on a stream that has not failed yet.
      if (c && !c->closed() && !s->failure) muxReset(*c, *s);
      if (!s->failure) s->failure = ErrStreamReset;
      dropStream(carrier);
      if (c) drive(c);
    }
    op->Settle(Fail(Errorf("adopt relayed stream: %w", err)));
  };
  if (s == nullptr || !s->conn || s->conn->closed() || s->failure) {
    refuse(ErrStreamClosed);
    return;
  }
  ConnPtr outer = s->conn;
  std::optional<crypto::PublicKey> expectedKey;
  asio::ip::address source;
  if (direction == Direction::kOutbound) {
    // The outbound side takes the expected key from the peer ID itself, so an ID that yields no
    // key is refused. Inbound leaves expectedKey empty.
    auto key = KeyFromPeerID(peer);
    if (!key) {
      refuse(key.error());
      return;
    }
    expectedKey = *key;
    if (!roomForOutbound(true)) {
      refuse(ErrConnectionLimit);
      return;
    }
  } else {
    // Counted as a connection from the relay's address, under the inbound limits.
    auto from = remoteEndpoint(outer->info.remoteAddr);
    if (!from || !admitInbound(*from)) {
      refuse(ErrConnectionLimit);
      return;
    }
    source = handshakeSource(from->address());
  }
  auto pair = socketPair(io_);
  if (!pair) {
    refuse(pair.error());
    return;
  }
  s->heldByStream = false;
  s->pipe = std::make_shared<Pipe>(std::move(pair->second));
  // The pair has no IP endpoints to report, so the addresses are supplied: the caller's remote one
  // and the carrier's local one.
  auto c = addConn(std::move(pair->first), direction, expectedKey,
                   std::pair(std::move(remoteAddr), outer->info.localAddr));
  c->info.limited = limited;
  c->source = source;
  if (direction == Direction::kOutbound) {
    c->upgraded = [op](Result<ConnInfo> r) { op->Settle(std::move(r)); };
    // A weak pointer, because the connection's upgraded callback holds op: a strong one here would
    // close a cycle and keep both alive.
    op->onCancel = [this, weak = std::weak_ptr<Conn>(c)](const norvex::Error& e) {
      if (auto c = weak.lock()) failConn(c, e);
    };
  } else {
    // Inbound settles at once, before the handshake; outbound waits for the upgraded callback,
    // which failConn also calls on an early failure.
    op->Settle(c->info);
  }
  startConn(c);
  pipeStep(*s);
  drive(outer);
}

// At most one socket write and one socket read are pending per pipe, guarded by writing and
// reading, so calling this again at any moment is harmless to the buffers in use.
void Loop::pipeStep(StreamState& s) {
  std::shared_ptr<Pipe> p = s.pipe;
  ConnPtr c = s.conn;
  if (!c || c->closed() || s.failure) {
    dropStream(s.handle);
    return;
  }
  const uint64_t handle = s.handle;
  // Carrier to socket: the next chunk once the last one is written.
  if (!p->writing && !p->downEnded) {
    p->down.resize(kPipeChunk);
    size_t n = 0;
    // Bytes buffered earlier precede anything still in the muxer, so they go first. If kPipeChunk
    // were 4, ten early bytes would leave as 4, 4 and 2, and muxRead would be reached only on the
    // step after.
    if (s.earlyDataRead < s.earlyData.size()) {
      n = std::min(p->down.size(), s.earlyData.size() - s.earlyDataRead);
      std::memcpy(p->down.data(), s.earlyData.data() + s.earlyDataRead, n);
      s.earlyDataRead += n;
      if (s.earlyDataRead == s.earlyData.size()) {
        s.earlyData = {};
        s.earlyDataRead = 0;
      }
      chargeEarly(s);
    } else if (!s.eof) {
      auto r = muxRead(*c, s, p->down);
      if (!r) {
        failPipe(s, r.error());
        return;
      }
      n = r->n;
      if (r->eof) s.eof = true;
    }
    p->down.resize(n);
    if (n > 0) {
      p->writing = true;
      asio::async_write(p->socket, asio::buffer(p->down),
                        [this, p, handle](const asio::error_code& ec, size_t) {
                          p->writing = false;
                          if (stopped_) return;
                          StreamState* s = findStream(handle);
                          // The stream may have been dropped while the write ran, so it is looked
                          // up by handle, and the pipe must still be the same one. Capturing p
                          // keeps the buffer alive until then.
                          if (s == nullptr || s->pipe != p) return;
                          // Copied first, since the step below may drop the stream and its state
                          // with it.
                          ConnPtr c = s->conn;
                          if (ec) {
                            failPipe(*s, Errorf("relayed connection: %s", ec.message()));
                          } else {
                            pipeStep(*s);
                          }
                          if (c) drive(c);
                        });
    } else if (s.eof) {
      // Reached only with nothing left to write: if the last read brings bytes along with eof,
      // they are written first and the next step ends this direction.
      p->downEnded = true;
      asio::error_code ignored;
      p->socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
  }
  // Socket to carrier: what the send window takes, then the next read. While a read runs, up is
  // its buffer.
  if (!p->reading && p->upSent < p->up.size()) {
    auto w = muxWrite(*c, s, std::span<const uint8_t>(p->up).subspan(p->upSent));
    if (!w) {
      failPipe(s, w.error());
      return;
    }
    // The muxer may take less than offered. With 10 bytes in up and 6 taken, upSent is 6 and no
    // new read starts; a later step offers the remaining 4.
    p->upSent += *w;
  }
  if (p->upSent == p->up.size() && !p->reading && !p->upEnded) {
    if (p->upEof) {
      p->upEnded = true;
      s.writeClosed = true;
      if (auto r = muxCloseWrite(*c, s); !r) {
        failPipe(s, r.error());
        return;
      }
    } else {
      p->up.resize(kPipeChunk);
      p->upSent = 0;
      p->reading = true;
      p->socket.async_read_some(asio::buffer(p->up),
                                [this, p, handle](const asio::error_code& ec, size_t n) {
                                  p->reading = false;
                                  if (stopped_) return;
                                  StreamState* s = findStream(handle);
                                  if (s == nullptr || s->pipe != p) return;
                                  ConnPtr c = s->conn;
                                  if (ec == asio::error::eof) {
                                    // Drops the full-size read buffer, so that upSent and the size
                                    // are both 0 and the step goes on to close the write side
                                    // instead of sending stale bytes.
                                    p->up.clear();
                                    p->upEof = true;
                                    pipeStep(*s);
                                  } else if (ec) {
                                    failPipe(*s, Errorf("relayed connection: %s", ec.message()));
                                  } else {
                                    p->up.resize(n);
                                    pipeStep(*s);
                                  }
                                  if (c) drive(c);
                                });
    }
  }
  // Both ways ended: the carrier has done its work.
  if (p->downEnded && p->upEnded && !p->writing) dropStream(handle);
}

// Ends the splice on an error from either side. The stream is dropped here, so callers return
// without touching s again.
void Loop::failPipe(StreamState& s, const norvex::Error& err) {
  ConnPtr c = s.conn;
  if (c && !c->closed() && !s.failure) muxReset(*c, s);
  if (!s.failure) s.failure = err;
  dropStream(s.handle);
}

}  // namespace p2p::host
