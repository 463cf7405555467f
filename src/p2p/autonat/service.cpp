/*
 * Checks for other peers whether one of their addresses can be reached, by dialling it from a
 * second host. Start validates the options, builds that host and registers a stream handler. Each
 * stream then passes through serve, which admits or rejects it, handle, which picks an address and
 * may demand data first, and dialBack, which connects and delivers the nonce. The requests share
 * one State, whose mutex guards the busy set, the closed flag and the counter. Close sets the flag
 * first, then shuts the dialling host and waits for the busy set to empty.
 */
#include "p2p/autonat/service.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/format.h"
#include "norvex/base/random.h"
#include "p2p/autonat/frame.h"
#include "p2p/autonat/message.h"
#include "p2p/crypto/keys.h"

namespace p2p::autonat {

using norvex::Errorf;
using norvex::Fail;
using norvex::Result;

// Owned by the Service and, while a request runs, also by the handler's locked pointer, so it
// outlives whichever ends first. The host behind h is not owned and must outlive the Service,
// because Close still calls it.
struct Service::State {
  host::Host* h = nullptr;
  ServiceOptions options;
  std::unique_ptr<host::Host> dialer;

  // Held only for short updates of busy, closed and dialBacks, not across stream or dial work, so
  // a slow peer does not block the others.
  std::mutex mu;
  std::condition_variable idle;
  std::unordered_set<host::PeerID> busy;  // peers with a request under way
  bool closed = false;
  uint64_t dialBacks = 0;

  void serve(host::Stream s);
  std::optional<DialResponse> handle(host::Stream& s, const norvex::Context& ctx,
                                     const DialRequest& req);
  DialStatus dialBack(const norvex::Context& ctx, const host::PeerID& peer, const Multiaddr& addr,
                      uint64_t nonce);
  // Whether the host has an address of the target's family and transport: it dials back only
  // what it could be dialled on itself.
  bool haveTransport(const Multiaddr& target) const;
};

namespace {

Result<Message> readMessage(const norvex::Context& ctx, host::Stream& s) {
  auto frame = ReadFrame(ctx, s);
  if (!frame) return Fail(frame.error());
  return Decode(*frame);
}

DialResponse status(ResponseStatus st) { return {.status = static_cast<uint32_t>(st)}; }

}  // namespace

Result<std::unique_ptr<Service>> Service::Start(host::Host& h, ServiceOptions options) {
  // Both ends are allowed: 30000 and 100000 pass, 29999 and 100001 fail.
  if (options.dialDataBytes < 30000 || options.dialDataBytes > 100000) {
    return Fail(Errorf("autonat service: dial data of %d bytes, outside 30000 to 100000",
                       options.dialDataBytes));
  }
  // With zero, the size test in serve could not hold and each request would be rejected.
  if (options.maxConcurrent == 0) {
    return Fail(norvex::NewError("autonat service: maxConcurrent must be positive"));
  }
  // The dial-backs go out under an identity of their own, from no listen port.
  std::vector<uint8_t> seed = norvex::RandomBytes(crypto::PrivateKey::kSeedSize);
  auto key = crypto::PrivateKey::FromSeed(seed);
  if (!key) return Fail(Errorf("autonat service: %w", key.error()));
  // The connection limit follows maxConcurrent: the default of 8 gives 16.
  auto dialer = host::Host::Create({.identity = std::move(*key),
                                    .listenAddrs = {},
                                    .enableQUIC = true,
                                    .dialFromListenPort = false,
                                    .maxConnections = options.maxConcurrent * 2,
                                    .maxInboundConnections = 0,
                                    .handlerThreads = 1,
                                    .handlerQueue = 1});
  if (!dialer) return Fail(Errorf("autonat service: dialler: %w", dialer.error()));
  auto state = std::make_shared<State>();
  state->h = &h;
  state->options = options;
  state->dialer = std::move(*dialer);
  // The host stores the handler, so a strong pointer there would keep State alive after the
  // Service is gone. Once State has gone, a late stream is dropped without an answer.
  std::weak_ptr<State> weak = state;
  auto r = h.SetStreamHandler(std::string(kDialRequestProtocol), [weak](host::Stream s) {
    if (auto st = weak.lock()) st->serve(std::move(s));
  });
  if (!r) return Fail(Errorf("autonat service: %w", r.error()));
  return std::unique_ptr<Service>(new Service(std::move(state)));
}

Service::~Service() { Close(); }

void Service::Close() {
  {
    std::lock_guard lock(state_->mu);
    // A later call, such as the destructor's after an explicit Close, stops here and repeats no
    // teardown.
    if (state_->closed) return;
    state_->closed = true;
  }
  (void)state_->h->RemoveStreamHandler(kDialRequestProtocol);
  // Closing the dialler ends a dial under way, so the wait below is short.
  state_->dialer->Close();
  // With closed set, serve admits nobody new, so busy can only shrink while this waits.
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return state_->busy.empty(); });
}

uint64_t Service::DialBacks() const {
  std::lock_guard lock(state_->mu);
  return state_->dialBacks;
}

bool Service::State::haveTransport(const Multiaddr& target) const {
  for (const Multiaddr& a : h->Addrs()) {
    // Own addresses go through the same policy as the target, so one that the policy turns down
    // does not count as proof of a transport.
    if (auto t = Testable(a, options.policy); t && SameTransport(*t, target)) return true;
  }
  return false;
}

void Service::State::serve(host::Stream s) {
  // One time limit covers the whole exchange, from reading the request to writing the answer. The
  // dial has a limit of its own inside it, 10 of the 30 seconds by default.
  norvex::CancelScope ctx(norvex::Context::Background(), options.requestTimeout);
  const host::PeerID peer = s.RemotePeer();
  auto first = readMessage(ctx, s);
  if (!first || !std::holds_alternative<DialRequest>(*first)) {
    (void)s.Reset();
    return;
  }
  bool admitted = false;
  {
    std::lock_guard lock(mu);
    // Test and insert share one lock, so two streams of the same peer cannot both get in. With a
    // limit of 8 and 7 peers busy, one more peer is admitted and the next is rejected until
    // somebody leaves.
    if (!closed && busy.size() < options.maxConcurrent && !busy.contains(peer)) {
      busy.insert(peer);
      admitted = true;
    }
  }
  if (!admitted) {
    if (WriteFrame(ctx, s, Encode(status(ResponseStatus::kRequestRejected)))) (void)s.Close();
    return;
  }
  if (auto resp = handle(s, ctx, std::get<DialRequest>(*first))) {
    if (WriteFrame(ctx, s, Encode(*resp))) (void)s.Close();
  }
  {
    std::lock_guard lock(mu);
    // Done after the answer is written, so Close waits for the answer too.
    busy.erase(peer);
  }
  idle.notify_all();
}

// The answer to one admitted request; none when the peer broke the exchange (a wrong message, a
// chunk over 4096 bytes, a truncated message) and its stream was reset.
std::optional<DialResponse> Service::State::handle(host::Stream& s, const norvex::Context& ctx,
                                                   const DialRequest& req) {
  std::optional<uint32_t> chosen;
  Multiaddr target;
  // The first address to pass each test wins. The index kept is the one in the peer's own list: if
  // entries 0 and 1 are skipped, the answer names 2.
  for (size_t i = 0; i < req.addrs.size(); ++i) {
    auto t = Testable(req.addrs[i], options.policy);
    if (!t || !haveTransport(*t)) continue;
    // An address naming another peer is not the requester's to ask about.
    if (auto id = req.addrs[i].SplitPeer().second; id && *id != s.RemotePeer()) continue;
    chosen = static_cast<uint32_t>(i);
    target = *t;
    break;
  }
  if (!chosen) return status(ResponseStatus::kDialRefused);

  if (!SameIP(target, s.Conn().remoteAddr)) {
    if (!WriteFrame(
            ctx, s,
            Encode(DialDataRequest{.addrIdx = *chosen, .numBytes = options.dialDataBytes}))) {
      (void)s.Reset();
      return std::nullopt;
    }
    uint64_t got = 0;
    // Only payload bytes count, over as many messages as it takes. For 30000 bytes in chunks of
    // 4096, seven give 28672 and the eighth ends the loop at 32768.
    while (got < options.dialDataBytes) {
      auto m = readMessage(ctx, s);
      if (!m || !std::holds_alternative<DialDataResponse>(*m)) {
        (void)s.Reset();
        return std::nullopt;
      }
      got += std::get<DialDataResponse>(*m).data.size();
    }
  }
  const DialStatus dial = dialBack(ctx, s.RemotePeer(), target, req.nonce);
  // kOK says only that the request was carried out; a failed dial is reported in dialStatus.
  return DialResponse{.status = static_cast<uint32_t>(ResponseStatus::kOK),
                      .addrIdx = *chosen,
                      .dialStatus = static_cast<uint32_t>(dial)};
}

DialStatus Service::State::dialBack(const norvex::Context& ctx, const host::PeerID& peer,
                                    const Multiaddr& addr, uint64_t nonce) {
  {
    std::lock_guard lock(mu);
    ++dialBacks;
  }
  // Only this address may be tried: nothing the dialler learnt of the peer before counts.
  dialer->Peerstore().ClearAddrs(peer);
  // Runs on each return below. Being declared before dialCtx and the stream, it is destroyed after
  // them. Closing the connection makes the peer's next request dial afresh instead of finding an
  // old connection.
  struct Cleanup {
    host::Host& d;
    const host::PeerID& p;
    ~Cleanup() {
      (void)d.ClosePeer(p);
      d.Peerstore().ClearAddrs(p);
    }
  } cleanup{*dialer, peer};
  norvex::CancelScope dialCtx(ctx, options.dialTimeout);
  if (!dialer->Connect(dialCtx, peer, {addr})) return DialStatus::kDialError;
  // A successful Connect is not taken as proof of the address: some connection must have exactly
  // this remote address, port included.
  bool onAddr = false;
  for (const auto& c : dialer->ConnsToPeer(peer)) onAddr = onAddr || c.remoteAddr == addr;
  if (!onAddr) return DialStatus::kDialError;
  auto s = dialer->NewStream(dialCtx, peer, kDialBackProtocol);
  // From here on the address has been reached, so failures count as dial-back errors, not dial
  // errors.
  if (!s) return DialStatus::kDialBackError;
  if (!WriteFrame(dialCtx, *s, EncodeDialBack({.nonce = nonce}))) return DialStatus::kDialBackError;
  // The peer's answer tells that the nonce arrived before the connection goes.
  auto answer = ReadFrame(dialCtx, *s);
  if (!answer) return DialStatus::kDialBackError;
  auto back = DecodeDialBackResponse(*answer);
  if (!back || back->status != 0) return DialStatus::kDialBackError;
  (void)s->Close();
  return DialStatus::kOK;
}

}  // namespace p2p::autonat
