/*
 * Speaks the client side of the relay protocols: it asks a relay for a reservation or a circuit,
 * and answers a relay that brings a circuit in. Reserve and DialCircuit each open a hop stream and
 * share one request and answer step; a reservation is done after that, while a granted circuit
 * keeps the stream and hands it to the caller. Inbound, the registered handler reads the relay's
 * request, asks the CircuitAcceptor, sends the OK and only then gives the stream away. Until that
 * hand-over the functions here have to close or reset the stream themselves.
 */
#include "p2p/relay/client.h"

#include <string>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/format.h"
#include "p2p/relay/frame.h"
#include "p2p/relay/voucher.h"

namespace p2p::relay {
namespace {

// On success the reply is a status message with its status set, so callers dereference status
// without a check. A failure leaves the stream as it is, and the caller resets it.
norvex::Result<HopMessage> exchange(const norvex::Context& ctx, host::Stream& s,
                                    const HopMessage& req) {
  if (auto w = WriteMessage(ctx, s, EncodeHop(req)); !w) return norvex::Fail(w.error());
  auto raw = ReadMessage(ctx, s);
  if (!raw) return norvex::Fail(raw.error());
  auto reply = DecodeHop(*raw);
  if (!reply) return reply;
  if (reply->type != HopType::kStatus || !reply->status) {
    return norvex::Fail(norvex::Errorf("%w: answer without status", ErrMalformedMessage));
  }
  return reply;
}

}  // namespace

norvex::Result<ReservationInfo> Reserve(const norvex::Context& ctx, host::Host& h,
                                        const PeerID& relay,
                                        const host::NewStreamOptions& options) {
  auto s = h.NewStream(ctx, relay, kHopProtocol, options);
  if (!s) return norvex::Fail(s.error());
  auto reply = exchange(ctx, *s, {.type = HopType::kReserve});
  if (!reply) {
    (void)s->Reset();
    return norvex::Fail(reply.error());
  }
  (void)s->Close();
  if (*reply->status != Status::kOK) {
    return norvex::Fail(
        norvex::Errorf("%w: %s", ErrReservationRefused, StatusName(*reply->status)));
  }
  // The expiry arrives unsigned but becomes a signed time below: a value above INT64_MAX would
  // turn negative in the cast, and zero counts as no expiry.
  if (!reply->reservation || reply->reservation->expireUnixSeconds == 0 ||
      reply->reservation->expireUnixSeconds > static_cast<uint64_t>(INT64_MAX)) {
    return norvex::Fail(norvex::Errorf("%w: reservation without expiry", ErrMalformedMessage));
  }
  auto& r = *reply->reservation;
  // A reservation without a voucher is accepted. One that is present must open and must name both
  // this relay and this host, or the whole reservation fails.
  if (!r.voucher.empty()) {
    auto v = OpenVoucher(r.voucher);
    if (!v) return norvex::Fail(v.error());
    if (v->relay != relay || v->peer != h.ID()) {
      return norvex::Fail(norvex::Errorf("%w: for another relay or peer", ErrBadVoucher));
    }
  }
  return ReservationInfo{
      .expiry = norvex::Time::FromUnix(static_cast<int64_t>(r.expireUnixSeconds)),
      .relayAddrs = std::move(r.addrs),
      .limit = reply->limit,
      .voucher = std::move(r.voucher)};
}

norvex::Result<OutboundCircuit> DialCircuit(const norvex::Context& ctx, host::Host& h,
                                            const PeerID& relay, const PeerID& target) {
  auto s = h.NewStream(ctx, relay, kHopProtocol);
  if (!s) return norvex::Fail(s.error());
  auto reply = exchange(ctx, *s, {.type = HopType::kConnect, .peer = PeerInfo{.id = target}});
  if (!reply) {
    (void)s->Reset();
    return norvex::Fail(reply.error());
  }
  // Unlike a reservation's stream, this one is reset on refusal and stays open on OK, because from
  // then on it is the circuit.
  if (*reply->status != Status::kOK) {
    (void)s->Reset();
    return norvex::Fail(norvex::Errorf("%w: %s", ErrConnectRefused, StatusName(*reply->status)));
  }
  return OutboundCircuit{.stream = std::move(*s), .limit = reply->limit};
}

namespace {

// A refusal: the status, then a reset.
void stopRefuse(const norvex::Context& ctx, host::Stream& s, Status st) {
  SendAndReset(ctx, s, EncodeStop({.type = StopType::kStatus, .status = st}));
}

void serveStop(CircuitAcceptor& acceptor, norvex::Duration timeout, host::Stream s) {
  norvex::CancelScope ctx(norvex::Context::Background(), timeout);
  auto raw = ReadMessage(ctx, s);
  if (!raw) {
    // Only a message that was too large or malformed is answered with a status; after other read
    // errors, such as a timeout, the stream is just reset.
    if (norvex::IsError(raw.error(), ErrMessageTooLarge) ||
        norvex::IsError(raw.error(), ErrMalformedMessage)) {
      stopRefuse(ctx, s, Status::kMalformedMessage);
    } else {
      (void)s.Reset();
    }
    return;
  }
  auto req = DecodeStop(*raw);
  // A connect without a peer is malformed, while a well-formed message of another type falls
  // through to the next check and is called unexpected.
  if (!req || (req->type == StopType::kConnect && !req->peer)) {
    stopRefuse(ctx, s, Status::kMalformedMessage);
    return;
  }
  if (req->type != StopType::kConnect) {
    stopRefuse(ctx, s, Status::kUnexpectedMessage);
    return;
  }
  // The relay's id comes from the stream's connection and the source's from the relay's message.
  const PeerID relay = s.RemotePeer();
  if (!acceptor.Admit(req->peer->id, relay)) {
    stopRefuse(ctx, s, Status::kConnectionFailed);
    return;
  }
  // The OK goes out before Accept, since the acceptor takes over the stream and the relay's answer
  // must come first on it.
  if (!WriteMessage(ctx, s, EncodeStop({.type = StopType::kStatus, .status = Status::kOK}))) {
    (void)s.Reset();
    return;
  }
  acceptor.Accept(
      {.source = req->peer->id, .relay = relay, .limit = req->limit, .stream = std::move(s)});
}

}  // namespace

norvex::Result<void> ServeStop(host::Host& h, std::shared_ptr<CircuitAcceptor> acceptor,
                               norvex::Duration exchangeTimeout) {
  // Refused here because the handler dereferences the acceptor without a check.
  if (!acceptor) return norvex::Fail(norvex::NewError("relay: no circuit acceptor"));
  // The handler holds a share of the acceptor, which therefore lives at least as long as the
  // handler does.
  return h.SetStreamHandler(std::string(kStopProtocol),
                            [acceptor, exchangeTimeout](host::Stream s) {
                              serveStop(*acceptor, exchangeTimeout, std::move(s));
                            });
}

}  // namespace p2p::relay
