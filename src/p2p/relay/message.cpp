/*
 * Translates between the plain hop and stop structs and their protobuf wire form. Encoding copies
 * each optional that is set into the generated message and serializes it; decoding goes through
 * parse, then a type range check, then the readers for the nested parts. Decoding is strict about
 * the type and the peer id but lenient about addresses and status numbers. It does not check which
 * fields go with which type, so callers must test the optionals they need.
 */
#include "p2p/relay/message.h"

#include "norvex/base/format.h"
#include "p2p/relay/messages.pb.h"

namespace p2p::relay {
namespace {

void putAddrs(google::protobuf::RepeatedPtrField<std::string>* out,
              const std::vector<Multiaddr>& addrs) {
  // kMaxAddrs is not applied when writing: 33 addresses all go out, and readAddrs on the other
  // side keeps the first 32 it can read.
  for (const auto& a : addrs) {
    auto b = a.ToBytes();
    out->Add(std::string(b.begin(), b.end()));
  }
}

std::vector<Multiaddr> readAddrs(const google::protobuf::RepeatedPtrField<std::string>& in) {
  std::vector<Multiaddr> out;
  for (const auto& raw : in) {
    // The cap counts addresses kept, not entries seen: of 34 entries with 2 unreadable, the 32
    // readable ones all stay.
    if (out.size() == kMaxAddrs) break;
    auto a = Multiaddr::FromBytes(norvex::AsBytes(raw));
    if (a) out.push_back(std::move(*a));
  }
  return out;
}

void putPeer(pb::Peer* out, const PeerInfo& p) {
  const auto& id = p.id.ToBytes();
  out->set_id(id.data(), id.size());
  putAddrs(out->mutable_addrs(), p.addrs);
}

norvex::Result<PeerInfo> readPeer(const pb::Peer& in) {
  if (!in.has_id()) return norvex::Fail(norvex::Errorf("%w: peer without id", ErrMalformedMessage));
  auto id = PeerID::FromBytes(norvex::AsBytes(in.id()));
  // Both errors are wrapped, so a caller can match ErrMalformedMessage and the text still says
  // what was wrong with the id.
  if (!id) return norvex::Fail(norvex::Errorf("%w: peer id: %w", ErrMalformedMessage, id.error()));
  return PeerInfo{.id = std::move(*id), .addrs = readAddrs(in.addrs())};
}

void putLimit(pb::Limit* out, const Limit& l) {
  // Both fields are written even when 0, so "no limit" travels as an explicit 0.
  out->set_duration(l.durationSeconds);
  out->set_data(l.dataBytes);
}

Limit readLimit(const pb::Limit& in) {
  return {.durationSeconds = in.duration(), .dataBytes = in.data()};
}

template <class Msg>
norvex::Bytes serialize(const Msg& m) {
  // ByteSizeLong also caches the sizes of nested messages, which the next call relies on; m must
  // not change between the two.
  norvex::Bytes out(m.ByteSizeLong());
  m.SerializeWithCachedSizesToArray(out.data());
  return out;
}

template <class Msg>
norvex::Result<void> parse(Msg& m, norvex::ByteView data) {
  // Comes before parsing, and also keeps the size within what the cast to int below can hold.
  if (data.size() > kMaxMessageSize) return norvex::Fail(ErrMessageTooLarge);
  if (!m.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return norvex::Fail(ErrMalformedMessage);
  }
  // An absent type would read as the field's default, and 0 is a real type in both protocols
  // (RESERVE, CONNECT), so presence has to be tested by itself.
  if (!m.has_type()) return norvex::Fail(norvex::Errorf("%w: no type", ErrMalformedMessage));
  return {};
}

}  // namespace

std::string StatusName(Status s) {
  switch (s) {
    case Status::kUnused:
      return "UNUSED";
    case Status::kOK:
      return "OK";
    case Status::kReservationRefused:
      return "RESERVATION_REFUSED";
    case Status::kResourceLimitExceeded:
      return "RESOURCE_LIMIT_EXCEEDED";
    case Status::kPermissionDenied:
      return "PERMISSION_DENIED";
    case Status::kConnectionFailed:
      return "CONNECTION_FAILED";
    case Status::kNoReservation:
      return "NO_RESERVATION";
    case Status::kMalformedMessage:
      return "MALFORMED_MESSAGE";
    case Status::kUnexpectedMessage:
      return "UNEXPECTED_MESSAGE";
  }
  // Reached by numbers outside the enum, which DecodeHop and DecodeStop let through. The switch
  // has no default, so a compiler can warn when a new enumerator lacks a name.
  return norvex::Sprintf("status %d", static_cast<uint32_t>(s));
}

norvex::Bytes EncodeHop(const HopMessage& msg) {
  pb::HopMessage out;
  out.set_type(static_cast<uint32_t>(msg.type));
  if (msg.peer) putPeer(out.mutable_peer(), *msg.peer);
  if (msg.reservation) {
    auto* r = out.mutable_reservation();
    r->set_expire(msg.reservation->expireUnixSeconds);
    putAddrs(r->mutable_addrs(), msg.reservation->addrs);
    // An empty voucher is left off the wire; DecodeHop gives an empty one back either way, so the
    // round trip still compares equal.
    if (!msg.reservation->voucher.empty()) {
      r->set_voucher(msg.reservation->voucher.data(), msg.reservation->voucher.size());
    }
  }
  if (msg.limit) putLimit(out.mutable_limit(), *msg.limit);
  if (msg.status) out.set_status(static_cast<uint32_t>(*msg.status));
  return serialize(out);
}

norvex::Bytes EncodeStop(const StopMessage& msg) {
  pb::StopMessage out;
  out.set_type(static_cast<uint32_t>(msg.type));
  if (msg.peer) putPeer(out.mutable_peer(), *msg.peer);
  if (msg.limit) putLimit(out.mutable_limit(), *msg.limit);
  if (msg.status) out.set_status(static_cast<uint32_t>(*msg.status));
  return serialize(out);
}

norvex::Result<HopMessage> DecodeHop(norvex::ByteView data) {
  pb::HopMessage in;
  if (auto p = parse(in, data); !p) return norvex::Fail(p.error());
  // The hop types run from 0 to kStatus without a gap, so one upper bound covers them: 2 passes, 3
  // is refused. A type added after kStatus needs this bound moved.
  if (in.type() > static_cast<uint32_t>(HopType::kStatus)) {
    return norvex::Fail(norvex::Errorf("%w: unknown hop type %d", ErrMalformedMessage, in.type()));
  }
  HopMessage out{.type = static_cast<HopType>(in.type())};
  if (in.has_peer()) {
    auto p = readPeer(in.peer());
    if (!p) return norvex::Fail(p.error());
    out.peer = std::move(*p);
  }
  if (in.has_reservation()) {
    const auto& r = in.reservation();
    out.reservation = Reservation{.expireUnixSeconds = r.expire(),
                                  .addrs = readAddrs(r.addrs()),
                                  .voucher = norvex::Bytes(r.voucher().begin(), r.voucher().end())};
  }
  if (in.has_limit()) out.limit = readLimit(in.limit());
  // Status has a fixed underlying type, so holding a number without an enumerator is well defined;
  // StatusName can still print it.
  if (in.has_status()) out.status = static_cast<Status>(in.status());
  return out;
}

norvex::Result<StopMessage> DecodeStop(norvex::ByteView data) {
  pb::StopMessage in;
  if (auto p = parse(in, data); !p) return norvex::Fail(p.error());
  // The stop protocol has its own numbering: 1 is STATUS here but CONNECT in a hop message, so the
  // two bounds are not interchangeable.
  if (in.type() > static_cast<uint32_t>(StopType::kStatus)) {
    return norvex::Fail(norvex::Errorf("%w: unknown stop type %d", ErrMalformedMessage, in.type()));
  }
  StopMessage out{.type = static_cast<StopType>(in.type())};
  if (in.has_peer()) {
    auto p = readPeer(in.peer());
    if (!p) return norvex::Fail(p.error());
    out.peer = std::move(*p);
  }
  if (in.has_limit()) out.limit = readLimit(in.limit());
  if (in.has_status()) out.status = static_cast<Status>(in.status());
  return out;
}

}  // namespace p2p::relay
