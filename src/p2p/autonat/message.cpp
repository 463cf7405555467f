/*
 * Converts between the plain message structs and their protobuf wire form. The Encode functions
 * fill a protobuf object and pass it to serialize; the Decode functions go through parse, which
 * turns oversized or unparsable input into errors, and then apply the checks of their own kind.
 * Nothing is kept between calls.
 */
#include "p2p/autonat/message.h"

#include <string>

#include "norvex/base/format.h"
#include "p2p/autonat/messages.pb.h"

namespace p2p::autonat {
namespace {

template <typename Proto>
norvex::Bytes serialize(const Proto& p) {
  // ByteSizeLong has to run first: it caches the sizes that SerializeWithCachedSizesToArray relies
  // on, and gives the exact length of the buffer.
  norvex::Bytes bytes(p.ByteSizeLong());
  p.SerializeWithCachedSizesToArray(bytes.data());
  return bytes;
}

template <typename Proto>
norvex::Result<void> parse(Proto& p, norvex::ByteView data) {
  // Checked before parsing, which also keeps the size well within the int that ParseFromArray
  // takes.
  if (data.size() > kMaxMessageSize) return norvex::Fail(ErrMessageTooLarge);
  if (!p.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return norvex::Fail(ErrMalformedMessage);
  }
  return {};
}

}  // namespace

// The mutable_ accessor selects the member of the oneof even when each field is zero, so a default
// DialResponse still decodes as a DialResponse and not as an empty message.
norvex::Bytes Encode(const Message& msg) {
  pb::Message out;
  if (const auto* r = std::get_if<DialRequest>(&msg)) {
    auto* req = out.mutable_dialrequest();
    for (const auto& a : r->addrs) {
      auto b = a.ToBytes();
      req->add_addrs(std::string(b.begin(), b.end()));
    }
    req->set_nonce(r->nonce);
  } else if (const auto* r = std::get_if<DialResponse>(&msg)) {
    auto* resp = out.mutable_dialresponse();
    resp->set_status(r->status);
    resp->set_addridx(r->addrIdx);
    resp->set_dialstatus(r->dialStatus);
  } else if (const auto* r = std::get_if<DialDataRequest>(&msg)) {
    auto* req = out.mutable_dialdatarequest();
    req->set_addridx(r->addrIdx);
    req->set_numbytes(r->numBytes);
  } else if (const auto* r = std::get_if<DialDataResponse>(&msg)) {
    out.mutable_dialdataresponse()->set_data(std::string(r->data.begin(), r->data.end()));
  }
  return serialize(out);
}

norvex::Result<Message> Decode(norvex::ByteView data) {
  pb::Message in;
  if (auto r = parse(in, data); !r) return norvex::Fail(r.error());
  switch (in.msg_case()) {
    case pb::Message::kDialRequest: {
      DialRequest out{.nonce = in.dialrequest().nonce()};
      for (const auto& raw : in.dialrequest().addrs()) {
        // Addresses past the first 32 are dropped without an error; the request itself stays
        // valid.
        if (out.addrs.size() == kMaxAddrs) break;
        auto a = Multiaddr::FromBytes(norvex::AsBytes(raw));
        // A placeholder instead of a skip: if entry 0 is unreadable and entry 1 is good, the good
        // one must keep index 1.
        out.addrs.push_back(a ? std::move(*a) : Multiaddr{});
      }
      return out;
    }
    case pb::Message::kDialResponse:
      return DialResponse{.status = in.dialresponse().status(),
                          .addrIdx = in.dialresponse().addridx(),
                          .dialStatus = in.dialresponse().dialstatus()};
    case pb::Message::kDialDataRequest:
      return DialDataRequest{.addrIdx = in.dialdatarequest().addridx(),
                             .numBytes = in.dialdatarequest().numbytes()};
    case pb::Message::kDialDataResponse: {
      const std::string& d = in.dialdataresponse().data();
      // Exactly 4096 bytes pass and 4097 fail, although such a message is still below
      // kMaxMessageSize.
      if (d.size() > kMaxDataChunk) {
        return norvex::Fail(
            norvex::Errorf("%w: dial data of %d bytes, over 4096", ErrMalformedMessage, d.size()));
      }
      return DialDataResponse{.data = norvex::Bytes(d.begin(), d.end())};
    }
    // Input that parses but selects no kind, such as zero bytes, ends here.
    case pb::Message::MSG_NOT_SET:
      break;
  }
  return norvex::Fail(norvex::Errorf("%w: no message", ErrMalformedMessage));
}

norvex::Bytes EncodeDialBack(const DialBack& msg) {
  pb::DialBack out;
  out.set_nonce(msg.nonce);
  return serialize(out);
}

norvex::Result<DialBack> DecodeDialBack(norvex::ByteView data) {
  pb::DialBack in;
  if (auto r = parse(in, data); !r) return norvex::Fail(r.error());
  // Presence is tested, not the value, so a nonce of 0 that was sent is accepted while a missing
  // one is refused.
  if (!in.has_nonce()) return norvex::Fail(norvex::Errorf("%w: no nonce", ErrMalformedMessage));
  return DialBack{.nonce = in.nonce()};
}

norvex::Bytes EncodeDialBackResponse(const DialBackResponse& msg) {
  pb::DialBackResponse out;
  out.set_status(msg.status);
  return serialize(out);
}

// No presence check here: an empty body decodes to status 0, which is OK.
norvex::Result<DialBackResponse> DecodeDialBackResponse(norvex::ByteView data) {
  pb::DialBackResponse in;
  if (auto r = parse(in, data); !r) return norvex::Fail(r.error());
  return DialBackResponse{.status = in.status()};
}

}  // namespace p2p::autonat
