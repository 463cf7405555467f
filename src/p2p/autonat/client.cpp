/*
 * Works out, one request at a time, which of the host's addresses other peers can dial. Start ties
 * a dial-back handler and an event subscription to a shared State and launches one worker. The
 * worker sleeps in run until poked, then calls step, which picks an address and a server and has
 * probe carry out the exchange. Meanwhile servedDialBack, on another thread, marks the nonce that
 * probe checks before it believes a success. step tallies the answers per address and has publish
 * announce changed verdicts. The mutex mu guards tallies, nonces, statistics and flags, and is not
 * held during network exchanges.
 */
#include "p2p/autonat/client.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/format.h"
#include "norvex/base/random.h"
#include "norvex/base/task_group.h"
#include "p2p/autonat/frame.h"
#include "p2p/autonat/message.h"
#include "p2p/multiformats/varint.h"

namespace p2p::autonat {

using norvex::Fail;
using norvex::Result;
using norvex::Time;

namespace {

// Only the first two are votes on an address; kInconclusive puts the server on backoff instead.
enum class Outcome { kReachable, kUnreachable, kInconclusive };

uint64_t randomNonce() {
  uint64_t n = 0;
  auto b = norvex::RandomBytes(sizeof n);
  std::memcpy(&n, b.data(), sizeof n);
  return n;
}

// Matches what WriteFrame puts on the stream: a 300-byte body needs a 2-byte prefix and counts as
// 302.
size_t framedSize(size_t body) { return multiformats::UvarintSize(body) + body; }

bool offersAutoNAT(const std::vector<std::string>& protocols) {
  return std::find(protocols.begin(), protocols.end(), kDialRequestProtocol) != protocols.end();
}

}  // namespace

struct Client::State {
  host::Host* h = nullptr;
  ClientOptions options;
  norvex::Clock& clock;
  explicit State(norvex::Clock& c) : clock(c) {}

  // ok and fail hold the votes of the current round and are emptied once it is decided. While
  // retesting is set, result keeps the previous verdict, so a retest does not turn a known address
  // back to unknown.
  struct Addr {
    AddrReachability result = AddrReachability::kUnknown;
    bool retesting = false;
    Time decidedAt{};
    std::set<std::string> ok, fail;  // servers, by peer id text
  };

  mutable std::mutex mu;
  std::condition_variable wake;
  // Starts true so that the worker's first wait returns at once and the first round needs no
  // trigger.
  bool woken = true;
  bool closed = false;
  std::map<Multiaddr, Addr> addrs;
  std::unordered_map<host::PeerID, Time> backoff;  // server: not asked before
  std::unordered_map<uint64_t, bool> nonces;       // pending requests: dial-back seen
  ClientStats stats;
  host::Reachability summary = host::Reachability::kUnknown;
  // Touched only by the worker, and by Close once the worker ended: a timer firing takes mu, so
  // it is never stopped under mu.
  std::optional<norvex::Timer> timer;

  std::shared_ptr<host::HandlerSubscription> sub;
  norvex::TaskGroup worker{norvex::TaskGroupOptions{.MaxThreads = 1}};

  void poke() {
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    wake.notify_all();
  }
  void run(const norvex::Context& ctx);
  bool step();
  std::vector<Multiaddr> candidates() const;
  Outcome probe(const host::PeerID& server, const Multiaddr& addr);
  void servedDialBack(host::Stream s);
  void publish();  // with mu not held
};

Result<std::unique_ptr<Client>> Client::Start(host::Host& h, ClientOptions options) {
  // With 0, both threshold tests in step would hold after any vote, and the second would win: a
  // single successful dial would be recorded as unreachable.
  if (options.confirmations == 0) {
    return Fail(norvex::NewError("autonat client: confirmations must be positive"));
  }
  auto state = std::make_shared<State>(*options.clock);
  state->h = &h;
  state->options = options;
  // The callbacks given to the host hold State weakly, so they do not keep it alive; one that
  // comes after State is gone does nothing.
  std::weak_ptr<State> weak = state;
  auto r = h.SetStreamHandler(std::string(kDialBackProtocol), [weak](host::Stream s) {
    if (auto st = weak.lock()) st->servedDialBack(std::move(s));
  });
  if (!r) return Fail(norvex::Errorf("autonat client: %w", r.error()));
  state->sub = h.Events().Subscribe([weak](const host::Event& ev) {
    if (!std::holds_alternative<host::PeerIdentified>(ev)) return;
    if (auto st = weak.lock()) st->poke();
  });
  // A plain pointer is enough here: the worker is a member of State, and Close ends it before the
  // Client lets go of State.
  State* raw = state.get();
  if (auto g = state->worker.Go([raw](const norvex::Context& ctx) { raw->run(ctx); }); !g) {
    return Fail(norvex::Errorf("autonat client: %w", g.error()));
  }
  return std::unique_ptr<Client>(new Client(std::move(state)));
}

Client::~Client() { Close(); }

// The order matters. closed is set under mu, so the worker cannot miss it between testing its wait
// condition and falling asleep. The timer goes after the worker, because a running step may still
// arm it. A second call, such as the destructor's after an explicit Close, returns at the flag.
void Client::Close() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
  }
  state_->wake.notify_all();
  if (state_->sub) state_->sub->Close();
  (void)state_->h->RemoveStreamHandler(kDialBackProtocol);
  state_->worker.Close();
  state_->timer.reset();
  // Nobody keeps them true any more.
  state_->h->SetExtraAddrs("autonat", {});
}

void Client::Trigger() { state_->poke(); }

std::vector<AddrResult> Client::Results() const {
  std::lock_guard lock(state_->mu);
  std::vector<AddrResult> out;
  for (const auto& [addr, a] : state_->addrs) out.push_back({addr, a.result});
  return out;
}

ClientStats Client::Stats() const {
  std::lock_guard lock(state_->mu);
  return state_->stats;
}

void Client::State::run(const norvex::Context& ctx) {
  while (!ctx.Done()) {
    {
      std::unique_lock lock(mu);
      wake.wait(lock, [&] { return woken || closed; });
      if (closed) return;
      // Cleared before the work, not after it: a poke that arrives during step sets it again, and
      // clearing it afterwards would lose that poke.
      woken = false;
    }
    // Work until nothing can be done now; the wake-ups that came meanwhile are taken by the
    // next round.
    while (!ctx.Done() && step()) {
    }
  }
}

// Duplicates are compared in the form Testable returns, so two spellings that it reduces to the
// same address give one candidate. Reads only the host and the options, hence needs no lock.
std::vector<Multiaddr> Client::State::candidates() const {
  std::vector<Multiaddr> out;
  auto add = [&](const Multiaddr& a) {
    auto t = Testable(a, options.policy);
    if (t && std::find(out.begin(), out.end(), *t) == out.end()) out.push_back(*t);
  };
  for (const Multiaddr& a : h->Addrs()) add(a);
  for (const auto& e : h->ObservedAddrs()) add(e.addr);
  return out;
}

// One request when one is due and a server is free for it; false when nothing can be done now,
// after arming the timer for the next thing due.
bool Client::State::step() {
  const std::vector<Multiaddr> now = candidates();
  const std::vector<host::PeerID> peers = h->Peers();
  const Time t = clock.Now();
  bool changed = false;
  std::optional<std::pair<host::PeerID, Multiaddr>> job;
  std::optional<Time> nextDue;
  {
    std::lock_guard lock(mu);
    if (closed) return false;
    for (auto it = addrs.begin(); it != addrs.end();) {
      if (std::find(now.begin(), now.end(), it->first) == now.end()) {
        // Only the loss of a decided address calls for publishing; one still unknown is dropped
        // quietly.
        changed = changed || it->second.result != AddrReachability::kUnknown;
        it = addrs.erase(it);
      } else {
        ++it;
      }
    }
    // try_emplace leaves known addresses with their votes and verdicts and adds new ones as
    // unknown, which makes them due at once.
    for (const Multiaddr& a : now) addrs.try_emplace(a);
    for (auto& [addr, a] : addrs) {
      // A decided address rests until its refresh is due: decided at 12:00 with a 30-minute
      // interval, it only offers 12:30 as the next wake-up before then. From 12:30 on, its votes
      // are cleared and it competes for a job again.
      if (a.result != AddrReachability::kUnknown && !a.retesting) {
        const Time due = a.decidedAt.Add(options.refreshInterval);
        if (t < due) {
          if (!nextDue || due < *nextDue) nextDue = due;
          continue;
        }
        a.retesting = true;
        a.ok.clear();
        a.fail.clear();
      }
      // One job per step. The loop still goes on, so that later addresses whose refresh is due are
      // marked for retesting; nextDue is used only when no job was found, and then every address
      // has been examined in full.
      if (job) continue;
      for (const host::PeerID& p : peers) {
        const std::string id = p.String();
        // A server votes once per address and round, so `confirmations` votes come from that many
        // different peers.
        if (a.ok.contains(id) || a.fail.contains(id)) continue;
        if (auto b = backoff.find(p); b != backoff.end()) {
          // Backoff belongs to the server, not to the address: it is passed over for every address
          // until the time is reached, and that time may become the next wake-up.
          if (t < b->second) {
            if (!nextDue || b->second < *nextDue) nextDue = b->second;
            continue;
          }
          backoff.erase(b);
        }
        // No timer is set for a peer without the protocol; a later identify event pokes the worker
        // and the peer is looked at again.
        if (!offersAutoNAT(h->Peerstore().Protocols(p))) continue;
        job.emplace(p, addr);
        break;
      }
    }
  }
  if (changed) publish();
  if (!job) {
    // Any earlier timer is replaced. The delay is positive, since only times later than t become
    // nextDue. Without one, the worker sleeps until an event or Trigger pokes it.
    timer.reset();
    if (nextDue) timer = clock.AfterFunc(nextDue->Sub(t), [this] { poke(); });
    return false;
  }

  const Outcome outcome = probe(job->first, job->second);
  {
    std::lock_guard lock(mu);
    auto it = addrs.find(job->second);
    if (outcome == Outcome::kInconclusive) {
      // Counted from the end of the exchange, not from t: a request begun at 12:00:00 that times
      // out at 12:00:30 bars the server until 12:10:30 with a 10-minute backoff.
      backoff[job->first] = clock.Now().Add(options.serverBackoff);
    } else if (it != addrs.end()) {
      Addr& a = it->second;
      (outcome == Outcome::kReachable ? a.ok : a.fail).insert(job->first.String());
      std::optional<AddrReachability> decided;
      // Opposing votes do not cancel out. With 3 confirmations, the answers ok, fail, ok, ok give
      // 3 against 1 and decide reachable. Each answer grows one set and a decision empties both,
      // so the two tests cannot hold together.
      if (a.ok.size() >= options.confirmations) decided = AddrReachability::kReachable;
      if (a.fail.size() >= options.confirmations) decided = AddrReachability::kUnreachable;
      if (decided) {
        changed = a.result != *decided;
        a.result = *decided;
        a.retesting = false;
        // Renewed even when the verdict stays the same, so that the next refresh is counted from
        // the latest confirmation.
        a.decidedAt = clock.Now();
        a.ok.clear();
        a.fail.clear();
      }
    }
  }
  if (changed) publish();
  return true;
}

// Takes a snapshot under mu, then calls the host without it, so that a callback run from those
// calls can take mu itself.
void Client::State::publish() {
  host::ReachableAddrsChanged ev;
  host::Reachability next = host::Reachability::kUnknown;
  {
    std::lock_guard lock(mu);
    bool anyUnreachable = false, anyUnknown = false;
    for (const auto& [addr, a] : addrs) {
      switch (a.result) {
        case AddrReachability::kReachable:
          ev.reachable.push_back(addr);
          break;
        case AddrReachability::kUnreachable:
          ev.unreachable.push_back(addr);
          anyUnreachable = true;
          break;
        case AddrReachability::kUnknown:
          ev.unknown.push_back(addr);
          anyUnknown = true;
          break;
      }
    }
    // One reachable address is enough for public, whatever the others are. Two unreachable and one
    // unknown stay unknown; two unreachable alone are private; no addresses at all are unknown.
    if (!ev.reachable.empty()) {
      next = host::Reachability::kPublic;
    } else if (anyUnreachable && !anyUnknown) {
      next = host::Reachability::kPrivate;
    }
    // Under a forced reachability next falls back to the current summary, so the comparison below
    // finds no change and the summary event is not emitted.
    if (next == summary || options.forced != host::ForcedReachability::kNone) {
      next = summary;
    }
  }
  // The full list goes in each time, so an address that is no longer reachable drops out.
  h->SetExtraAddrs("autonat", ev.reachable);
  h->Events().Emit(ev);
  bool emit = false;
  {
    std::lock_guard lock(mu);
    emit = next != summary;
    summary = next;
  }
  if (emit) h->Events().Emit(host::LocalReachabilityChanged{next});
}

// Carries one request through to an outcome. A single deadline covers opening the stream, any dial
// data and the wait for the answer.
Outcome Client::State::probe(const host::PeerID& server, const Multiaddr& addr) {
  norvex::CancelScope ctx(norvex::Context::Background(), options.requestTimeout);
  const uint64_t nonce = randomNonce();
  {
    std::lock_guard lock(mu);
    // Registered before the request goes out, because the dial-back can arrive before the response
    // does.
    nonces[nonce] = false;
    ++stats.requests;
  }
  // Removes the nonce on every return path; a dial-back that comes later finds no match and its
  // stream is reset.
  struct Forget {
    State& st;
    uint64_t nonce;
    ~Forget() {
      std::lock_guard lock(st.mu);
      st.nonces.erase(nonce);
    }
  } forget{*this, nonce};
  // Called after a successful write only, so a frame that failed is not counted.
  auto sent = [&](size_t body, size_t data) {
    std::lock_guard lock(mu);
    stats.bytesSent += framedSize(body);
    stats.dialDataBytes += data;
  };

  auto s = h->NewStream(ctx, server, kDialRequestProtocol);
  if (!s) return Outcome::kInconclusive;
  const norvex::Bytes req = Encode(DialRequest{.addrs = {addr}, .nonce = nonce});
  if (!WriteFrame(ctx, *s, req)) return Outcome::kInconclusive;
  sent(req.size(), 0);

  std::optional<DialResponse> resp;
  bool paid = false;
  while (!resp) {
    auto frame = ReadFrame(ctx, *s);
    auto msg = frame ? Decode(*frame) : Result<Message>(Fail(frame.error()));
    if (!msg) {
      (void)s->Reset();
      return Outcome::kInconclusive;
    }
    if (auto* r = std::get_if<DialResponse>(&*msg)) {
      resp = *r;
    } else if (auto* d = std::get_if<DialDataRequest>(&*msg)) {
      // One payment per request, for the one address asked, and no more than we allow.
      if (paid || d->addrIdx != 0 || d->numBytes > options.maxDialData) {
        (void)s->Reset();
        return Outcome::kInconclusive;
      }
      paid = true;
      uint64_t left = d->numBytes;
      // The amount is split into chunks the other side's Decode accepts: 10000 bytes go out as
      // 4096, 4096 and 1808.
      while (left > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kMaxDataChunk));
        const norvex::Bytes chunk = Encode(DialDataResponse{.data = norvex::Bytes(n, 0)});
        if (!WriteFrame(ctx, *s, chunk)) return Outcome::kInconclusive;
        sent(chunk.size(), n);
        left -= n;
      }
    } else {
      (void)s->Reset();
      return Outcome::kInconclusive;
    }
  }
  (void)s->Close();

  auto discard = [&] {
    std::lock_guard lock(mu);
    ++stats.discarded;
    return Outcome::kInconclusive;
  };
  if (resp->status != static_cast<uint32_t>(ResponseStatus::kOK)) {
    // These three say the server did not do the test, which is a valid answer without a vote. Any
    // other status is counted as discarded too.
    const bool known = resp->status == static_cast<uint32_t>(ResponseStatus::kInternalError) ||
                       resp->status == static_cast<uint32_t>(ResponseStatus::kRequestRejected) ||
                       resp->status == static_cast<uint32_t>(ResponseStatus::kDialRefused);
    return known ? Outcome::kInconclusive : discard();
  }
  if (resp->addrIdx != 0) return discard();
  switch (static_cast<DialStatus>(resp->dialStatus)) {
    case DialStatus::kOK: {
      // The server's word is not enough: the nonce must have come back already. The guard lives in
      // this case's scope, so mu is free again when Forget's destructor locks it.
      std::lock_guard lock(mu);
      auto it = nonces.find(nonce);
      if (it != nonces.end() && it->second) return Outcome::kReachable;
      ++stats.discarded;
      return Outcome::kInconclusive;
    }
    case DialStatus::kDialError:
      return Outcome::kUnreachable;
    case DialStatus::kDialBackError:
      return Outcome::kInconclusive;
    default:
      return discard();
  }
}

// Runs on a host handler thread while probe waits. The nonce is marked before the response is
// written, so a server that waits for this response before reporting success finds the mark in
// place.
void Client::State::servedDialBack(host::Stream s) {
  norvex::CancelScope ctx(norvex::Context::Background(), options.requestTimeout);
  auto frame = ReadFrame(ctx, s);
  auto msg = frame ? DecodeDialBack(*frame) : Result<DialBack>(Fail(frame.error()));
  bool ours = false;
  if (msg) {
    std::lock_guard lock(mu);
    if (auto it = nonces.find(msg->nonce); it != nonces.end()) {
      it->second = true;
      ours = true;
    }
  }
  if (!ours) {
    (void)s.Reset();
    return;
  }
  if (WriteFrame(ctx, s, EncodeDialBackResponse({}))) (void)s.Close();
}

}  // namespace p2p::autonat
