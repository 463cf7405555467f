#include "p2p/relay/service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/format.h"
#include "norvex/base/time.h"
#include "p2p/multiformats/multiaddr.h"
#include "p2p/relay/frame.h"
#include "p2p/relay/voucher.h"

namespace p2p::relay {

bool IsRelayedConn(const host::ConnInfo& conn) {
  return conn.limited || conn.remoteAddr.HasProtocol(multiformats::kProtoP2PCircuit) ||
         conn.localAddr.HasProtocol(multiformats::kProtoP2PCircuit);
}

namespace {

// How long Close waits for the host to end the circuits.
constexpr auto kCloseWait = std::chrono::seconds(5);

// The address a reservation counts against: the remote IP of its connection.
std::string remoteIP(const host::ConnInfo& conn) {
  if (auto v = conn.remoteAddr.ValueForProtocol(multiformats::kProtoIP4)) return *v;
  if (auto v = conn.remoteAddr.ValueForProtocol(multiformats::kProtoIP6)) return *v;
  return conn.remoteAddr.ToString();
}

struct Reserved {
  norvex::Time expiry;
  std::string ip;
  size_t circuits = 0;
};

}  // namespace

struct Service::State : std::enable_shared_from_this<Service::State> {
  State(host::Host& h, crypto::PrivateKey key, norvex::Clock& c, ServiceOptions o)
      : host(h),
        identity(std::move(key)),
        clock(c),
        options(o),
        life(norvex::Context::Background()) {}

  host::Host& host;
  const crypto::PrivateKey identity;
  norvex::Clock& clock;
  const ServiceOptions options;
  // Ends at Close, and with it every exchange and circuit.
  norvex::CancelScope life;

  mutable std::mutex mu;
  std::condition_variable released;  // a circuit gave its slot back
  std::unordered_map<PeerID, Reserved> reservations;
  size_t circuits = 0;
  bool closed = false;

  Limit limit() const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.circuitDuration);
    return {.durationSeconds = static_cast<uint32_t>((ms.count() + 999) / 1000),
            .dataBytes = options.circuitData};
  }

  void serve(host::Stream s);
  void reserve(const norvex::Context& ctx, host::Stream& s);
  void connect(const norvex::Context& ctx, host::Stream& s, const HopMessage& req);
  void bridge(host::Stream src, host::Stream dst, const PeerID& target);
  void release(const PeerID& target);
  // Drops reservations that expired or whose peer is not among live, the peers with a direct
  // connection.
  void purgeLocked(norvex::Time now, const std::unordered_set<PeerID>& live);
};

namespace {

void answer(const norvex::Context& ctx, host::Stream& s, Status st,
            std::optional<Limit> limit = std::nullopt) {
  HopMessage msg{.type = HopType::kStatus, .limit = limit, .status = st};
  (void)WriteMessage(ctx, s, EncodeHop(msg));
}

// A refusal that leaves the stream unusable: the status, then a reset.
void refuse(const norvex::Context& ctx, host::Stream& s, Status st) {
  SendAndReset(ctx, s, EncodeHop({.type = HopType::kStatus, .status = st}));
}

// The peers with a direct connection, asked of the host once rather than per reservation.
std::unordered_set<PeerID> directPeers(host::Host& h) {
  std::unordered_set<PeerID> out;
  for (const auto& c : h.Conns()) {
    if (!IsRelayedConn(c)) out.insert(c.remotePeer);
  }
  return out;
}

bool hasDirectConn(host::Host& h, const PeerID& peer) {
  for (const auto& c : h.ConnsToPeer(peer)) {
    if (!IsRelayedConn(c)) return true;
  }
  return false;
}

}  // namespace

void Service::State::purgeLocked(norvex::Time now, const std::unordered_set<PeerID>& live) {
  for (auto it = reservations.begin(); it != reservations.end();) {
    if (!it->second.expiry.After(now) || !live.contains(it->first)) {
      it = reservations.erase(it);
    } else {
      ++it;
    }
  }
}

void Service::State::serve(host::Stream s) {
  norvex::CancelScope ctx(life, options.exchangeTimeout);
  auto raw = ReadMessage(ctx, s);
  if (!raw) {
    if (norvex::IsError(raw.error(), ErrMessageTooLarge) ||
        norvex::IsError(raw.error(), ErrMalformedMessage)) {
      refuse(ctx, s, Status::kMalformedMessage);
    } else {
      (void)s.Reset();
    }
    return;
  }
  auto req = DecodeHop(*raw);
  if (!req) return refuse(ctx, s, Status::kMalformedMessage);
  switch (req->type) {
    case HopType::kReserve:
      return reserve(ctx, s);
    case HopType::kConnect:
      return connect(ctx, s, *req);
    case HopType::kStatus:
      return refuse(ctx, s, Status::kUnexpectedMessage);
  }
}

void Service::State::reserve(const norvex::Context& ctx, host::Stream& s) {
  const auto& conn = s.Conn();
  // Reserving through another relay would make this one a hop of a loop.
  if (IsRelayedConn(conn)) return refuse(ctx, s, Status::kPermissionDenied);
  const PeerID peer = conn.remotePeer;
  const std::string ip = remoteIP(conn);
  norvex::Time now = clock.Now();
  norvex::Time expiry = now.Add(options.reservationTTL);
  // Taking a slot: a refresh always succeeds; a new reservation needs room, which a full relay
  // first looks for among lapsed reservations. No answer is sent while the lock is held.
  auto take = [&](const std::unordered_set<PeerID>* live) {
    std::lock_guard lock(mu);
    if (closed) return false;
    if (auto it = reservations.find(peer); it != reservations.end()) {
      it->second.expiry = expiry;
      it->second.ip = ip;
      return true;
    }
    if (live) purgeLocked(now, *live);
    auto fromIP =
        std::ranges::count_if(reservations, [&](const auto& r) { return r.second.ip == ip; });
    if (reservations.size() >= options.maxReservations ||
        static_cast<size_t>(fromIP) >= options.maxReservationsPerIP) {
      return false;
    }
    reservations.emplace(peer, Reserved{.expiry = expiry, .ip = ip});
    return true;
  };
  if (!take(nullptr)) {
    auto live = directPeers(host);
    if (!take(&live)) return refuse(ctx, s, Status::kReservationRefused);
  }
  Reservation rsvp{.expireUnixSeconds = static_cast<uint64_t>(expiry.Unix())};
  auto self = Multiaddr::Parse("/p2p/" + host.ID().ToString());
  for (const auto& a : host.Addrs()) {
    if (rsvp.addrs.size() == kMaxAddrs) break;
    if (auto full = a.Encapsulate(*self)) rsvp.addrs.push_back(std::move(*full));
  }
  rsvp.voucher = SealVoucher(
      identity,
      {.relay = host.ID(), .peer = peer, .expirationUnixSeconds = rsvp.expireUnixSeconds});
  HopMessage ok{.type = HopType::kStatus,
                .reservation = std::move(rsvp),
                .limit = limit(),
                .status = Status::kOK};
  if (!WriteMessage(ctx, s, EncodeHop(ok))) {
    (void)s.Reset();
    return;
  }
  (void)s.Close();
}

void Service::State::release(const PeerID& target) {
  {
    std::lock_guard lock(mu);
    --circuits;
    if (auto it = reservations.find(target); it != reservations.end() && it->second.circuits > 0) {
      --it->second.circuits;
    }
  }
  released.notify_all();
}

void Service::State::connect(const norvex::Context& ctx, host::Stream& s, const HopMessage& req) {
  const auto& conn = s.Conn();
  if (IsRelayedConn(conn)) return refuse(ctx, s, Status::kPermissionDenied);
  if (!req.peer) return refuse(ctx, s, Status::kMalformedMessage);
  const PeerID target = req.peer->id;
  const PeerID source = conn.remotePeer;
  if (target == host.ID() || target == source) {
    return refuse(ctx, s, Status::kPermissionDenied);
  }
  Status verdict = Status::kOK;
  {
    std::lock_guard lock(mu);
    auto it = reservations.find(target);
    if (it != reservations.end() && !it->second.expiry.After(clock.Now())) {
      reservations.erase(it);
      it = reservations.end();
    }
    if (closed) {
      verdict = Status::kConnectionFailed;
    } else if (it == reservations.end()) {
      verdict = Status::kNoReservation;
    } else if (circuits >= options.maxCircuits ||
               it->second.circuits >= options.maxCircuitsPerPeer) {
      verdict = Status::kResourceLimitExceeded;
    } else {
      ++circuits;
      ++it->second.circuits;
    }
  }
  if (verdict != Status::kOK) return refuse(ctx, s, verdict);
  // The slot is ours from here; every way out below gives it back, the bridge when it ends.
  if (!hasDirectConn(host, target)) {
    // The reservation lapsed with the peer's connection.
    {
      std::lock_guard lock(mu);
      reservations.erase(target);
      --circuits;
    }
    return refuse(ctx, s, Status::kNoReservation);
  }
  const Limit lim = limit();
  auto stop = host.NewStream(ctx, target, kStopProtocol);
  bool ok = false;
  if (stop) {
    StopMessage out{.type = StopType::kConnect, .peer = PeerInfo{.id = source}, .limit = lim};
    if (WriteMessage(ctx, *stop, EncodeStop(out))) {
      auto raw = ReadMessage(ctx, *stop);
      if (raw) {
        auto reply = DecodeStop(*raw);
        ok = reply && reply->type == StopType::kStatus && reply->status == Status::kOK;
      }
    }
    if (!ok) (void)stop->Reset();
  }
  if (!ok) {
    release(target);
    return refuse(ctx, s, Status::kConnectionFailed);
  }
  answer(ctx, s, Status::kOK, lim);
  bridge(std::move(s), std::move(*stop), target);
}

void Service::State::bridge(host::Stream src, host::Stream dst, const PeerID& target) {
  // The host carries the circuit on its loop; the group's context ends it at Close.
  auto spliced = host.Splice(
      life, std::move(src), std::move(dst),
      {.dataPerDirection = options.circuitData,
       .duration = options.circuitDuration,
       .inFlight = options.bufferSize},
      [self = shared_from_this(), target](norvex::Result<void>) { self->release(target); });
  if (!spliced) release(target);
}

norvex::Result<std::unique_ptr<Service>> Service::Start(host::Host& h,
                                                        const crypto::PrivateKey& identity,
                                                        norvex::Clock& clock,
                                                        ServiceOptions options) {
  if (host::PeerIDFromKey(identity.Public()) != h.ID()) {
    return norvex::Fail(norvex::NewError("relay service: identity key is not the host's"));
  }
  if (options.maxCircuits == 0 || options.bufferSize == 0) {
    return norvex::Fail(norvex::NewError("relay service: circuits and buffer must be above 0"));
  }
  auto state = std::make_shared<State>(h, identity, clock, options);
  // The handler holds the state, not the service, so that a request in flight at Close finds
  // it closed rather than gone.
  auto set = h.SetStreamHandler(std::string(kHopProtocol),
                                [state](host::Stream s) { state->serve(std::move(s)); });
  if (!set) return norvex::Fail(norvex::Errorf("relay service: %w", set.error()));
  return std::unique_ptr<Service>(new Service(std::move(state)));
}

Service::~Service() { Close(); }

void Service::Close() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
  }
  (void)state_->host.RemoveStreamHandler(kHopProtocol);
  // Ends the context of every exchange and circuit: the host resets both streams of each and
  // gives the slot back. A closed host has done so already.
  state_->life.Cancel();
  std::unique_lock lock(state_->mu);
  state_->released.wait_for(lock, kCloseWait, [&] { return state_->circuits == 0; });
}

size_t Service::Reservations() const {
  std::lock_guard lock(state_->mu);
  return state_->reservations.size();
}

size_t Service::Circuits() const {
  std::lock_guard lock(state_->mu);
  return state_->circuits;
}

}  // namespace p2p::relay
