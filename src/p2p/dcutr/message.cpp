/*
 * Turns a HolePunch into protobuf bytes and back; decoding refuses a bad size or type but merely
 * skips addresses it cannot read.
 */
#include "p2p/dcutr/message.h"

#include <string>

#include "norvex/base/format.h"
#include "p2p/dcutr/messages.pb.h"

namespace p2p::dcutr {

norvex::Bytes Encode(const HolePunch& msg) {
  pb::HolePunch out;
  out.set_type(static_cast<uint32_t>(msg.type));
  for (const auto& a : msg.addrs) {
    auto b = a.ToBytes();
    out.add_obsaddrs(std::string(b.begin(), b.end()));
  }
  // ByteSizeLong also stores the sizes that SerializeWithCachedSizesToArray relies on, so it runs
  // first and out stays unchanged in between.
  norvex::Bytes bytes(out.ByteSizeLong());
  out.SerializeWithCachedSizesToArray(bytes.data());
  return bytes;
}

norvex::Result<HolePunch> Decode(norvex::ByteView data) {
  if (data.size() > kMaxMessageSize) return norvex::Fail(ErrMessageTooLarge);
  pb::HolePunch in;
  if (!in.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return norvex::Fail(ErrMalformedMessage);
  }
  if (!in.has_type()) return norvex::Fail(norvex::Errorf("%w: no type", ErrMalformedMessage));
  // Checked before the cast, so a decoded type is one of the two enumerators.
  if (in.type() != static_cast<uint32_t>(Type::kConnect) &&
      in.type() != static_cast<uint32_t>(Type::kSync)) {
    return norvex::Fail(norvex::Errorf("%w: unknown type %d", ErrMalformedMessage, in.type()));
  }
  HolePunch out{.type = static_cast<Type>(in.type())};
  for (const auto& raw : in.obsaddrs()) {
    // Counts addresses kept, so unreadable ones take up none of the 32 places.
    if (out.addrs.size() == kMaxAddrs) break;
    if (auto a = multiformats::Multiaddr::FromBytes(norvex::AsBytes(raw))) {
      out.addrs.push_back(std::move(*a));
    }
  }
  return out;
}

}  // namespace p2p::dcutr
