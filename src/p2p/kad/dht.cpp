#include "p2p/kad/dht.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/clock.h"
#include "norvex/base/format.h"
#include "norvex/base/random.h"
#include "norvex/base/task_group.h"
#include "norvex/base/ticker.h"
#include "norvex/base/time.h"
#include "p2p/kad/addr_filter.h"
#include "p2p/kad/key.h"
#include "p2p/kad/lookup.h"
#include "p2p/kad/message.h"
#include "p2p/kad/record_store.h"
#include "p2p/kad/routing_table.h"

namespace p2p::kad {
namespace {

using multiformats::Multiaddr;
using multiformats::PeerID;
using norvex::Bytes;
using norvex::CancelScope;
using norvex::Context;
using norvex::Fail;

inline const norvex::Error ErrUnexpectedEnd = norvex::NewError("kad: stream ended before reply");
inline const norvex::Error ErrWrongReply = norvex::NewError("kad: reply of another type");
inline const norvex::Error ErrBadRequest = norvex::NewError("kad: bad request");

// Buckets past this common prefix length are hardly ever populated in a real network, and a
// random key for bucket i takes about 2^i hashes to find.
constexpr size_t kMaxRefreshCpl = 15;
// Liveness checks queued or under way; more full-bucket events are ignored until they catch up,
// which only delays replacing a dead peer.
constexpr size_t kMaxPendingPings = 32;
// Requests in flight at once over all of the router's lookups, puts, bootstrap dials and
// liveness checks; more wait for a thread. A lookup keeps alpha in flight, so two lookups and
// the checks of the moment fit; a put to k peers goes out in rounds of this many.
constexpr size_t kRequestThreads = 8;
// How long a thread of the group waits for more work before it ends: long enough to go from
// one round of a lookup to the next and across calls in a burst, short enough that a router at
// rest soon holds none.
constexpr auto kRequestThreadIdle = std::chrono::milliseconds(250);
constexpr size_t kReadChunk = 16 * 1024;

std::vector<PeerID> unionPeers(std::vector<PeerID> a, const std::vector<PeerID>& b) {
  for (const auto& p : b) {
    if (std::find(a.begin(), a.end(), p) == a.end()) a.push_back(p);
  }
  return a;
}

Message newMessage(MessageType type, const Bytes& key) {
  Message m;
  m.type = type;
  m.key = key;
  return m;
}

// Reads one message from the stream, or fails.
norvex::Result<Message> readMessage(host::Stream& s, const Context& ctx, FrameReader& reader) {
  std::vector<uint8_t> buf(kReadChunk);
  for (;;) {
    auto next = reader.Next();
    if (!next) return Fail(next.error());
    if (*next) return std::move(**next);
    auto n = s.Read(ctx, buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(ErrUnexpectedEnd);
    reader.Feed(std::span(buf).first(*n));
  }
}

}  // namespace

struct DHT::Core : std::enable_shared_from_this<DHT::Core> {
  Core(host::Host& h, DHTOptions o)
      : host(h),
        options(std::move(o)),
        protocol(options.protocolPrefix + "/kad/1.0.0"),
        self(h.ID()),
        selfID(KadIDOf(self)),
        table(self, options.bucketSize),
        store(options.validators) {
    std::tie(closeCtx, cancelClose) = norvex::WithCancel(Context::Background());
    lastLookup.fill(clock.SteadyNow());
  }

  struct Answer {
    std::vector<PeerID> closer;
    std::optional<Bytes> value;
  };
  struct LookupResult {
    std::vector<PeerID> closest;
    std::vector<FoundValue> values;
    std::optional<norvex::Error> ctxErr;
  };

  host::Host& host;
  const DHTOptions options;
  norvex::Clock& clock = *options.clock;
  const std::string protocol;
  const PeerID self;
  const KadID selfID;
  std::atomic<uint64_t> sent{0}, failed{0}, served{0};

  mutable std::mutex mu;  // guards table, lastLookup, pingsPending, closed
  RoutingTable table;
  std::array<Context::TimePoint, kMaxRefreshCpl + 1> lastLookup;
  std::unordered_set<PeerID> pingsPending;
  bool closed = false;

  std::mutex storeMu;
  RecordStore store;

  Context closeCtx;
  norvex::CancelFunc cancelClose;
  std::optional<norvex::Ticker> refreshTicker;
  std::thread refresher;
  std::shared_ptr<host::HandlerSubscription> identified;
  // Runs every request; last, so that it is joined before anything its tasks use goes.
  norvex::TaskGroup tasks{
      norvex::TaskGroupOptions{.MaxThreads = kRequestThreads, .IdleTimeout = kRequestThreadIdle}};

  bool isClosed() const {
    std::lock_guard lock(mu);
    return closed;
  }

  std::vector<PeerID> nearest(const KadID& target) const {
    std::lock_guard lock(mu);
    return table.NearestPeers(target, options.bucketSize);
  }

  // The peer spoke the protocol with us (or announced it): it belongs in the table.
  void heard(const PeerID& peer) {
    PeerID oldest;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      AddResult r = table.Add(peer);
      if (r.kind != AddResult::Kind::kPending || !r.checkLiveness) return;
      if (pingsPending.size() >= kMaxPendingPings || pingsPending.contains(*r.checkLiveness)) {
        return;
      }
      pingsPending.insert(*r.checkLiveness);
      oldest = *r.checkLiveness;
    }
    if (!tasks.Go([this, oldest](const Context&) { checkLiveness(oldest); })) {
      std::lock_guard lock(mu);
      pingsPending.erase(oldest);
    }
  }

  // Pings the oldest peer of a full bucket: alive, it stays and counts as seen; dead, the
  // newest waiting peer takes its place.
  void checkLiveness(const PeerID& peer) {
    const bool alive = host.Ping(CancelScope(closeCtx, options.requestTimeout), peer).has_value();
    std::lock_guard lock(mu);
    pingsPending.erase(peer);
    if (closed) return;
    if (alive) {
      table.Add(peer);
    } else {
      table.Remove(peer);
    }
  }

  // Runs job(i) for each i below n on the task group and returns once every one has returned;
  // a job the group no longer takes, as it closes, does not run.
  void runAll(size_t n, const std::function<void(size_t)>& job) {
    struct Left {
      std::mutex m;
      std::condition_variable cv;
      size_t n = 0;
    };
    auto left = std::make_shared<Left>();
    left->n = n;
    auto finished = [left] {
      std::lock_guard lock(left->m);
      if (--left->n == 0) left->cv.notify_all();
    };
    for (size_t i = 0; i < n; ++i) {
      auto queued = tasks.Go([&job, finished, i](const Context&) {
        job(i);
        finished();
      });
      if (!queued) finished();
    }
    std::unique_lock lock(left->m);
    left->cv.wait(lock, [&] { return left->n == 0; });
  }

  bool announcesProtocol(const PeerID& peer) const {
    auto protocols = host.Peerstore().Protocols(peer);
    return std::find(protocols.begin(), protocols.end(), protocol) != protocols.end();
  }

  // The peers of a message that came over a connection with remote address via, with their
  // addresses kept for dialling; invalid ones and those via cannot vouch for are skipped.
  std::vector<PeerID> learn(const std::vector<PeerInfo>& infos, const Multiaddr& via) {
    std::vector<PeerID> out;
    for (const auto& info : infos) {
      auto id = PeerID::FromBytes(info.id);
      if (!id || *id == self) continue;
      std::vector<Multiaddr> addrs = CloserPeerAddrs(info, via);
      if (!addrs.empty()) host.Peerstore().AddAddrs(*id, addrs, options.peerAddrTTL);
      out.push_back(std::move(*id));
    }
    return out;
  }

  // The peer with the addresses a requester at scope via may be given.
  PeerInfo infoOf(const PeerID& peer, multiformats::AddrScope via) const {
    PeerInfo info;
    info.id = peer.ToBytes();
    for (const auto& a : host.Peerstore().Addrs(peer)) {
      if (info.addrs.size() >= kMaxAddrsPerPeer) break;
      if (ShareableVia(a, via)) info.addrs.push_back(a.ToBytes());
    }
    return info;
  }

  std::vector<PeerInfo> closerInfos(norvex::ByteView key, const PeerID& except,
                                    const Multiaddr& requesterAddr) const {
    const multiformats::AddrScope via = multiformats::ScopeOf(requesterAddr);
    std::vector<PeerInfo> out;
    for (const auto& p : nearest(KadIDOf(key))) {
      if (p != except) out.push_back(infoOf(p, via));
    }
    return out;
  }

  // One request to one peer on a stream of its own, bounded by requestTimeout. via, when given,
  // gets the remote address of the connection the stream ran on.
  norvex::Result<Message> request(const Context& ctx, const PeerID& peer, const Message& msg,
                                  Multiaddr* via = nullptr) {
    CancelScope rctx(ctx, options.requestTimeout);
    sent.fetch_add(1, std::memory_order_relaxed);
    auto reply = [&]() -> norvex::Result<Message> {
      auto s = host.NewStream(rctx, peer, protocol);
      if (!s) return Fail(s.error());
      if (via) *via = s->Conn().remoteAddr;
      std::vector<uint8_t> frame;
      AppendFrame(frame, msg);
      if (auto w = s->Write(rctx, frame); !w) return Fail(w.error());
      FrameReader reader;
      auto m = readMessage(*s, rctx, reader);
      if (!m) {
        (void)s->Reset();
        return Fail(m.error());
      }
      // Half-closes once the reply is in, the order servers of other implementations expect.
      (void)s->Close();
      if (m->type != msg.type) return Fail(ErrWrongReply);
      return m;
    }();
    rctx.Cancel();
    if (!reply) {
      failed.fetch_add(1, std::memory_order_relaxed);
      // A peer that fails us while the caller still waits is no use in the table.
      if (!ctx.Done()) {
        std::lock_guard lock(mu);
        table.Remove(peer);
      }
      return Fail(norvex::Errorf("kad request to %s: %w", peer.String(), reply.error()));
    }
    heard(peer);
    return reply;
  }

  norvex::Result<Answer> query(const Context& ctx, const PeerID& peer, const Bytes& key,
                               MessageType type) {
    Multiaddr via;
    auto reply = request(ctx, peer, newMessage(type, key), &via);
    if (!reply) return Fail(reply.error());
    Answer a;
    a.closer = learn(reply->closerPeers, via);
    if (type == MessageType::kGetValue && reply->record && reply->record->key == key &&
        options.validators.Validate(norvex::AsText(key), reply->record->value)) {
      a.value = std::move(reply->record->value);
    }
    return a;
  }

  void noteLookup(const KadID& target) {
    size_t cpl = std::min(CommonPrefixLen(selfID, target), kMaxRefreshCpl);
    std::lock_guard lock(mu);
    lastLookup[cpl] = clock.SteadyNow();
  }

  // An iterative lookup with up to alpha requests in flight, each a task of the router's group;
  // all of them have returned when it returns.
  LookupResult runLookup(const Context& ctx, const Bytes& key, MessageType type,
                         const std::vector<PeerID>& seeds, size_t quorum) {
    KadID target = KadIDOf(key);
    Lookup lookup(self, target, seeds, LookupOptions{.k = options.bucketSize, .quorum = quorum});
    CancelScope lctx(ctx);
    Context::Registration onClose =
        closeCtx.OnDone([cancel = lctx.CancelFn()](const norvex::Error&) { cancel(); });

    struct Done {
      PeerID peer;
      norvex::Result<Answer> answer;
    };
    // Shared with the tasks, which may still hold it for a moment after the last one counted
    // itself out.
    struct Answers {
      std::mutex m;
      std::condition_variable_any cv;
      std::deque<Done> done;
      size_t running = 0;
    };
    auto answers = std::make_shared<Answers>();
    LookupResult result;

    std::unique_lock lock(answers->m);
    for (;;) {
      for (auto& peer : lookup.NextQueries()) {
        ++answers->running;
        auto queued = tasks.Go([this, answers, peer, key, type, lctx = lctx.Ctx()](const Context&) {
          auto answer = query(lctx, peer, key, type);
          std::lock_guard g(answers->m);
          answers->done.push_back({peer, std::move(answer)});
          --answers->running;
          answers->cv.notify_all();
        });
        if (!queued) {
          answers->done.push_back({peer, Fail(queued.error())});
          --answers->running;
        }
      }
      if (lookup.Done() || lookup.InFlight() == 0) break;
      if (auto w = lctx.Ctx().Wait(answers->cv, lock, [&] { return !answers->done.empty(); }); !w) {
        result.ctxErr = w.error();
        break;
      }
      while (!answers->done.empty()) {
        Done d = std::move(answers->done.front());
        answers->done.pop_front();
        if (d.answer) {
          lookup.OnResponse(d.peer, d.answer->closer, std::move(d.answer->value));
        } else {
          lookup.OnFailure(d.peer);
        }
      }
    }
    lctx.Cancel();
    answers->cv.wait(lock, [&] { return answers->running == 0; });
    lock.unlock();
    if (!result.ctxErr && ctx.Done()) result.ctxErr = ctx.Err();
    result.closest = lookup.Closest();
    result.values = lookup.Values();
    noteLookup(target);
    return result;
  }

  // Sends the record to every peer, as many at once as the group runs; the number that echoed
  // it.
  size_t putTo(const Context& ctx, const std::vector<PeerID>& peers, const Bytes& key,
               const Bytes& value) {
    CancelScope pctx(ctx);
    Context::Registration onClose =
        closeCtx.OnDone([cancel = pctx.CancelFn()](const norvex::Error&) { cancel(); });
    std::atomic<size_t> ok{0};
    Message msg = newMessage(MessageType::kPutValue, key);
    msg.record = Record{key, value, {}};
    runAll(peers.size(), [&](size_t i) {
      auto reply = request(pctx, peers[i], msg);
      if (reply && reply->record && reply->record->value == value) ok.fetch_add(1);
    });
    return ok.load();
  }

  // Serves an inbound stream request by request until the remote ends it, goes idle, or
  // misbehaves. Between requests the stream waits in the host, not on a thread: each time data
  // arrives the host calls serveReady on a handler thread, which reads what came, answers every
  // whole request and gives the stream back.
  void serve(host::Stream s) { awaitRequest(std::move(s), std::make_shared<FrameReader>()); }

  void awaitRequest(host::Stream s, std::shared_ptr<FrameReader> reader) {
    if (closeCtx.Done()) {
      (void)s.Reset();
      return;
    }
    // The idle limit: past it the host hands the stream back with a read that fails.
    (void)s.SetReadDeadline(Context::Clock::now() + options.idleTimeout);
    (void)s.ResumeWhenReadable([weak = weak_from_this(), reader](host::Stream s) {
      // A router gone meanwhile drops the stream, which resets it.
      if (auto c = weak.lock()) c->serveReady(std::move(s), reader);
    });
  }

  void serveReady(host::Stream s, const std::shared_ptr<FrameReader>& reader) {
    const PeerID remote = s.RemotePeer();
    const Multiaddr remoteAddr = s.Conn().remoteAddr;
    std::vector<uint8_t> buf(kReadChunk);
    // Readable: this returns at once, with data, the end, or the failure (the idle limit too).
    auto n = s.Read(CancelScope(closeCtx, options.requestTimeout), buf);
    if (!n) {
      (void)s.Reset();
      return;
    }
    if (*n == 0) {
      (void)s.Close();
      return;
    }
    reader->Feed(std::span(buf).first(*n));
    for (;;) {
      auto next = reader->Next();
      if (!next) {
        (void)s.Reset();
        return;
      }
      if (!*next) break;
      if (announcesProtocol(remote)) heard(remote);
      auto reply = answer(remote, remoteAddr, std::move(**next));
      if (!reply) {
        (void)s.Reset();
        return;
      }
      if (*reply) {
        std::vector<uint8_t> frame;
        AppendFrame(frame, **reply);
        auto w = s.Write(CancelScope(closeCtx, options.requestTimeout), frame);
        if (!w) {
          (void)s.Reset();
          return;
        }
        served.fetch_add(1, std::memory_order_relaxed);
      }
    }
    awaitRequest(std::move(s), reader);
  }

  // The reply to one request; nullopt for requests that get none.
  norvex::Result<std::optional<Message>> answer(const PeerID& remote, const Multiaddr& remoteAddr,
                                                Message req) {
    Message reply = newMessage(req.type, req.key);
    reply.clusterLevelRaw = req.clusterLevelRaw;
    switch (req.type) {
      case MessageType::kFindNode:
      case MessageType::kGetProviders:
        reply.closerPeers = closerInfos(req.key, remote, remoteAddr);
        return reply;
      case MessageType::kGetValue: {
        if (req.key.empty()) return Fail(ErrBadRequest);
        std::optional<StoredRecord> rec;
        {
          std::lock_guard lock(storeMu);
          rec = store.Get(norvex::AsText(req.key), clock.Now());
        }
        if (rec) reply.record = Record{req.key, std::move(rec->value), rec->received.String()};
        reply.closerPeers = closerInfos(req.key, remote, remoteAddr);
        return reply;
      }
      case MessageType::kPutValue: {
        if (!req.record || req.record->key != req.key || req.key.empty()) {
          return Fail(ErrBadRequest);
        }
        {
          std::lock_guard lock(storeMu);
          auto put = store.PutFrom(remote, norvex::AsText(req.key), req.record->value, clock.Now());
          if (!put) return Fail(put.error());
        }
        return std::optional<Message>(std::move(req));
      }
      case MessageType::kPing:
        return reply;
      case MessageType::kAddProvider:
        return std::optional<Message>();
    }
    return Fail(ErrBadRequest);
  }

  // A key whose point shares exactly cpl leading bits with ours, shaped like a peer id.
  Bytes randomKey(size_t cpl) const {
    Bytes key(34);
    key[0] = 0x12;
    key[1] = 0x20;
    for (;;) {
      norvex::FillRandom(std::span(key).subspan(2));
      if (CommonPrefixLen(selfID, KadIDOf(key)) == cpl) return key;
    }
  }

  void refresh() {
    {
      std::lock_guard lock(storeMu);
      store.Expire(clock.Now());
    }
    auto lookupFor = [&](const Bytes& key) {
      CancelScope bounded(closeCtx, 3 * options.requestTimeout);
      auto seeds = nearest(KadIDOf(key));
      if (!seeds.empty()) runLookup(bounded, key, MessageType::kFindNode, seeds, 0);
    };
    lookupFor(self.ToBytes());
    std::vector<size_t> stale;
    {
      std::lock_guard lock(mu);
      size_t maxCpl = 0;
      for (const auto& p : table.NearestPeers(selfID, table.Size())) {
        maxCpl = std::max(maxCpl, CommonPrefixLen(selfID, KadIDOf(p)));
      }
      auto cutoff = clock.SteadyNow() - options.refreshInterval;
      for (size_t cpl = 0; cpl <= std::min(maxCpl, kMaxRefreshCpl); ++cpl) {
        if (lastLookup[cpl] <= cutoff) stale.push_back(cpl);
      }
    }
    for (size_t cpl : stale) {
      if (closeCtx.Done()) return;
      lookupFor(randomKey(cpl));
    }
  }

  // Refreshes the table at every tick until the router closes.
  void refreshEvery() {
    while (refreshTicker->Wait(closeCtx)) refresh();
  }
};

norvex::Result<std::unique_ptr<DHT>> DHT::Create(host::Host& host, DHTOptions options) {
  if (options.protocolPrefix.empty() || options.protocolPrefix.front() != '/') {
    return Fail(norvex::Errorf("create DHT: protocol prefix %q must begin with \"/\"",
                               options.protocolPrefix));
  }
  if (options.requestTimeout <= norvex::Duration::zero() ||
      options.idleTimeout <= norvex::Duration::zero()) {
    return Fail(norvex::NewError("create DHT: timeouts must be positive"));
  }
  if (options.refreshInterval < norvex::Duration::zero()) {
    return Fail(norvex::NewError("create DHT: negative refresh interval"));
  }
  if (options.quorum == 0) options.quorum = 1;
  if (options.bucketSize == 0) options.bucketSize = 1;
  auto core = std::make_shared<Core>(host, std::move(options));
  std::weak_ptr<Core> weak = core;
  if (core->options.mode == Mode::kServer) {
    auto set = host.SetStreamHandler(core->protocol, [weak](host::Stream s) {
      if (auto c = weak.lock()) c->serve(std::move(s));
    });
    if (!set) return Fail(norvex::Errorf("create DHT: %w", set.error()));
  }
  // Peers in server mode (their identify lists the protocol) belong in the table from their
  // first identify, before they ever send us a request.
  core->identified = host.Events().Subscribe([weak](const host::Event& ev) {
    const auto* identified = std::get_if<host::PeerIdentified>(&ev);
    if (identified == nullptr) return;
    const auto& protocols = identified->protocols;
    auto c = weak.lock();
    if (c && std::find(protocols.begin(), protocols.end(), c->protocol) != protocols.end()) {
      c->heard(identified->peer);
    }
  });
  if (core->options.refreshInterval > norvex::Duration::zero()) {
    core->refreshTicker.emplace(core->clock, core->options.refreshInterval);
    core->refresher = std::thread([c = core.get()] { c->refreshEvery(); });
  }
  return std::unique_ptr<DHT>(new DHT(std::move(core)));
}

DHT::DHT(std::shared_ptr<Core> core) : core_(std::move(core)) {}

DHT::~DHT() { Close(); }

void DHT::Close() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return;
    core_->closed = true;
  }
  core_->identified->Close();
  if (core_->options.mode == Mode::kServer) (void)core_->host.RemoveStreamHandler(core_->protocol);
  core_->cancelClose();
  if (core_->refreshTicker) core_->refreshTicker->Stop();
  if (core_->refresher.joinable()) core_->refresher.join();
  core_->tasks.Close();
}

norvex::Result<void> DHT::Bootstrap(const Context& ctx) {
  Core& c = *core_;
  if (c.isClosed()) return Fail(ErrDHTClosed);
  std::vector<PeerID> reached(c.options.bootstrapPeers.size());
  {
    CancelScope bctx(ctx);
    Context::Registration onClose =
        c.closeCtx.OnDone([cancel = bctx.CancelFn()](const norvex::Error&) { cancel(); });
    c.runAll(c.options.bootstrapPeers.size(), [&](size_t i) {
      const auto& bp = c.options.bootstrapPeers[i];
      if (c.host.Connect(CancelScope(bctx, c.options.requestTimeout), bp.id, {bp.transport})) {
        reached[i] = bp.id;
      }
    });
  }
  std::erase_if(reached, [](const PeerID& p) { return p.ToBytes().empty(); });
  auto seeds = unionPeers(c.nearest(c.selfID), reached);
  if (seeds.empty()) return Fail(ErrNoPeersInTable);
  auto result = c.runLookup(ctx, c.self.ToBytes(), MessageType::kFindNode, seeds, 0);
  if (result.ctxErr) return Fail(*result.ctxErr);
  if (RoutingTableSize() == 0) return Fail(ErrNoPeersInTable);
  return {};
}

norvex::Result<void> DHT::PutValue(const Context& ctx, std::string_view key,
                                   norvex::ByteView value) {
  Core& c = *core_;
  if (c.isClosed()) return Fail(ErrDHTClosed);
  Bytes v(value.begin(), value.end());
  {
    std::lock_guard lock(c.storeMu);
    if (auto put = c.store.Put(key, v, c.clock.Now()); !put) return put;
  }
  Bytes k(key.begin(), key.end());
  auto seeds = c.nearest(KadIDOf(k));
  if (seeds.empty()) return Fail(ErrNoPeersInTable);
  auto found = c.runLookup(ctx, k, MessageType::kFindNode, seeds, 0);
  if (found.ctxErr) return Fail(*found.ctxErr);
  if (found.closest.empty()) return Fail(ErrPutFailed);
  if (c.putTo(ctx, found.closest, k, v) == 0) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(ErrPutFailed);
  }
  return {};
}

norvex::Result<Bytes> DHT::GetValue(const Context& ctx, std::string_view key) {
  Core& c = *core_;
  if (c.isClosed()) return Fail(ErrDHTClosed);
  Bytes k(key.begin(), key.end());
  auto seeds = c.nearest(KadIDOf(k));
  if (seeds.empty()) return Fail(ErrNoPeersInTable);
  std::optional<StoredRecord> local;
  {
    std::lock_guard lock(c.storeMu);
    local = c.store.Get(key, c.clock.Now());
  }
  auto found = c.runLookup(ctx, k, MessageType::kGetValue, seeds, c.options.quorum);
  std::vector<Bytes> values;
  if (local) values.push_back(local->value);
  for (const auto& f : found.values) values.push_back(f.value);
  if (values.empty()) {
    if (found.ctxErr) return Fail(*found.ctxErr);
    return Fail(ErrNotFound);
  }
  auto best = c.options.validators.Select(key, values);
  if (!best) return Fail(norvex::Errorf("get value: %w", best.error()));
  Bytes chosen = values[*best];

  // Peers that returned an older record get the current one, and so does our own store.
  if (local && local->value != chosen) {
    std::lock_guard lock(c.storeMu);
    (void)c.store.Put(key, chosen, c.clock.Now());
  }
  std::vector<PeerID> outdated;
  for (const auto& f : found.values) {
    if (f.value != chosen) outdated.push_back(f.from);
  }
  if (!outdated.empty() && !ctx.Done()) c.putTo(ctx, outdated, k, chosen);
  return chosen;
}

size_t DHT::RoutingTableSize() const {
  std::lock_guard lock(core_->mu);
  return core_->table.Size();
}

std::string DHT::Protocol() const { return core_->protocol; }

DHTStats DHT::Stats() const {
  return {core_->sent.load(), core_->failed.load(), core_->served.load()};
}

}  // namespace p2p::kad
