/*
 * Sets up, runs and ends the event loop of one host, and turns multiaddrs into socket endpoints
 * and back. Create binds the listeners, Run starts the one thread that works on them, and Post
 * queues work for that thread until Close begins. Close queues shutdown as the last posted job,
 * then joins the thread, so shutdown can settle waiting calls and empty the tables without a lock.
 * The methods that take an Op run on the loop and answer the waiting caller by settling it.
 */
#include "p2p/host/loop.h"

#include <algorithm>
#include <utility>

#include "p2p/crypto/sodium.h"
#include "p2p/host/loop_internal.h"

namespace p2p::host {
namespace {

using norvex::Errorf;
using norvex::Fail;
using norvex::Result;

}  // namespace

bool isQUIC(const Multiaddr& m) { return m.HasProtocol(multiformats::kProtoQUICV1); }

bool isDirect(const ConnInfo& info) {
  return !info.limited && !info.remoteAddr.HasProtocol(multiformats::kProtoP2PCircuit);
}

std::span<const multiformats::Component> transportParts(const Multiaddr& m, std::string& text) {
  auto parts = m.Components();
  const auto peer = std::find_if(parts.begin(), parts.end(),
                                 [](const auto& c) { return c.Code() == multiformats::kProtoP2P; });
  parts = parts.first(static_cast<size_t>(peer - parts.begin()));
  text.clear();
  for (const auto& c : parts) text += c.ToString();
  return parts;
}

Result<transport::Endpoint> toEndpoint(const Multiaddr& m) {
  // A circuit address names the relay first: dialled as TCP it would reach the relay, not the
  // peer. Circuits are the circuit dialer's.
  if (m.HasProtocol(multiformats::kProtoP2PCircuit)) {
    return Fail(Errorf("unsupported address %s", m.ToString()));
  }
  // A peer id names whom the address reaches; the dial checks that through Noise.
  std::string text;
  const auto parts = transportParts(m, text);
  const bool v4 = !parts.empty() && parts[0].Code() == multiformats::kProtoIP4;
  const bool v6 = !parts.empty() && parts[0].Code() == multiformats::kProtoIP6;
  // The order of the tests matters: an empty list fails on the family and a single part on the
  // size, so parts[1] is read only when it exists. Anything after the TCP port makes three parts
  // and is refused too.
  if ((!v4 && !v6) || parts.size() != 2 || parts[1].Code() != multiformats::kProtoTCP) {
    return Fail(Errorf("unsupported address %s", text));
  }
  return transport::Endpoint(ipAddress(parts[0]), *m.PortForProtocol(multiformats::kProtoTCP));
}

Result<transport::Endpoint> remoteEndpoint(const Multiaddr& m) {
  return isQUIC(m) ? quicEndpoint(m) : toEndpoint(m);
}

// Whatever is not IPv4 is taken as IPv6, so callers check the family first. The copy is bounded by
// the source alone: the raw value must be 4 bytes for IPv4, 16 otherwise.
asio::ip::address ipAddress(const multiformats::Component& c) {
  const norvex::ByteView ip = c.RawValue();
  const bool v4 = c.Code() == multiformats::kProtoIP4;
  asio::ip::address addr;
  if (v4) {
    asio::ip::address_v4::bytes_type bytes;
    std::copy(ip.begin(), ip.end(), bytes.begin());
    addr = asio::ip::address_v4(bytes);
  } else {
    asio::ip::address_v6::bytes_type bytes;
    std::copy(ip.begin(), ip.end(), bytes.begin());
    addr = asio::ip::address_v6(bytes);
  }
  return addr;
}

Multiaddr fromEndpoint(const transport::Endpoint& ep) {
  std::string text = ep.address().is_v4() ? "/ip4/" : "/ip6/";
  text += ep.address().to_string() + "/tcp/" + std::to_string(ep.port());
  auto m = Multiaddr::Parse(text);
  return m ? *m : Multiaddr();
}

// The pool's share per peer is at least one thread: 16 handler threads give 4, while 3 would
// divide to 0 and are raised to 1. The crypto threads stay within 1 to 4, also when
// hardware_concurrency reports 0.
Loop::Loop(Options options, PeerID self, Hooks hooks)
    : options_(std::move(options)),
      self_(std::move(self)),
      hooks_(std::move(hooks)),
      // No peer holds more than a quarter of the handler threads, whatever its streams: a few
      // identities with streams held open leave threads for everyone else.
      handlerPool_(options_.handlerThreads, options_.handlerQueue,
                   std::max<size_t>(1, options_.handlerThreads / 4)),
      // A busy connection keeps at most two jobs going (one per direction); a few threads let
      // some connections run at full speed at once without taking every core.
      cryptoTasks_(norvex::TaskGroupOptions{
          .MaxThreads = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4),
          .IdleTimeout = std::chrono::seconds(2)}),
      budget_(std::make_shared<yamux::MemoryBudget>(options_.maxBufferedBytes)),
      readScratch_(64 * 1024) {
  // The callback holds a bare this while the budget is shared with the muxers, so shutdown clears
  // it.
  budget_->reclaim = [this](size_t need) { return reclaimMemory(need); };
}

Loop::~Loop() { Close(); }

// The first address that fails ends the whole call, and dropping the loop closes the listeners
// already bound. No thread runs yet, so Close then has nothing to post or join.
Result<std::shared_ptr<Loop>> Loop::Create(Options options, PeerID self, Hooks hooks) {
  if (auto r = crypto::InitSodium(); !r) return Fail(r.error());
  std::shared_ptr<Loop> loop(new Loop(std::move(options), std::move(self), std::move(hooks)));
  for (const Multiaddr& m : loop->options_.listenAddrs) {
    if (isQUIC(m)) {
      if (!loop->options_.enableQUIC) {
        return Fail(
            Errorf("listen %s: QUIC address without the QUIC transport enabled", m.String()));
      }
      if (auto r = loop->listenQuic(m); !r) return Fail(r.error());
      continue;
    }
    auto endpoint = toEndpoint(m);
    if (!endpoint) return Fail(Errorf("listen: %w", endpoint.error()));
    auto acceptor = transport::Listen(loop->io_, *endpoint,
                                      {.shareWithDials = loop->options_.dialFromListenPort});
    if (!acceptor) return Fail(acceptor.error());
    asio::error_code ec;
    // Read back from the socket because a listen port of 0 lets the system choose; addrs_ must
    // hold the real port.
    auto bound = acceptor->local_endpoint(ec);
    if (ec) return Fail(Errorf("listen %s: %s", m.String(), ec.message()));
    loop->addrs_.push_back(fromEndpoint(bound));
    loop->listeners_.push_back(std::move(*acceptor));
  }
  return loop;
}

void Loop::Run() {
  // Without the guard, io_.run() would return as soon as no work was pending, for instance on a
  // host with no listeners.
  workGuard_.emplace(io_.get_executor());
  for (size_t i = 0; i < listeners_.size(); ++i) acceptNext(i);
  thread_ = std::thread([this] {
    loopThread_.store(std::this_thread::get_id());
    io_.run();
    // Before the thread ends and its id may go to a new thread.
    loopEnded_.store(true);
    loopThread_.store(std::thread::id());
  });
}

bool Loop::Post(std::function<void()> fn) {
  // Checking closed_ and queueing under one lock keeps any accepted job ahead of the shutdown that
  // Close posts.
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
  // A second caller blocks here until the first has finished joining. The loop goes first: its
  // shutdown settles the reads and writes that handlers may be waiting in, which lets the pool's
  // threads finish.
  std::call_once(joined_, [this] {
    if (thread_.joinable()) thread_.join();
    handlerPool_.Stop();
    cryptoTasks_.Close();
  });
}

void Loop::shutdown() {
  assertOnLoop();
  stopped_ = true;
  budget_->reclaim = nullptr;
  asio::error_code ignored;
  for (auto& listener : listeners_) listener.close(ignored);
  // Moved out first, so that a callback which touches dials_ cannot disturb this iteration.
  auto dials = std::move(dials_);
  dials_.clear();
  for (auto& [peer, d] : dials) {
    d->cancel();
    for (auto& [waiter, done] : d->waiters) done(Fail(ErrHostClosed));
  }
  // A copy, since failing a connection may change conns_ during the loop.
  auto conns = conns_;
  for (auto& [id, c] : conns) failConn(c, ErrHostClosed);
  auto lingering = std::move(lingering_);
  lingering_.clear();
  for (auto& [id, c] : lingering) closeLingering(c);
  closeQuic();
  for (auto& [handle, s] : streams_) {
    settleRead(*s, Fail(ErrHostClosed));
    settleWrite(*s, Fail(ErrHostClosed));
    if (s->openOp) s->openOp->Settle(Fail(ErrHostClosed));
  }
  streams_.clear();
  splices_.clear();
  handlers_.clear();
  firstMessages_.clear();
  loopServices_.clear();
  servedPerPeer_.clear();
  readyConns_.clear();
  handlerStreamsPerPeer_.clear();
  // Lets io_.run() return once the handlers still queued have run, which is what Close's join
  // waits for.
  workGuard_.reset();
}

void Loop::listConns(std::shared_ptr<Op<std::vector<ConnInfo>>> op, std::optional<PeerID> peer) {
  assertOnLoop();
  std::vector<ConnInfo> out;
  for (const auto& [remote, conns] : readyConns_) {
    if (peer && remote != *peer) continue;
    for (const auto& c : conns) {
      if (!c->closed()) out.push_back(c->info);
    }
  }
  op->Settle(std::move(out));
}

void Loop::bufferedBytes(std::shared_ptr<Op<size_t>> op) {
  assertOnLoop();
  op->Settle(budget_->Used());
}

void Loop::streamCount(std::shared_ptr<Op<size_t>> op) {
  assertOnLoop();
  op->Settle(streams_.size());
}

// Closes upgraded connections only; a dial in progress goes on. A peer with no connection counts
// as success.
void Loop::closePeer(std::shared_ptr<Op<void>> op, PeerID peer) {
  assertOnLoop();
  if (auto it = readyConns_.find(peer); it != readyConns_.end()) {
    auto conns = it->second;  // failConn takes each out of the list
    for (const auto& c : conns) failConn(c, ErrClosedLocally);
  }
  op->Settle({});
}

void Loop::setHandler(std::string protocol, std::shared_ptr<StreamHandler> handler,
                      std::shared_ptr<const FirstMessage> first) {
  assertOnLoop();
  // A protocol is served either by a handler or by the loop, so the new handler displaces a loop
  // service. Registering again without first also drops the earlier framer.
  loopServices_.erase(protocol);
  if (first) {
    firstMessages_[protocol] = std::move(first);
  } else {
    firstMessages_.erase(protocol);
  }
  // The name is moved only here, after its last use as a key above.
  handlers_[std::move(protocol)] = std::move(handler);
}

void Loop::removeHandler(const std::string& protocol) {
  assertOnLoop();
  handlers_.erase(protocol);
  firstMessages_.erase(protocol);
  loopServices_.erase(protocol);
}

}  // namespace p2p::host
