#include "p2p/dcutr/hole_puncher.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/format.h"
#include "norvex/base/random.h"
#include "norvex/base/task_group.h"
#include "p2p/dcutr/addrs.h"
#include "p2p/dcutr/message.h"
#include "p2p/multiformats/addr_scope.h"
#include "p2p/relay/frame.h"
#include "p2p/relay/service.h"

namespace p2p::dcutr {
namespace {

using norvex::Errorf;
using norvex::Fail;
using norvex::Result;

constexpr std::string_view kStreamReason = "dcutr";
// How often a failed dial looks whether the peer's own dial got through meanwhile.
constexpr auto kDirectPoll = std::chrono::milliseconds(20);

// The pause between two rounds of QUIC punches: random, 10 to 200 ms.
norvex::Duration punchPause() {
  uint8_t r[2];
  norvex::FillRandom(r);
  return std::chrono::milliseconds(10 + ((r[0] << 8) | r[1]) % 191);
}

bool anyQUIC(const std::vector<Multiaddr>& addrs) {
  return std::any_of(addrs.begin(), addrs.end(), IsQUICAddr);
}

// The peer's addresses an attempt uses: its QUIC ones when both sides offered QUIC, for UDP
// punches through more NATs than TCP does, else its TCP ones. Both sides come to the same choice
// from the two offers.
std::vector<Multiaddr> chosen(const std::vector<Multiaddr>& ours, std::vector<Multiaddr> theirs) {
  const bool quic = anyQUIC(ours) && anyQUIC(theirs);
  std::erase_if(theirs, [quic](const Multiaddr& a) { return IsQUICAddr(a) != quic; });
  return theirs;
}

bool hasDirect(const std::vector<host::ConnInfo>& conns) {
  return std::any_of(conns.begin(), conns.end(),
                     [](const host::ConnInfo& c) { return !relay::IsRelayedConn(c); });
}

Result<HolePunch> readMessage(const norvex::Context& ctx, host::Stream& s, Type want) {
  auto data = relay::ReadMessage(ctx, s, kMaxMessageSize);
  if (!data) return Fail(data.error());
  auto msg = Decode(*data);
  if (!msg) return Fail(msg.error());
  if (msg->type != want) {
    return Fail(Errorf("%w: %s instead of %s", ErrUnexpectedMessage,
                       msg->type == Type::kSync ? "SYNC" : "CONNECT",
                       want == Type::kSync ? "SYNC" : "CONNECT"));
  }
  return msg;
}

}  // namespace

struct HolePuncher::State : std::enable_shared_from_this<State> {
  State(host::Host& host, norvex::Clock& c, HolePunchOptions o)
      : h(host), clock(c), options(std::move(o)) {}

  host::Host& h;
  norvex::Clock& clock;
  const HolePunchOptions options;
  norvex::TaskGroup tasks{{.MaxThreads = 4, .MaxQueued = 64}};
  std::shared_ptr<host::HandlerSubscription> sub;

  std::mutex mu;
  std::unordered_set<PeerID> active;  // under mu: peers with an exchange under way

  // Takes the peer for one exchange; false when one runs already.
  bool claim(const PeerID& peer) {
    std::lock_guard g(mu);
    return active.insert(peer).second;
  }
  void release(const PeerID& peer) {
    std::lock_guard g(mu);
    active.erase(peer);
  }

  // What we offer: where peers saw us (most reported first), then our own addresses.
  std::vector<Multiaddr> ownAddrs() const {
    std::vector<Multiaddr> all;
    for (auto& e : h.ObservedAddrs()) all.push_back(e.addr);
    for (auto& a : h.Addrs()) all.push_back(a);
    return DialableAddrs(all);
  }

  // Once direct, the relayed connection goes after the grace period unless a stream holds it.
  void retireRelayed(const PeerID& peer) {
    (void)tasks.Go([self = shared_from_this(), peer](const norvex::Context& ctx) {
      if (self->clock.Sleep(ctx, self->options.relayGrace)) (void)self->h.CloseIdleRelayed(peer);
    });
  }

  Result<void> upgrade(const norvex::Context& ctx, const PeerID& peer);
  Result<void> attempt(const norvex::Context& ctx, const PeerID& peer,
                       const std::vector<Multiaddr>& ours);
  Result<void> punch(const norvex::Context& ctx, const PeerID& peer,
                     const std::vector<Multiaddr>& theirs);
  void respond(host::Stream s);
  void onIdentified(const norvex::Context& ctx, const PeerID& peer);
};

Result<void> HolePuncher::State::attempt(const norvex::Context& ctx, const PeerID& peer,
                                         const std::vector<Multiaddr>& ours) {
  std::vector<Multiaddr> theirs;
  norvex::Duration rtt{};
  host::Stream s;
  {
    norvex::CancelScope exchange(ctx, options.exchangeTimeout);
    auto opened = h.NewStream(exchange, peer, kProtocolID,
                              {.allowLimited = true, .reason = std::string(kStreamReason)});
    if (!opened) return Fail(Errorf("open stream: %w", opened.error()));
    s = std::move(*opened);
    const auto sent = clock.SteadyNow();
    if (auto w = relay::WriteMessage(exchange, s, Encode({.type = Type::kConnect, .addrs = ours}));
        !w) {
      return Fail(Errorf("send CONNECT: %w", w.error()));
    }
    auto reply = readMessage(exchange, s, Type::kConnect);
    if (!reply) {
      (void)s.Reset();
      return Fail(Errorf("read CONNECT: %w", reply.error()));
    }
    rtt = std::chrono::duration_cast<norvex::Duration>(clock.SteadyNow() - sent);
    theirs = chosen(ours, ResolveDialable(reply->addrs));
    if (theirs.empty()) {
      (void)s.Reset();
      return Fail(Errorf("%w: the peer offered none", ErrNoAddresses));
    }
    if (auto w = relay::WriteMessage(exchange, s, Encode({.type = Type::kSync})); !w) {
      return Fail(Errorf("send SYNC: %w", w.error()));
    }
    (void)s.CloseWrite();
  }
  // The SYNC reaches the peer half a round trip from now, and it dials as it arrives.
  if (auto slept = clock.Sleep(ctx, rtt / 2); !slept) return slept;
  if (IsQUICAddr(theirs.front())) {
    auto punched = punch(ctx, peer, theirs);
    (void)s.Close();
    return punched;
  }
  const auto dialEnd = clock.SteadyNow() + options.dialTimeout;
  auto dialed =
      h.DialDirect(norvex::CancelScope(ctx, options.dialTimeout), peer, theirs, {.respond = true});
  (void)s.Close();
  // The peer's dial may be the one that gets through, and still be in its handshake when ours
  // has failed: it has until our dial's time is up.
  while (!dialed && !hasDirect(h.ConnsToPeer(peer))) {
    if (clock.SteadyNow() >= dialEnd || !clock.Sleep(ctx, kDirectPoll)) return dialed;
  }
  return {};
}

// Over QUIC only the peer dials, and a QUIC client's handshake needs no help from the roles: we
// send datagrams of random bytes from our listening socket to each of its addresses, round after
// round, so that our NAT lets its dial in, until that dial made a direct connection or the dial
// time is up.
Result<void> HolePuncher::State::punch(const norvex::Context& ctx, const PeerID& peer,
                                       const std::vector<Multiaddr>& theirs) {
  const auto end = clock.SteadyNow() + options.dialTimeout;
  for (;;) {
    for (const Multiaddr& a : theirs) {
      if (auto sent = h.PunchQUIC(a); !sent) return Fail(Errorf("punch: %w", sent.error()));
    }
    if (auto slept = clock.Sleep(ctx, punchPause()); !slept) return slept;
    if (hasDirect(h.ConnsToPeer(peer))) return {};
    if (clock.SteadyNow() >= end) {
      return Fail(Errorf("punch: no QUIC connection from %s in time", peer.ToString()));
    }
  }
}

Result<void> HolePuncher::State::upgrade(const norvex::Context& ctx, const PeerID& peer) {
  const auto conns = h.ConnsToPeer(peer);
  if (hasDirect(conns)) return {};
  if (conns.empty()) return Fail(Errorf("%w to %s", ErrNotRelayed, peer.ToString()));
  // A peer that announces public addresses may simply be reachable: one plain dial first.
  std::vector<Multiaddr> announced;
  for (auto& a : ResolveDialable(h.Peerstore().Addrs(peer))) {
    if (multiformats::ScopeOf(a) == multiformats::AddrScope::kPublic) announced.push_back(a);
  }
  if (!announced.empty() &&
      h.DialDirect(norvex::CancelScope(ctx, options.dialTimeout), peer, announced)) {
    retireRelayed(peer);
    return {};
  }
  const auto ours = ownAddrs();
  if (ours.empty()) return Fail(Errorf("%w: none of ours to offer", ErrNoAddresses));
  norvex::Error last = ErrHolePunchFailed;
  for (int i = 0; i < options.attempts; i++) {
    auto r = attempt(ctx, peer, ours);
    if (r) {
      retireRelayed(peer);
      return {};
    }
    if (IsError(r.error(), ErrNoAddresses) || ctx.Err()) return r;
    last = r.error();
  }
  return Fail(Errorf("%w with %s after %d attempts: %v", ErrHolePunchFailed, peer.ToString(),
                     options.attempts, last.Text()));
}

void HolePuncher::State::respond(host::Stream s) {
  const PeerID peer = s.RemotePeer();
  // Only a relayed peer has reason to coordinate; over a direct connection it could only make
  // us dial elsewhere.
  if (!relay::IsRelayedConn(s.Conn()) || !claim(peer)) {
    (void)s.Reset();
    return;
  }
  std::vector<Multiaddr> theirs;
  {
    norvex::CancelScope exchange(tasks.GroupContext(), options.exchangeTimeout);
    auto connect = readMessage(exchange, s, Type::kConnect);
    const auto ours = ownAddrs();
    const bool answered =
        connect &&
        relay::WriteMessage(exchange, s, Encode({.type = Type::kConnect, .addrs = ours}));
    // Names are resolved while the SYNC is on its way, so the dial can follow it at once.
    if (answered) theirs = chosen(ours, ResolveDialable(connect->addrs));
    auto sync = answered ? readMessage(exchange, s, Type::kSync) : Result<HolePunch>(HolePunch{});
    release(peer);
    if (!answered || !sync) {
      (void)s.Reset();
      return;
    }
  }
  (void)s.Close();
  if (theirs.empty()) return;
  auto dialed =
      h.DialDirect(norvex::CancelScope(tasks.GroupContext(), options.dialTimeout), peer, theirs);
  if (dialed || hasDirect(h.ConnsToPeer(peer))) retireRelayed(peer);
}

void HolePuncher::State::onIdentified(const norvex::Context& ctx, const PeerID& peer) {
  const auto conns = h.ConnsToPeer(peer);
  const bool inboundRelayed = std::any_of(conns.begin(), conns.end(), [](const host::ConnInfo& c) {
    return relay::IsRelayedConn(c) && c.direction == host::Direction::kInbound;
  });
  if (!inboundRelayed || hasDirect(conns) || !claim(peer)) return;
  auto r = upgrade(ctx, peer);
  release(peer);
  if (options.onResult) options.onResult(peer, r);
}

norvex::Result<std::unique_ptr<HolePuncher>> HolePuncher::Start(host::Host& h, norvex::Clock& clock,
                                                                HolePunchOptions options) {
  auto state = std::make_shared<State>(h, clock, std::move(options));
  std::weak_ptr<State> weak = state;
  if (auto r = h.SetStreamHandler(std::string(kProtocolID),
                                  [weak](host::Stream s) {
                                    if (auto st = weak.lock()) st->respond(std::move(s));
                                  });
      !r) {
    return Fail(Errorf("dcutr: %w", r.error()));
  }
  state->sub = h.Events().Subscribe([weak](const host::Event& ev) {
    const auto* identified = std::get_if<host::PeerIdentified>(&ev);
    if (!identified) return;
    auto st = weak.lock();
    if (!st) return;
    (void)st->tasks.Go(
        [st, peer = identified->peer](const norvex::Context& ctx) { st->onIdentified(ctx, peer); });
  });
  return std::unique_ptr<HolePuncher>(new HolePuncher(std::move(state)));
}

HolePuncher::~HolePuncher() { Close(); }

void HolePuncher::Close() {
  (void)state_->h.RemoveStreamHandler(kProtocolID);
  if (state_->sub) state_->sub->Close();
  state_->tasks.Close();
}

norvex::Result<void> HolePuncher::Upgrade(const norvex::Context& ctx, const PeerID& peer) {
  if (!state_->claim(peer)) return Fail(Errorf("%w: %s", ErrBusy, peer.ToString()));
  auto r = state_->upgrade(ctx, peer);
  state_->release(peer);
  return r;
}

}  // namespace p2p::dcutr
