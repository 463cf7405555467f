/*
 * Converts between Message and length-prefixed protobuf bytes. Encode writes exactly one frame;
 * Decode walks its buffer frame by frame, parses each body into a fresh protobuf and folds it into
 * a single result through merge. Both apply the same size limit to the body without its prefix, so
 * no output of Encode is too large for Decode. The first error ends either call, and what was
 * gathered so far is dropped.
 */
#include "p2p/identify/identify.h"

#include "p2p/identify/identify.pb.h"
#include "p2p/multiformats/varint.h"

namespace p2p::identify {

using norvex::Errorf;
using norvex::Fail;

norvex::Result<norvex::Bytes> Encode(const Message& m) {
  pb::Identify msg;
  if (m.protocolVersion) msg.set_protocolversion(*m.protocolVersion);
  if (m.agentVersion) msg.set_agentversion(*m.agentVersion);
  if (m.publicKey) msg.set_publickey(m.publicKey->data(), m.publicKey->size());
  for (const Multiaddr& a : m.listenAddrs) {
    auto b = a.ToBytes();
    msg.add_listenaddrs(b.data(), b.size());
  }
  if (m.observedAddr) {
    auto b = m.observedAddr->ToBytes();
    msg.set_observedaddr(b.data(), b.size());
  }
  for (const std::string& p : m.protocols) msg.add_protocols(p);
  // The size is checked before anything is allocated, and the limit also keeps the later cast to
  // int in range.
  const size_t size = msg.ByteSizeLong();
  if (size > kMaxMessageSize) {
    return Fail(Errorf("%w: %d bytes", ErrMessageTooLarge, size));
  }
  norvex::Bytes out;
  (void)multiformats::AppendUvarint(out, size);
  // The body starts right after the prefix: a 12-byte body has a one-byte prefix, so head is 1 and
  // out grows to 13 bytes.
  const size_t head = out.size();
  out.resize(head + size);
  if (!msg.SerializeToArray(out.data() + head, static_cast<int>(size))) {
    return Fail(norvex::NewError("identify: encoding failed"));
  }
  return out;
}

namespace {

// The presence checks matter for split records: a field absent from this message must not clear
// what an earlier one set. Likewise an observed address that does not decode leaves the earlier
// one in place.
void merge(const pb::Identify& msg, Message& into) {
  if (msg.has_protocolversion()) into.protocolVersion = msg.protocolversion();
  if (msg.has_agentversion()) into.agentVersion = msg.agentversion();
  if (msg.has_publickey())
    into.publicKey = norvex::Bytes(msg.publickey().begin(), msg.publickey().end());
  for (const std::string& raw : msg.listenaddrs()) {
    auto a = Multiaddr::FromBytes(norvex::AsBytes(raw));
    if (a) into.listenAddrs.push_back(std::move(*a));
  }
  if (msg.has_observedaddr()) {
    auto a = Multiaddr::FromBytes(norvex::AsBytes(msg.observedaddr()));
    if (a) into.observedAddr = std::move(*a);
  }
  for (const std::string& p : msg.protocols()) into.protocols.push_back(p);
}

}  // namespace

norvex::Result<Message> Decode(norvex::ByteView data) {
  if (data.empty()) return Fail(norvex::NewError("identify: no message"));
  Message out;
  size_t count = 0;
  while (!data.empty()) {
    // Counted before parsing, so a fifth message fails the whole call even when the first four
    // were good.
    if (++count > kMaxMessages) return Fail(norvex::NewError("identify: too many messages"));
    auto len = multiformats::DecodeUvarint(data);
    if (!len) return Fail(Errorf("identify: message length: %w", len.error()));
    if (!*len) return Fail(norvex::NewError("identify: truncated message length"));
    // Compared before the value is narrowed to size_t and then to int, so a huge length cannot
    // wrap into a small one.
    if ((*len)->value > kMaxMessageSize) {
      return Fail(Errorf("%w: %d bytes", ErrMessageTooLarge, (*len)->value));
    }
    data = data.subspan((*len)->length);
    const size_t size = static_cast<size_t>((*len)->value);
    if (size > data.size()) {
      return Fail(Errorf("identify: truncated message: %d of %d bytes", data.size(), size));
    }
    pb::Identify msg;
    if (!msg.ParseFromArray(data.data(), static_cast<int>(size))) {
      return Fail(norvex::NewError("identify: malformed message"));
    }
    merge(msg, out);
    // The prefix was already cut off above, so even a message of length 0 moves data forward and
    // the loop ends.
    data = data.subspan(size);
  }
  return out;
}

}  // namespace p2p::identify
