#include "p2p/host/loop.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "p2p/crypto/sodium.h"
#include "p2p/multistream/multistream.h"
#include "p2p/noise/handshake.h"

namespace p2p::host {
namespace {

using asio::ip::tcp;
using norvex::Error;
using norvex::Errorf;
using norvex::Fail;
using norvex::Result;
using TimePoint = norvex::Context::TimePoint;

// Bytes taken from the socket per read.
constexpr size_t kReadChunk = 256 * 1024;
// Encrypted bytes waiting behind the write in flight; beyond it the muxer's own output limit
// holds the data back.
constexpr size_t kWriteBehind = 1024 * 1024;
// Reading stops while this much waits to be sent: a peer that does not read our answers to its
// frames (window updates, pings) cannot make them pile up.
constexpr size_t kSendBacklog = 8 * 1024 * 1024;

const Error ErrHandshakeTimeout = norvex::NewError("connection upgrade timed out");
const Error ErrNegotiationEnded = norvex::NewError("stream ended during protocol negotiation");
const Error ErrClosedLocally = norvex::NewError("closed by the local side");

bool isQUIC(const Multiaddr& m) { return m.String().find("/quic-v1") != std::string::npos; }

// Relayed connections carry /p2p-circuit in their address; they count as limited whatever the
// relay lets through.
bool isDirect(const ConnInfo& info) {
  return !info.limited && info.remoteAddr.String().find("/p2p-circuit") == std::string::npos;
}

Result<transport::Endpoint> toEndpoint(const Multiaddr& m) {
  std::string text = m.String();
  // A trailing peer id names whom the address reaches; the dial checks that through Noise.
  if (const size_t p2p = text.find("/p2p/"); p2p != std::string::npos) text.resize(p2p);
  const bool v4 = text.starts_with("/ip4/");
  const bool v6 = text.starts_with("/ip6/");
  const size_t tcp = text.find("/tcp/");
  if ((!v4 && !v6) || tcp == std::string::npos || text.find('/', tcp + 5) != std::string::npos) {
    return Fail(Errorf("unsupported address %s", text));
  }
  asio::error_code ec;
  auto addr = asio::ip::make_address(text.substr(5, tcp - 5), ec);
  if (ec || addr.is_v4() != v4) return Fail(Errorf("unsupported address %s", text));
  const int port = std::stoi(text.substr(tcp + 5));
  return transport::Endpoint(addr, static_cast<uint16_t>(port));
}

Multiaddr fromEndpoint(const transport::Endpoint& ep) {
  std::string text = ep.address().is_v4() ? "/ip4/" : "/ip6/";
  text += ep.address().to_string() + "/tcp/" + std::to_string(ep.port());
  auto m = Multiaddr::Parse(text);
  return m ? *m : Multiaddr();
}

}  // namespace

enum class Stage { kSecurity, kNoise, kMuxerSelect, kMuxed, kClosed };

struct Conn {
  Conn(asio::io_context& io, tcp::socket s) : socket(std::move(s)), timer(io) {}
  bool closed() const { return stage == Stage::kClosed; }

  uint64_t id = 0;
  tcp::socket socket;
  asio::steady_timer timer;  // the upgrade's time limit
  Direction dir = Direction::kInbound;
  Stage stage = Stage::kSecurity;
  std::optional<crypto::PublicKey> expected;
  std::optional<crypto::PublicKey> remoteKey;
  std::optional<PeerID> dialFor;
  std::optional<multistream::Dialer> msDialer;
  std::optional<multistream::Listener> msListener;
  std::optional<noise::Handshake> hs;
  std::optional<noise::Session> secure;
  std::optional<yamux::Session> mux;
  ConnInfo info;
  // Left uninitialised: pages the socket never filled cost an idle connection no memory.
  std::unique_ptr<uint8_t[]> rbuf;
  std::vector<uint8_t> plain;
  std::vector<uint8_t> outq;  // next to write
  std::vector<uint8_t> wbuf;  // being written
  bool reading = false;
  bool writing = false;
  bool driving = false;
  std::unordered_map<uint32_t, uint64_t> streams;  // yamux id to stream handle
};

struct StreamState {
  uint64_t handle = 0;
  std::shared_ptr<Conn> conn;  // null once the connection is gone
  PeerID peer;
  uint32_t id = 0;
  bool outbound = false;
  std::string protocol;
  std::optional<multistream::Dialer> msd;
  std::optional<multistream::Listener> msl;
  std::shared_ptr<Op<Stream>> opening;
  bool negotiated = false;
  bool handedOut = false;      // a Stream object stands for it
  bool counted = false;        // in handlerStreams_ of its peer
  bool released = false;       // that object is gone
  std::vector<uint8_t> early;  // bytes that came with the negotiation
  size_t earlyPos = 0;
  bool eof = false;
  bool remoteFin = false;  // the muxer forgets a stream closed both ways and read up
  bool readClosed = false;
  bool writeClosed = false;
  std::optional<Error> failure;
  std::shared_ptr<Op<size_t>> readOp;
  std::span<uint8_t> readBuf;
  std::shared_ptr<Op<void>> writeOp;
  std::span<const uint8_t> writeBuf;
  TimePoint readDeadline{};
  TimePoint writeDeadline{};
  std::optional<asio::steady_timer> readTimer;
  std::optional<asio::steady_timer> writeTimer;
};

struct Dial {
  uint64_t id = 0;
  PeerID peer;
  crypto::PublicKey expected;
  std::vector<transport::Endpoint> addrs;
  size_t next = 0;
  norvex::Context ctx;
  norvex::CancelFunc cancel;
  std::vector<std::pair<uint64_t, std::function<void(Result<std::shared_ptr<Conn>>)>>> waiters;
  std::optional<Error> lastErr;
  std::shared_ptr<Conn> attempt;
};

namespace {

void settleRead(StreamState& s, Result<size_t> r) {
  if (!s.readOp) return;
  auto op = std::move(s.readOp);
  s.readOp.reset();
  s.readBuf = {};
  if (s.readTimer) s.readTimer->cancel();
  op->Settle(std::move(r));
}

void settleWrite(StreamState& s, Result<void> r) {
  if (!s.writeOp) return;
  auto op = std::move(s.writeOp);
  s.writeOp.reset();
  s.writeBuf = {};
  if (s.writeTimer) s.writeTimer->cancel();
  op->Settle(std::move(r));
}

// A read from the muxer; a stream it forgot after the remote's end reads as that end.
Result<yamux::ReadResult> muxRead(Conn& c, const StreamState& s, std::span<uint8_t> buf) {
  auto r = c.mux->Read(s.id, buf);
  if (!r && s.remoteFin && norvex::IsError(r.error(), yamux::ErrUnknownStream)) {
    return yamux::ReadResult{.n = 0, .eof = true};
  }
  return r;
}

bool expired(TimePoint deadline) {
  return deadline != TimePoint{} && norvex::Context::Clock::now() >= deadline;
}

}  // namespace

Loop::Loop(Options options, PeerID self, Hooks hooks)
    : options_(std::move(options)),
      self_(std::move(self)),
      hooks_(std::move(hooks)),
      pool_(options_.handlerThreads, options_.handlerQueue),
      scratch_(64 * 1024) {}

Loop::~Loop() { Close(); }

Result<std::shared_ptr<Loop>> Loop::Create(Options options, PeerID self, Hooks hooks) {
  if (auto r = crypto::InitSodium(); !r) return Fail(r.error());
  std::shared_ptr<Loop> loop(new Loop(std::move(options), std::move(self), std::move(hooks)));
  for (const Multiaddr& m : loop->options_.listenAddrs) {
    if (isQUIC(m)) {
      if (!loop->options_.enableQUIC) {
        return Fail(
            Errorf("listen %s: QUIC address without the QUIC transport enabled", m.String()));
      }
      continue;  // no QUIC transport yet
    }
    auto ep = toEndpoint(m);
    if (!ep) return Fail(Errorf("listen: %w", ep.error()));
    auto acceptor = transport::Listen(loop->io_, *ep);
    if (!acceptor) return Fail(acceptor.error());
    asio::error_code ec;
    auto bound = acceptor->local_endpoint(ec);
    if (ec) return Fail(Errorf("listen %s: %s", m.String(), ec.message()));
    loop->addrs_.push_back(fromEndpoint(bound));
    loop->listeners_.push_back(std::move(*acceptor));
  }
  return loop;
}

void Loop::Run() {
  work_.emplace(io_.get_executor());
  for (size_t i = 0; i < listeners_.size(); ++i) accept(i);
  thread_ = std::thread([this] { io_.run(); });
}

bool Loop::Post(std::function<void()> fn) {
  std::lock_guard lock(postMu_);
  if (closed_) return false;
  asio::post(io_, std::move(fn));
  return true;
}

void Loop::Close() {
  {
    std::lock_guard lock(postMu_);
    if (!closed_) {
      closed_ = true;
      // Everything posted before is queued ahead of this, so it runs first and finds its call
      // settled by the shutdown at the latest.
      if (thread_.joinable()) asio::post(io_, [this] { shutdown(); });
    }
  }
  std::call_once(joined_, [this] {
    if (thread_.joinable()) thread_.join();
    pool_.Stop();
  });
}

void Loop::shutdown() {
  stopped_ = true;
  asio::error_code ignored;
  for (auto& l : listeners_) l.close(ignored);
  auto dials = std::move(dials_);
  dials_.clear();
  for (auto& [peer, d] : dials) {
    d->cancel();
    for (auto& [id, done] : d->waiters) done(Fail(ErrHostClosed));
  }
  auto conns = conns_;
  for (auto& [id, c] : conns) failConn(c, ErrHostClosed);
  for (auto& [h, s] : streams_) {
    settleRead(*s, Fail(ErrHostClosed));
    settleWrite(*s, Fail(ErrHostClosed));
    if (s->opening) s->opening->Settle(Fail(ErrHostClosed));
  }
  streams_.clear();
  handlers_.clear();
  peers_.clear();
  handlerStreams_.clear();
  work_.reset();
}

void Loop::accept(size_t listener) {
  listeners_[listener].async_accept([this, listener](const asio::error_code& ec, tcp::socket s) {
    if (stopped_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: try again a little later rather than spin.
      auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(50));
      timer->async_wait([this, listener, timer](const asio::error_code& e) {
        if (!e && !stopped_) accept(listener);
      });
      return;
    }
    if (conns_.size() >= options_.maxConnections ||
        pendingInbound() >= options_.maxPendingInbound) {
      asio::error_code ignored;
      s.close(ignored);
    } else {
      transport::ConfigureConnection(s);
      startConn(addConn(std::move(s), Direction::kInbound, std::nullopt));
    }
    accept(listener);
  });
}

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

void Loop::startConn(const ConnPtr& c) {
  c->rbuf.reset(new uint8_t[kReadChunk]);
  c->timer.expires_after(options_.handshakeTimeout);
  c->timer.async_wait([this, weak = std::weak_ptr<Conn>(c)](const asio::error_code& ec) {
    if (ec || stopped_) return;
    if (auto c = weak.lock(); c && c->stage != Stage::kMuxed) failConn(c, ErrHandshakeTimeout);
  });
  if (c->dir == Direction::kOutbound) {
    auto d = multistream::Dialer::Create({std::string(noise::kProtocolId)});
    c->msDialer.emplace(std::move(*d));
    auto out = c->msDialer->TakeOutput();
    c->outq.insert(c->outq.end(), out.begin(), out.end());
  } else {
    c->msListener.emplace([](std::string_view p) { return p == noise::kProtocolId; });
  }
  startRead(c);
  drive(c);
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

void Loop::onBytes(const ConnPtr& c, std::span<const uint8_t> in) {
  Result<void> r;
  switch (c->stage) {
    case Stage::kSecurity:
      if (c->msDialer) {
        r = c->msDialer->Receive(in);
        if (r && c->msDialer->Done()) {
          auto rest = c->msDialer->TakeRemainder();
          c->msDialer.reset();
          auto hs = noise::Handshake::Initiate(options_.identity, c->expected, c->outq);
          if (!hs) {
            r = Fail(hs.error());
            break;
          }
          c->hs.emplace(std::move(*hs));
          c->stage = Stage::kNoise;
          r = feedNoise(c, rest);
        }
      } else {
        r = c->msListener->Receive(in);
        auto out = c->msListener->TakeOutput();
        c->outq.insert(c->outq.end(), out.begin(), out.end());
        if (r && c->msListener->Done()) {
          auto rest = c->msListener->TakeRemainder();
          c->msListener.reset();
          auto hs = noise::Handshake::Respond(options_.identity);
          if (!hs) {
            r = Fail(hs.error());
            break;
          }
          c->hs.emplace(std::move(*hs));
          c->stage = Stage::kNoise;
          r = feedNoise(c, rest);
        }
      }
      break;
    case Stage::kNoise:
      r = feedNoise(c, in);
      break;
    case Stage::kMuxerSelect:
    case Stage::kMuxed:
      c->plain.clear();
      r = c->secure->Decrypt(in, c->plain);
      if (r) r = feedPlain(c, c->plain);
      break;
    case Stage::kClosed:
      return;
  }
  if (!r) failConn(c, r.error());
}

Result<void> Loop::feedNoise(const ConnPtr& c, std::span<const uint8_t> in) {
  auto used = c->hs->Feed(in, c->outq);
  if (!used) return Fail(used.error());
  if (!c->hs->Done()) return {};
  auto done = c->hs->Finish();
  c->hs.reset();
  if (!done) return Fail(done.error());
  c->secure.emplace(std::move(done->session));
  c->info.remotePeer = PeerIDFromKey(done->remoteKey);
  c->remoteKey = done->remoteKey;
  std::vector<uint8_t> plain;
  if (auto r = c->secure->Decrypt(in.subspan(*used), plain); !r) return r;
  if (done->muxer == noise::MuxerSelection::kYamux) return startMux(c, plain);
  c->stage = Stage::kMuxerSelect;
  if (c->dir == Direction::kOutbound) {
    auto d = multistream::Dialer::Create({std::string(noise::kYamuxProtocol)});
    c->msDialer.emplace(std::move(*d));
    if (auto r = sendSecure(c, c->msDialer->TakeOutput()); !r) return r;
  } else {
    c->msListener.emplace([](std::string_view p) { return p == noise::kYamuxProtocol; });
  }
  return feedPlain(c, plain);
}

Result<void> Loop::feedPlain(const ConnPtr& c, std::span<const uint8_t> plain) {
  if (c->stage == Stage::kMuxed) return c->mux->Receive(plain);
  if (plain.empty()) return {};
  if (c->msDialer) {
    if (auto r = c->msDialer->Receive(plain); !r) return r;
    if (!c->msDialer->Done()) return {};
    auto rest = c->msDialer->TakeRemainder();
    c->msDialer.reset();
    return startMux(c, rest);
  }
  auto r = c->msListener->Receive(plain);
  if (auto s = sendSecure(c, c->msListener->TakeOutput()); !s) return s;
  if (!r) return r;
  if (!c->msListener->Done()) return {};
  auto rest = c->msListener->TakeRemainder();
  c->msListener.reset();
  return startMux(c, rest);
}

Result<void> Loop::sendSecure(const ConnPtr& c, std::span<const uint8_t> plain) {
  if (plain.empty()) return {};
  return c->secure->Encrypt(plain, c->outq);
}

Result<void> Loop::startMux(const ConnPtr& c, std::span<const uint8_t> early) {
  yamux::Config config;
  config.maxStreams = options_.maxStreamsPerConnection;
  config.maxWindow = static_cast<uint32_t>(
      std::clamp<size_t>(options_.maxStreamBuffer, yamux::kInitialWindow, 1u << 30));
  c->mux.emplace(c->dir == Direction::kOutbound ? yamux::Role::kDialer : yamux::Role::kListener,
                 config);
  c->stage = Stage::kMuxed;
  c->timer.cancel();
  if (!early.empty()) {
    if (auto r = c->mux->Receive(early); !r) return r;
  }
  onReady(c);
  return {};
}

void Loop::onReady(const ConnPtr& c) {
  auto& mine = peers_[c->info.remotePeer];
  if (mine.size() >= options_.maxConnectionsPerPeer) {
    if (mine.empty()) peers_.erase(c->info.remotePeer);
    failConn(c, Errorf("%w: %d connections to %s", ErrConnectionLimit,
                       options_.maxConnectionsPerPeer, c->info.remotePeer.String()));
    return;
  }
  mine.push_back(c);
  if (hooks_.peerstore && c->remoteKey) {
    (void)hooks_.peerstore->AddPubKey(c->info.remotePeer, *c->remoteKey);
  }
  if (hooks_.connected) hooks_.connected(c->id, c->info);
  if (!c->dialFor) return;
  auto it = dials_.find(*c->dialFor);
  if (it != dials_.end() && it->second->attempt == c) finishDial(*c->dialFor, c);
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

size_t Loop::pendingInbound() const {
  size_t n = 0;
  for (const auto& [id, c] : conns_) {
    if (c->dir == Direction::kInbound && c->stage != Stage::kMuxed) ++n;
  }
  return n;
}

uint64_t Loop::dialPeer(const PeerID& peer, const std::vector<Multiaddr>& addrs, DialDone done) {
  const uint64_t waiter = nextWaiter_++;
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
  d->id = nextWaiter_++;
  d->peer = peer;
  d->expected = *key;
  std::optional<Error> bad;
  for (const Multiaddr& m : addrs) {
    auto ep = toEndpoint(m);
    if (ep) {
      d->addrs.push_back(*ep);
    } else {
      bad = ep.error();
    }
  }
  if (d->addrs.empty()) {
    done(Fail(Errorf("dial %s: %w", peer.String(), bad ? *bad : ErrNoAddresses)));
    return waiter;
  }
  auto [ctx, cancel] = norvex::WithCancel(norvex::Context::Background());
  d->ctx = ctx;
  d->cancel = cancel;
  d->waiters.emplace_back(waiter, std::move(done));
  Dial& ref = *d;
  dials_.emplace(peer, std::move(d));
  dialNext(ref);
  return waiter;
}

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
    if (d->attempt) failConn(d->attempt, err);
  }
  done(Fail(err));
}

void Loop::dialNext(Dial& d) {
  if (d.next >= d.addrs.size()) {
    finishDial(d.peer, Fail(Errorf("dial %s: %w", d.peer.String(),
                                   d.lastErr ? *d.lastErr : ErrNoAddresses)));
    return;
  }
  if (conns_.size() >= options_.maxConnections) {
    finishDial(d.peer, Fail(Errorf("dial %s: %w", d.peer.String(), ErrConnectionLimit)));
    return;
  }
  const transport::Endpoint ep = d.addrs[d.next++];
  transport::DialOptions o;
  o.timeout = options_.handshakeTimeout;
  if (options_.dialFromListenPort) {
    for (auto& l : listeners_) {
      asio::error_code ec;
      auto le = l.local_endpoint(ec);
      if (ec || le.protocol() != ep.protocol()) continue;
      if (le.address().is_unspecified() ||
          le.address().is_loopback() == ep.address().is_loopback()) {
        o.local = le;
        break;
      }
    }
  }
  transport::AsyncDial(io_, ep, d.ctx, o, [this, peer = d.peer, id = d.id](Result<tcp::socket> r) {
    if (stopped_) return;
    auto it = dials_.find(peer);
    if (it == dials_.end() || it->second->id != id) return;
    Dial& d = *it->second;
    if (!r) {
      d.lastErr = r.error();
      dialNext(d);
      return;
    }
    if (conns_.size() >= options_.maxConnections) {
      d.lastErr = ErrConnectionLimit;
      dialNext(d);
      return;
    }
    auto c = addConn(std::move(*r), Direction::kOutbound, d.expected);
    c->dialFor = peer;
    d.attempt = c;
    startConn(c);
  });
}

void Loop::finishDial(const PeerID& peer, Result<ConnPtr> r) {
  auto it = dials_.find(peer);
  if (it == dials_.end()) return;
  auto d = std::move(it->second);
  dials_.erase(it);
  d->cancel();
  for (auto& [id, done] : d->waiters) done(r);
}

void Loop::connect(std::shared_ptr<Op<void>> op, PeerID peer, std::vector<Multiaddr> addrs) {
  if (connFor(peer, false)) {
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
    if (std::find(addrs.begin(), addrs.end(), m) == addrs.end()) addrs.push_back(m);
  }
  const uint64_t waiter = dialPeer(peer, addrs, [op](Result<ConnPtr> r) {
    if (r) {
      op->Settle({});
    } else {
      op->Settle(Fail(r.error()));
    }
  });
  if (!op->Settled()) {
    op->onCancel = [this, peer, waiter](const Error& e) { cancelWaiter(peer, waiter, e); };
  }
}

void Loop::newStream(std::shared_ptr<Op<Stream>> op, PeerID peer, std::string protocol,
                     bool allowLimited) {
  if (peer == self_) {
    op->Settle(Fail(ErrDialSelf));
    return;
  }
  if (auto c = connFor(peer, allowLimited)) {
    openStream(op, c, protocol);
    return;
  }
  std::vector<Multiaddr> addrs;
  if (hooks_.peerstore) addrs = hooks_.peerstore->Addrs(peer);
  const uint64_t waiter =
      dialPeer(peer, addrs, [this, op, protocol, allowLimited](Result<ConnPtr> r) {
        if (op->Settled()) return;
        if (!r) {
          op->Settle(Fail(r.error()));
          return;
        }
        if (!allowLimited && !isDirect((*r)->info)) {
          op->Settle(Fail(Errorf("new stream: %w", ErrLimitedConnection)));
          return;
        }
        openStream(op, *r, protocol);
      });
  if (!op->Settled() && !op->onCancel) {
    op->onCancel = [this, peer, waiter](const Error& e) { cancelWaiter(peer, waiter, e); };
  }
}

void Loop::newStreamOn(std::shared_ptr<Op<Stream>> op, uint64_t conn, std::string protocol) {
  auto it = conns_.find(conn);
  if (it == conns_.end() || it->second->stage != Stage::kMuxed) {
    op->Settle(Fail(Errorf("new stream: %w", ErrConnectionClosed)));
    return;
  }
  openStream(op, it->second, protocol);
}

void Loop::listConns(std::shared_ptr<Op<std::vector<ConnInfo>>> op, std::optional<PeerID> peer) {
  std::vector<ConnInfo> out;
  for (const auto& [id, list] : peers_) {
    if (peer && id != *peer) continue;
    for (const auto& c : list) {
      if (!c->closed()) out.push_back(c->info);
    }
  }
  op->Settle(std::move(out));
}

void Loop::closePeer(std::shared_ptr<Op<void>> op, PeerID peer) {
  if (auto it = peers_.find(peer); it != peers_.end()) {
    auto list = it->second;
    for (const auto& c : list) failConn(c, ErrClosedLocally);
  }
  op->Settle({});
}

void Loop::openStream(std::shared_ptr<Op<Stream>> op, const ConnPtr& c,
                      const std::string& protocol) {
  auto dialer = multistream::Dialer::Create({protocol});
  if (!dialer) {
    op->Settle(Fail(Errorf("new stream: %w", dialer.error())));
    return;
  }
  auto id = c->mux->OpenStream();
  if (!id) {
    op->Settle(Fail(Errorf("new stream: %w", id.error())));
    return;
  }
  auto s = std::make_unique<StreamState>();
  s->handle = nextStream_++;
  s->conn = c;
  s->peer = c->info.remotePeer;
  s->id = *id;
  s->outbound = true;
  s->protocol = protocol;
  s->msd.emplace(std::move(*dialer));
  s->opening = op;
  // The header and the proposal go out together.
  auto out = s->msd->TakeOutput();
  auto written = c->mux->Write(*id, out);
  if (!written || *written < out.size()) {
    (void)c->mux->Reset(*id);
    op->Settle(Fail(Errorf("new stream: %w",
                           written ? norvex::NewError("muxer buffer full") : written.error())));
    drive(c);
    return;
  }
  const uint64_t handle = s->handle;
  c->streams[*id] = handle;
  streams_[handle] = std::move(s);
  op->onCancel = [this, handle](const Error& e) {
    StreamState* s = findStream(handle);
    if (s == nullptr || !s->opening) return;
    auto opening = std::move(s->opening);
    ConnPtr c = s->conn;
    if (c && !c->closed()) (void)c->mux->Reset(s->id);
    dropStream(handle);
    opening->Settle(Fail(e));
    if (c) drive(c);
  };
  drive(c);
}

StreamState* Loop::findStream(uint64_t handle) {
  auto it = streams_.find(handle);
  return it == streams_.end() ? nullptr : it->second.get();
}

Stream Loop::makeStream(StreamState& s) {
  return Stream(shared_from_this(), s.handle, s.protocol, s.conn->info);
}

void Loop::onEvent(const ConnPtr& c, const yamux::Event& ev) {
  using Kind = yamux::Event::Kind;
  if (ev.kind == Kind::kStreamOpened) {
    auto s = std::make_unique<StreamState>();
    s->handle = nextStream_++;
    s->conn = c;
    s->peer = c->info.remotePeer;
    s->id = ev.stream;
    s->msl.emplace([this](std::string_view p) { return handlers_.contains(std::string(p)); });
    c->streams[ev.stream] = s->handle;
    streams_[s->handle] = std::move(s);
    return;
  }
  auto it = c->streams.find(ev.stream);
  if (it == c->streams.end()) return;
  StreamState* s = findStream(it->second);
  if (s == nullptr) return;
  switch (ev.kind) {
    case Kind::kRemoteClosed:
      s->remoteFin = true;
      [[fallthrough]];
    case Kind::kReadable:
      if (s->negotiated) {
        serviceRead(*s);
      } else {
        negotiate(*s);
      }
      break;
    case Kind::kReset:
      failStream(*s, ErrStreamReset);
      break;
    case Kind::kWritable:
      serviceWrite(*s);
      break;
    default:
      break;
  }
}

void Loop::negotiate(StreamState& s) {
  ConnPtr c = s.conn;
  auto done = [&] { return s.msd ? s.msd->Done() : s.msl->Done(); };
  std::optional<Error> failed;
  while (!done()) {
    auto r = muxRead(*c, s, scratch_);
    if (!r) {
      failed = r.error();
      break;
    }
    if (r->n == 0 && !r->eof) return;  // more to come
    std::span<const uint8_t> got(scratch_.data(), r->n);
    if (s.msd) {
      if (auto f = s.msd->Receive(got); !f) {
        failed = f.error();
        break;
      }
    } else {
      auto f = s.msl->Receive(got);
      auto out = s.msl->TakeOutput();
      if (!out.empty()) {
        auto w = c->mux->Write(s.id, out);
        if (!w || *w < out.size()) {
          failed = w ? norvex::NewError("muxer buffer full") : w.error();
          break;
        }
      }
      if (!f) {
        failed = f.error();
        break;
      }
    }
    if (r->eof) {
      s.eof = true;
      break;
    }
  }
  if (!failed && done()) {
    negotiated(s);
    return;
  }
  Error err = failed ? *failed : ErrNegotiationEnded;
  if (s.outbound) {
    err = norvex::IsError(err, multistream::ErrNotSupported)
              ? Errorf("%w: [%s]", ErrProtocolNotSupported, s.protocol)
              : Errorf("negotiate %s: %w", s.protocol, err);
  }
  (void)c->mux->Reset(s.id);
  auto opening = std::move(s.opening);
  dropStream(s.handle);
  if (opening) opening->Settle(Fail(err));
}

void Loop::negotiated(StreamState& s) {
  s.negotiated = true;
  if (s.msd) {
    s.early = s.msd->TakeRemainder();
    s.protocol = s.msd->Protocol();
  } else {
    s.early = s.msl->TakeRemainder();
    s.protocol = s.msl->Protocol();
  }
  s.msd.reset();
  s.msl.reset();
  if (s.outbound) {
    auto opening = std::move(s.opening);
    s.handedOut = true;
    opening->Settle(makeStream(s));
    return;
  }
  auto it = handlers_.find(s.protocol);
  size_t& held = handlerStreams_[s.conn->info.remotePeer];
  if (it != handlers_.end() && held < options_.maxInboundStreamsPerPeer) {
    WorkerPool::Task task = [handler = it->second, stream = makeStream(s)]() mutable {
      try {
        (*handler)(std::move(stream));
      } catch (...) {
        // A handler that throws loses its stream (reset as it goes), not the worker.
      }
    };
    s.handedOut = true;
    if (pool_.TryPush(task)) {
      ++held;
      s.counted = true;
      return;
    }
    s.handedOut = false;
  }
  if (held == 0) handlerStreams_.erase(s.conn->info.remotePeer);
  // No handler any more, or every worker busy and the queue full.
  (void)s.conn->mux->Reset(s.id);
  dropStream(s.handle);
}

void Loop::serviceRead(StreamState& s) {
  ConnPtr c = s.conn;
  const bool live = c && !c->closed() && !s.failure;
  if (s.readClosed) {
    // Closed for reading: what still arrives is dropped so the window keeps moving.
    while (live && !s.eof) {
      auto r = muxRead(*c, s, scratch_);
      if (!r) break;
      if (r->eof) s.eof = true;
      if (r->n == 0) break;
    }
    if (s.released && (s.eof || !live)) dropStream(s.handle);
    return;
  }
  if (!s.readOp) return;
  if (s.earlyPos < s.early.size()) {
    const size_t n = std::min(s.readBuf.size(), s.early.size() - s.earlyPos);
    std::memcpy(s.readBuf.data(), s.early.data() + s.earlyPos, n);
    s.earlyPos += n;
    if (s.earlyPos == s.early.size()) {
      s.early = {};
      s.earlyPos = 0;
    }
    settleRead(s, n);
    return;
  }
  if (s.eof) {
    settleRead(s, size_t{0});
    return;
  }
  if (s.failure) {
    settleRead(s, Fail(*s.failure));
    return;
  }
  auto r = muxRead(*c, s, s.readBuf);
  if (!r) {
    settleRead(s, Fail(r.error()));
    return;
  }
  if (r->eof) s.eof = true;
  if (r->n > 0 || r->eof) settleRead(s, r->n);
}

void Loop::serviceWrite(StreamState& s) {
  if (!s.writeOp) return;
  if (s.failure) {
    settleWrite(s, Fail(*s.failure));
    return;
  }
  if (s.writeClosed) {
    settleWrite(s, Fail(ErrStreamClosed));
    return;
  }
  auto n = s.conn->mux->Write(s.id, s.writeBuf);
  if (!n) {
    settleWrite(s, Fail(n.error()));
    return;
  }
  s.writeBuf = s.writeBuf.subspan(*n);
  if (s.writeBuf.empty()) settleWrite(s, {});
}

void Loop::failStream(StreamState& s, const Error& err) {
  if (!s.failure) s.failure = err;
  if (norvex::IsError(err, ErrStreamReset)) {
    s.early = {};
    s.eof = false;
  }
  if (s.readOp && !s.readClosed) serviceRead(s);  // from data still held, the end, or the error
  settleRead(s, Fail(*s.failure));
  settleWrite(s, Fail(*s.failure));
  if (s.opening) {
    auto opening = std::move(s.opening);
    opening->Settle(Fail(*s.failure));
  }
  if (!s.handedOut) dropStream(s.handle);
}

void Loop::dropStream(uint64_t handle) {
  auto it = streams_.find(handle);
  if (it == streams_.end()) return;
  StreamState& s = *it->second;
  if (s.counted) {
    auto held = handlerStreams_.find(s.peer);
    if (held != handlerStreams_.end() && --held->second == 0) handlerStreams_.erase(held);
  }
  if (s.conn) s.conn->streams.erase(s.id);
  streams_.erase(it);
}

void Loop::armDeadline(StreamState& s, bool read) {
  const TimePoint deadline = read ? s.readDeadline : s.writeDeadline;
  auto& timer = read ? s.readTimer : s.writeTimer;
  if (deadline == TimePoint{}) {
    if (timer) timer->cancel();
    return;
  }
  if (!timer) timer.emplace(io_);
  timer->expires_at(deadline);
  timer->async_wait([this, handle = s.handle, read](const asio::error_code& ec) {
    if (ec || stopped_) return;
    StreamState* s = findStream(handle);
    if (s == nullptr || !expired(read ? s->readDeadline : s->writeDeadline)) return;
    if (read) {
      settleRead(*s, Fail(ErrDeadline));
    } else {
      settleWrite(*s, Fail(ErrDeadline));
    }
  });
}

void Loop::streamRead(std::shared_ptr<Op<size_t>> op, uint64_t handle, std::span<uint8_t> buf) {
  StreamState* s = findStream(handle);
  if (s == nullptr) {
    op->Settle(Fail(ErrStreamClosed));
    return;
  }
  if (s->readOp) {
    op->Settle(Fail(norvex::NewError("stream: concurrent reads")));
    return;
  }
  if (s->readClosed) {
    op->Settle(Fail(ErrStreamClosed));
    return;
  }
  if (buf.empty()) {
    op->Settle(size_t{0});
    return;
  }
  if (expired(s->readDeadline)) {
    op->Settle(Fail(ErrDeadline));
    return;
  }
  s->readOp = op;
  s->readBuf = buf;
  op->onCancel = [this, handle](const Error& e) {
    if (StreamState* s = findStream(handle)) settleRead(*s, Fail(e));
  };
  ConnPtr c = s->conn;
  serviceRead(*s);
  if (s->readOp) armDeadline(*s, true);
  if (c) drive(c);
}

void Loop::streamWrite(std::shared_ptr<Op<void>> op, uint64_t handle,
                       std::span<const uint8_t> data) {
  StreamState* s = findStream(handle);
  if (s == nullptr) {
    op->Settle(Fail(ErrStreamClosed));
    return;
  }
  if (s->writeOp) {
    op->Settle(Fail(norvex::NewError("stream: concurrent writes")));
    return;
  }
  if (s->failure) {
    op->Settle(Fail(*s->failure));
    return;
  }
  if (s->writeClosed) {
    op->Settle(Fail(ErrStreamClosed));
    return;
  }
  if (data.empty()) {
    op->Settle({});
    return;
  }
  if (expired(s->writeDeadline)) {
    op->Settle(Fail(ErrDeadline));
    return;
  }
  s->writeOp = op;
  s->writeBuf = data;
  op->onCancel = [this, handle](const Error& e) {
    if (StreamState* s = findStream(handle)) settleWrite(*s, Fail(e));
  };
  ConnPtr c = s->conn;
  serviceWrite(*s);
  if (s->writeOp) armDeadline(*s, false);
  if (c) drive(c);
}

void Loop::streamShut(std::shared_ptr<Op<void>> op, uint64_t handle, Shut how) {
  StreamState* s = findStream(handle);
  if (s == nullptr) {
    op->Settle({});
    return;
  }
  ConnPtr c = s->conn;
  const bool live = c && !c->closed();
  Result<void> result;
  if (how == Shut::kReset) {
    if (!s->failure) {
      if (live) (void)c->mux->Reset(s->id);
      s->failure = ErrStreamReset;
      s->early = {};
      s->eof = false;
      settleRead(*s, Fail(ErrStreamReset));
      settleWrite(*s, Fail(ErrStreamReset));
    }
  } else {
    if (s->failure && how == Shut::kWrite) result = Fail(*s->failure);
    if (!s->writeClosed && !s->failure) {
      settleWrite(*s, Fail(ErrStreamClosed));
      s->writeClosed = true;
      if (live) {
        auto r = c->mux->CloseWrite(s->id);
        if (!r && !norvex::IsError(r.error(), yamux::ErrUnknownStream)) result = r;
      }
    }
    if (how == Shut::kBoth) {
      s->readClosed = true;
      s->early = {};
      settleRead(*s, Fail(ErrStreamClosed));
      serviceRead(*s);
    }
  }
  op->Settle(std::move(result));
  if (c) drive(c);
}

void Loop::streamDeadline(uint64_t handle, bool read, bool write, TimePoint t) {
  StreamState* s = findStream(handle);
  if (s == nullptr) return;
  if (read) {
    s->readDeadline = t;
    if (s->readOp) armDeadline(*s, true);
  }
  if (write) {
    s->writeDeadline = t;
    if (s->writeOp) armDeadline(*s, false);
  }
}

void Loop::streamRelease(uint64_t handle) {
  StreamState* s = findStream(handle);
  if (s == nullptr) return;
  s->released = true;
  s->handedOut = false;
  settleRead(*s, Fail(ErrStreamClosed));
  settleWrite(*s, Fail(ErrStreamClosed));
  ConnPtr c = s->conn;
  const bool live = c && !c->closed() && !s->failure;
  const bool finished = s->writeClosed && (s->eof || s->readClosed);
  if (live && !finished) {
    (void)c->mux->Reset(s->id);
    dropStream(handle);
  } else if (live && !s->eof) {
    serviceRead(*s);  // drains until the remote's end, then forgets the stream
  } else {
    dropStream(handle);
  }
  if (c) drive(c);
}

void Loop::setHandler(std::string protocol, std::shared_ptr<StreamHandler> handler) {
  handlers_[std::move(protocol)] = std::move(handler);
}

void Loop::removeHandler(const std::string& protocol) { handlers_.erase(protocol); }

}  // namespace p2p::host
