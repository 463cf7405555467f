// QUIC connections of the host. A QUIC connection brings its own security (TLS) and its own
// streams, so it skips the Noise and Yamux upgrade: each libp2p stream is one bidirectional QUIC
// stream with multistream-select on it, its half-close is QUIC's FIN and its reset QUIC's
// RESET_STREAM with STOP_SENDING. Everything else (negotiation, reads, writes, deadlines, served
// protocols, limits) is the loop's common stream code, which reaches the QUIC stream through the
// mux* calls.

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "norvex/base/random.h"
#include "p2p/host/loop_internal.h"
#include "p2p/quic/endpoint.h"

namespace p2p::host {
namespace {

using asio::ip::udp;
using norvex::Error;
using norvex::Errorf;
using norvex::Fail;
using norvex::Result;

// Unacknowledged bytes one stream may have queued before its writes wait: QUIC keeps them until
// the peer acknowledges them, so this bounds what a writer can make us hold.
constexpr size_t kQuicSendBuffer = 1 << 20;
// A hole punch's datagram: random bytes, which no QUIC endpoint takes for a packet of its own.
constexpr size_t kPunchSize = 64;

// Wrapped with %w in quicEndpoint, so a caller can tell an old-draft address from one refused for
// another reason.
const Error ErrQUICDraft29 =
    norvex::NewError("QUIC draft-29 (/quic) is not supported, only QUIC v1 (/quic-v1)");

// A v4 peer seen through a v6 socket has a v4-mapped address; undoing that gives limits and
// multiaddrs one form for it.
asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

udp::endpoint toUDP(const transport::Endpoint& e) { return {e.address(), e.port()}; }

// The host's limits as QUIC's own: stream credit is the stream limit, a stream's window is at
// most the host's stream buffer, and the windows are held in the budget Yamux's are.
quic::Options quicOptions(const Options& options, std::shared_ptr<yamux::MemoryBudget> budget) {
  quic::Options o;
  o.MaxStreams = options.maxStreamsPerConnection;
  o.StreamWindow = std::min<uint64_t>(o.StreamWindow, options.maxStreamBuffer);
  // Must follow the cut of StreamWindow: with maxStreamBuffer at 100 KiB, neither window can then
  // end up above 100 KiB.
  o.InitialStreamWindow = std::min<uint64_t>(o.InitialStreamWindow, o.StreamWindow);
  o.Budget = std::move(budget);
  o.HandshakeTimeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(options.handshakeTimeout);
  o.MaxPendingHandshakes = options.maxPendingInbound;
  return o;
}

}  // namespace

// Accepts exactly three transport parts: IP, UDP and quic-v1. Listening and punching both go
// through here, so they refuse the same addresses.
Result<transport::Endpoint> quicEndpoint(const Multiaddr& m) {
  // Through a relay reached over QUIC: the QUIC part names the relay, not the peer.
  if (m.HasProtocol(multiformats::kProtoP2PCircuit)) {
    return Fail(Errorf("unsupported address %s", m.ToString()));
  }
  std::string text;
  const auto parts = transportParts(m, text);
  // Tested before the general shape, so that a draft-29 address gets its own error and not the
  // plain one.
  if (m.HasProtocol(multiformats::kProtoQUIC)) {
    return Fail(Errorf("unsupported address %s: %w", text, ErrQUICDraft29));
  }
  const bool ip = !parts.empty() && (parts[0].Code() == multiformats::kProtoIP4 ||
                                     parts[0].Code() == multiformats::kProtoIP6);
  // The size is tested first, so parts[1] and parts[2] are read only when there are three parts.
  if (!ip || parts.size() != 3 || parts[1].Code() != multiformats::kProtoUDP ||
      parts[2].Code() != multiformats::kProtoQUICV1) {
    return Fail(Errorf("unsupported address %s", text));
  }
  return transport::Endpoint(ipAddress(parts[0]), *m.PortForProtocol(multiformats::kProtoUDP));
}

// Goes through text and the parser; text that does not parse gives an empty Multiaddr, not an
// error.
Multiaddr fromQuicEndpoint(const udp::endpoint& ep) {
  const asio::ip::address a = unmapped(ep.address());
  std::string text = a.is_v4() ? "/ip4/" : "/ip6/";
  text += a.to_string() + "/udp/" + std::to_string(ep.port()) + "/quic-v1";
  auto m = Multiaddr::Parse(text);
  return m ? *m : Multiaddr();
}

// ---- streams

Result<yamux::ReadResult> quicRead(const StreamState& s, std::span<uint8_t> buf) {
  QuicStream& q = *s.quic;
  // A reset is reported ahead of any data. Further down, n of 0 without eof means that nothing has
  // come yet.
  if (q.reset) return Fail(ErrStreamReset);
  const size_t n = std::min(buf.size(), q.in.size() - q.inRead);
  if (n > 0) std::memcpy(buf.data(), q.in.data() + q.inRead, n);
  q.inRead += n;
  // Read bytes are skipped by inRead and removed in bulk. With 200 KiB buffered nothing moves at
  // 64 KiB read, but at 100 KiB the remaining 100 KiB shift down, so a shift never moves more
  // bytes than it removes.
  if (q.inRead == q.in.size()) {
    q.in.clear();
    q.inRead = 0;
  } else if (q.inRead >= 64 * 1024 && q.inRead * 2 >= q.in.size()) {
    q.in.erase(q.in.begin(), q.in.begin() + static_cast<ptrdiff_t>(q.inRead));
    q.inRead = 0;
  }
  // The peer's credit follows what was read, also after the stream ended: the connection's
  // window counts these bytes too.
  if (n > 0 && q.stream) q.stream->Consumed(n);
  // A fin with bytes still unread stays hidden; the read that empties the buffer returns the last
  // bytes and eof together.
  return yamux::ReadResult{.n = n, .eof = q.fin && q.in.empty()};
}

// Takes what fits and returns that count, which is 0 when the send buffer is full. The caller
// keeps the rest until the stream is writable again.
Result<size_t> quicWrite(StreamState& s, std::span<const uint8_t> data) {
  QuicStream& q = *s.quic;
  if (q.reset) return Fail(ErrStreamReset);
  if (q.finSent || (q.ended && q.stream)) return Fail(ErrStreamClosed);
  if (!q.stream) {
    // Only the negotiation's first words come before the stream does.
    q.pending.insert(q.pending.end(), data.begin(), data.end());
    return data.size();
  }
  // With 1,000,000 bytes buffered, 48,576 are left of the 1,048,576, so a write of 100,000 returns
  // 48,576.
  const size_t buffered = q.stream->Buffered();
  const size_t n =
      std::min(data.size(), buffered >= kQuicSendBuffer ? 0 : kQuicSendBuffer - buffered);
  if (n > 0) q.stream->Write(data.first(n), false);
  return n;
}

void quicCloseWrite(StreamState& s) {
  QuicStream& q = *s.quic;
  if (q.finSent || q.ended || !q.stream) return;
  // Makes a second call do nothing and quicWrite refuse data after the FIN.
  q.finSent = true;
  q.stream->Write({}, true);
}

// Drops both directions at once; only the first call acts. If the stream is still being opened,
// ended tells requestQuicStream to reset it on arrival.
void quicReset(StreamState& s) {
  QuicStream& q = *s.quic;
  if (q.ended) return;
  q.ended = true;
  q.in.clear();
  q.inRead = 0;
  q.pending.clear();
  if (auto stream = q.stream) {
    // Its close comes back to nobody: the caller deals with the stream's state itself.
    stream->SetHandlers({});
    stream->OnSent(nullptr);
    stream->Reset(0);
  }
}

size_t quicUnread(const StreamState& s) { return s.quic->in.size() - s.quic->inRead; }

// Ties a QUIC stream to the loop's state. The QUIC callbacks only record what happened and queue
// quicStep, so the common stream code is not entered from inside them.
void Loop::attachQuicStream(StreamState& s, std::shared_ptr<quic::Stream> qs) {
  if (!s.quic) s.quic = std::make_shared<QuicStream>();
  std::shared_ptr<QuicStream> q = s.quic;
  q->stream = qs;
  // The handlers live in the QUIC stream, which QuicStream holds; a strong pointer in them would
  // be a cycle that keeps both alive.
  const std::weak_ptr<QuicStream> weak = q;
  auto step = [this, handle = s.handle, weak] {
    auto q = weak.lock();
    // Ten callbacks before the posted task runs give one step, which sees everything they stored.
    if (!q || q->stepQueued) return;
    q->stepQueued = true;
    asio::post(io_, [this, handle, weak] {
      auto q = weak.lock();
      if (!q) return;
      // Cleared before the step, so that an event raised during it queues another one and is not
      // lost.
      q->stepQueued = false;
      if (!stopped_) quicStep(handle);
    });
  };
  qs->SetHandlers({
      .OnData =
          [weak, step](norvex::ByteView data, bool fin) {
            auto q = weak.lock();
            if (!q || q->ended) return;
            q->in.insert(q->in.end(), data.begin(), data.end());
            if (fin) q->fin = true;
            step();
          },
      .OnClose =
          [weak, step](Result<void> r) {
            auto q = weak.lock();
            if (!q || q->ended) return;
            // Bytes already in the buffer stay readable after a close; only the peer's reset,
            // below, discards them.
            q->ended = true;
            // The connection's end is told by the connection, for all its streams at once.
            if (!r && norvex::IsError(r.error(), quic::ErrStreamReset)) {
              q->reset = true;
              q->in.clear();
              q->inRead = 0;
            }
            step();
          },
  });
  // A writer stopped by a full send buffer goes on from here: the step ends in streamWritable.
  qs->OnSent(step);
  // The negotiation's first words were held while the stream was opening and must go out ahead of
  // later writes.
  if (!q->pending.empty()) {
    qs->Write(q->pending, false);
    q->pending = {};
  }
  step();
}

// Works from the handle because the stream may have been dropped between the posting and the run.
void Loop::quicStep(uint64_t handle) {
  StreamState* s = findStream(handle);
  if (s == nullptr || !s->quic) return;
  if (s->quic->reset) {
    if (!s->failure) failStream(*s, ErrStreamReset);
    return;
  }
  // Set before streamReadable runs, so that the common code already knows of the remote's end when
  // it reads.
  if (s->quic->fin) s->remoteFin = true;
  streamReadable(*s);
  // Looked up again: handling the read may have dropped the stream and left the pointer dangling.
  if ((s = findStream(handle)) != nullptr) streamWritable(*s);
}

// The answer may come after the stream or the loop has ended, so the callback finds the state anew
// by its handle.
void Loop::requestQuicStream(const ConnPtr& c, uint64_t handle) {
  c->quic->OpenStream([this, handle](Result<std::shared_ptr<quic::Stream>> r) {
    StreamState* s = stopped_ ? nullptr : findStream(handle);
    if (s == nullptr || !s->quic || s->quic->ended || s->failure) {
      // Given up meanwhile.
      if (r) (*r)->Reset(0);
      return;
    }
    if (!r) {
      s->failure = r.error();
      // Taken out before dropStream, which may destroy the state that holds it; the opener is told
      // last.
      auto openOp = std::move(s->openOp);
      dropStream(handle);
      if (openOp) openOp->Settle(Fail(Errorf("new stream: %w", r.error())));
      return;
    }
    attachQuicStream(*s, std::move(*r));
  });
}

// The peer opened this stream, so we take the listening side of multistream-select, under a time
// limit from the start.
void Loop::acceptQuicStream(const ConnPtr& c, std::shared_ptr<quic::Stream> qs) {
  auto s = std::make_unique<StreamState>();
  s->handle = nextStreamHandle_++;
  s->conn = c;
  s->peer = c->info.remotePeer;
  // A key of our own count, not QUIC's stream id; it only has to be unique within the connection.
  s->yamuxId = c->nextStreamKey++;
  // Asked during the negotiation, so protocols registered or removed since the stream came are
  // taken into account.
  s->multistreamListener.emplace([this](std::string_view p) {
    return handlers_.contains(std::string(p)) || loopServices_.contains(std::string(p));
  });
  c->streamHandles[s->yamuxId] = s->handle;
  StreamState& state = *s;
  // The map takes over the pointer but the object does not move, so state stays valid. It must be
  // in the table for quicStep to find it.
  streams_[s->handle] = std::move(s);
  armLimit(state, norvex::Context::Clock::now() + kNegotiationTimeout);
  attachQuicStream(state, std::move(qs));
}

// ---- connections

Result<std::shared_ptr<const quic::Credentials>> Loop::quicCredentials() {
  // Made at first use and then shared by listeners and dialers. A failure is not remembered, so
  // the next call tries again.
  if (!quicCredentials_) {
    auto made = quic::Credentials::Make(options_.identity);
    if (!made) return Fail(Errorf("quic credentials: %w", made.error()));
    quicCredentials_ = *std::move(made);
  }
  return quicCredentials_;
}

norvex::Result<void> Loop::listenQuic(const Multiaddr& m) {
  auto endpoint = quicEndpoint(m);
  if (!endpoint) return Fail(Errorf("listen: %w", endpoint.error()));
  auto credentials = quicCredentials();
  if (!credentials) return Fail(Errorf("listen %s: %w", m.String(), credentials.error()));
  auto ep = quic::Endpoint::Listen(io_, *std::move(credentials), toUDP(*endpoint),
                                   quicOptions(options_, budget_));
  if (!ep) return Fail(Errorf("listen %s: %w", m.String(), ep.error()));
  // Read back from the socket, since a requested port 0 becomes a real one only when bound; this
  // is what addrs_ lists.
  const udp::endpoint local = (*ep)->LocalEndpoint();
  (*ep)->OnConnection([this, local](std::shared_ptr<quic::Connection> q) {
    if (stopped_) {
      q->Close();
      return;
    }
    adoptQuic(std::move(q), local, Direction::kInbound, std::nullopt);
  });
  addrs_.push_back(fromQuicEndpoint(local));
  quicListeners_.push_back(std::move(*ep));
  return {};
}

// Prefers a listening socket, so that the remote sees our listen port as the source. Otherwise one
// dial socket per IP family is made on demand and kept.
Result<std::shared_ptr<quic::Endpoint>> Loop::quicDialEndpoint(const udp::endpoint& remote) {
  if (options_.dialFromListenPort) {
    for (const auto& ep : quicListeners_) {
      const udp::endpoint local = ep->LocalEndpoint();
      if (local.protocol() != remote.protocol()) continue;
      // A wildcard socket serves any remote of its family. A bound one must match on loopback: one
      // bound to loopback is passed over for an outside remote.
      if (local.address().is_unspecified() ||
          local.address().is_loopback() == remote.address().is_loopback()) {
        return ep;
      }
    }
  }
  const bool v6 = remote.address().is_v6();
  // A reference to the slot, filled only once the socket is open, so a failed attempt leaves it
  // empty for the next dial.
  std::shared_ptr<quic::Endpoint>& dialer = quicDialers_[v6 ? 1 : 0];
  if (!dialer) {
    const udp::endpoint any(v6 ? udp::v6() : udp::v4(), 0);
    auto credentials = quicCredentials();
    if (!credentials) return Fail(credentials.error());
    auto ep =
        quic::Endpoint::Listen(io_, *std::move(credentials), any, quicOptions(options_, budget_));
    if (!ep) return Fail(Errorf("quic dial socket: %w", ep.error()));
    // Not a listener: nobody was told of its port, so what arrives there is refused.
    (*ep)->OnConnection([](std::shared_ptr<quic::Connection> q) { q->Close(); });
    dialer = std::move(*ep);
  }
  return dialer;
}

// Tries one endpoint of the dial. Each failure is kept in lastError and hands over to
// dialNextEndpoint; success goes to adoptQuic.
void Loop::dialQuic(Dial& d, const transport::Endpoint& endpoint) {
  const udp::endpoint remote = toUDP(endpoint);
  auto ep = quicDialEndpoint(remote);
  if (!ep) {
    d.lastError = ep.error();
    dialNextEndpoint(d);
    return;
  }
  const udp::endpoint local = (*ep)->LocalEndpoint();
  (*ep)->Dial(
      remote, d.peer,
      [this, peer = d.peer, dialId = d.dialId, local](Result<std::shared_ptr<quic::Connection>> r) {
        // The peer alone is not enough: this dial may have ended and a newer one to the same peer
        // begun, which dialId tells apart.
        auto it = stopped_ ? dials_.end() : dials_.find(peer);
        if (it == dials_.end() || it->second->dialId != dialId) {
          if (r) (*r)->Close();
          return;
        }
        Dial& d = *it->second;
        if (!r) {
          d.lastError = r.error();
          dialNextEndpoint(d);
          return;
        }
        // Checked when the connection is there, since others may have taken the room during the
        // handshake.
        if (!roomForOutbound(true)) {
          (*r)->Close();
          d.lastError = ErrConnectionLimit;
          dialNextEndpoint(d);
          return;
        }
        adoptQuic(std::move(*r), local, Direction::kOutbound, peer);
      });
}

Loop::ConnPtr Loop::adoptQuic(std::shared_ptr<quic::Connection> q, const udp::endpoint& local,
                              Direction direction, std::optional<PeerID> dialedFor) {
  const udp::endpoint remote = q->RemoteEndpoint();
  // Only inbound connections are admitted here; dialQuic has already checked the room for outbound
  // ones.
  if (direction == Direction::kInbound &&
      !admitInbound(asio::ip::tcp::endpoint(unmapped(remote.address()), remote.port()))) {
    q->Close();
    return nullptr;
  }
  // Conn is built around a TCP socket; this one is never opened here, as the traffic runs through
  // c->quic.
  auto c = std::make_shared<Conn>(io_, asio::ip::tcp::socket(io_));
  c->id = nextConnId_++;
  c->direction = direction;
  c->info.direction = direction;
  c->info.remotePeer = q->RemotePeer();
  c->info.remoteAddr = fromQuicEndpoint(remote);
  c->info.localAddr = fromQuicEndpoint(local);
  if (auto key = KeyFromPeerID(c->info.remotePeer)) c->remoteKey = *key;
  c->source = handshakeSource(unmapped(remote.address()));
  // Security and streams are already in place, so the connection starts at the stage others reach
  // by upgrading.
  c->stage = Stage::kMuxed;
  c->quic = q;
  c->dialedFor = dialedFor;
  conns_[c->id] = c;
  // The connection's handlers hold it weakly, because Conn owns the QUIC connection that owns
  // them.
  const std::weak_ptr<Conn> weak = c;
  q->OnStream([this, weak](std::shared_ptr<quic::Stream> qs) {
    auto c = weak.lock();
    if (stopped_ || !c || c->closed()) {
      qs->Reset(0);
      return;
    }
    acceptQuicStream(c, std::move(qs));
  });
  q->OnClose([this, weak](const Error& err) {
    if (stopped_) return;
    if (auto c = weak.lock()) failConn(c, err);
  });
  // Linked to its dial before onUpgraded, which may settle or close things that depend on it.
  if (dialedFor) {
    if (auto it = dials_.find(*dialedFor); it != dials_.end()) it->second->attemptConn = c;
  }
  onUpgraded(c);
  // onUpgraded may have closed the connection, so callers get null and not a dead one.
  return c->closed() ? nullptr : c;
}

// Sends one datagram and settles without waiting for an answer: success means it was handed to the
// socket, not that a path is open.
void Loop::punchQuic(std::shared_ptr<Op<void>> op, Multiaddr to) {
  assertOnLoop();
  if (!options_.enableQUIC) {
    op->Settle(Fail(Errorf("punch %s: QUIC is not enabled", to.String())));
    return;
  }
  auto endpoint = quicEndpoint(to);
  if (!endpoint) {
    op->Settle(Fail(Errorf("punch: %w", endpoint.error())));
    return;
  }
  const udp::endpoint remote = toUDP(*endpoint);
  // The same choice of socket as dialQuic makes, so the NAT mapping this opens belongs to the port
  // a dial to that remote uses.
  auto ep = quicDialEndpoint(remote);
  if (!ep) {
    op->Settle(Fail(Errorf("punch %s: %w", to.String(), ep.error())));
    return;
  }
  std::array<uint8_t, kPunchSize> junk{};
  norvex::FillRandom(junk);
  (*ep)->SendDatagram(remote, junk);
  op->Settle({});
}

void Loop::closeQuic() {
  for (auto& ep : quicListeners_) ep->Close();
  quicListeners_.clear();
  // The slots are emptied but remain, since quicDialEndpoint indexes them by IP family.
  for (auto& ep : quicDialers_) {
    if (ep) ep->Close();
    ep.reset();
  }
}

}  // namespace p2p::host
