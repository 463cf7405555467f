/*
 * Converts Kademlia messages to and from protobuf bytes and splits a byte stream into them.
 * AppendFrame writes a varint length followed by the marshalled body. FrameReader takes the stream
 * in pieces of any size through Feed, and Next peels off one message at a time, passing its body
 * to UnmarshalMessage.
 */
#include "p2p/kad/message.h"

#include "norvex/base/format.h"
#include "p2p/kad/message.pb.h"
#include "p2p/multiformats/varint.h"

namespace p2p::kad {
namespace {

void fillPeer(pb::Message::Peer* out, const PeerInfo& peer) {
  out->set_id(peer.id.data(), peer.id.size());
  for (const auto& addr : peer.addrs) out->add_addrs(addr.data(), addr.size());
  out->set_connection(static_cast<pb::Message::ConnectionType>(peer.connection));
}

norvex::Result<std::vector<PeerInfo>> readPeers(
    const google::protobuf::RepeatedPtrField<pb::Message::Peer>& peers) {
  std::vector<PeerInfo> out;
  // Peers past the cap are dropped without an error and without being checked; addresses below are
  // capped the same way.
  size_t count = std::min<size_t>(static_cast<size_t>(peers.size()), kMaxPeersPerMessage);
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const auto& peer = peers[static_cast<int>(i)];
    // Checked before the cast below, so ConnectionType does not receive a number the schema leaves
    // undefined.
    if (!pb::Message::ConnectionType_IsValid(peer.connection())) {
      return norvex::Fail(norvex::Errorf("%w: unknown connection type %d", ErrMalformedMessage,
                                         static_cast<int>(peer.connection())));
    }
    PeerInfo info;
    info.id.assign(peer.id().begin(), peer.id().end());
    size_t addrs = std::min<size_t>(static_cast<size_t>(peer.addrs_size()), kMaxAddrsPerPeer);
    info.addrs.reserve(addrs);
    for (size_t j = 0; j < addrs; ++j) {
      const auto& addr = peer.addrs(static_cast<int>(j));
      info.addrs.emplace_back(addr.begin(), addr.end());
    }
    info.connection = static_cast<ConnectionType>(peer.connection());
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

std::vector<uint8_t> MarshalMessage(const Message& msg) {
  pb::Message out;
  out.set_type(static_cast<pb::Message::MessageType>(msg.type));
  out.set_cluster_level_raw(msg.clusterLevelRaw);
  out.set_key(msg.key.data(), msg.key.size());
  // Calling mutable_record marks the field present, so it is called only for a real record;
  // UnmarshalMessage tells the two cases apart with has_record.
  if (msg.record) {
    pb::Record* rec = out.mutable_record();
    rec->set_key(msg.record->key.data(), msg.record->key.size());
    rec->set_value(msg.record->value.data(), msg.record->value.size());
    rec->set_time_received(msg.record->timeReceived);
  }
  for (const auto& peer : msg.closerPeers) fillPeer(out.add_closer_peers(), peer);
  for (const auto& peer : msg.providerPeers) fillPeer(out.add_provider_peers(), peer);
  // ByteSizeLong also caches the nested sizes that the serialize call reads, so it must come first
  // and out must not change in between.
  std::vector<uint8_t> bytes(out.ByteSizeLong());
  out.SerializeWithCachedSizesToArray(bytes.data());
  return bytes;
}

norvex::Result<Message> UnmarshalMessage(std::span<const uint8_t> data) {
  // The size bound also keeps the int conversion below in range.
  if (data.size() > kMaxMessageSize) return norvex::Fail(ErrMessageTooLarge);
  pb::Message in;
  if (!in.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return norvex::Fail(ErrMalformedMessage);
  }
  if (!pb::Message::MessageType_IsValid(in.type())) {
    return norvex::Fail(norvex::Errorf("%w: unknown message type %d", ErrMalformedMessage,
                                       static_cast<int>(in.type())));
  }
  Message out;
  out.type = static_cast<MessageType>(in.type());
  out.clusterLevelRaw = in.cluster_level_raw();
  out.key.assign(in.key().begin(), in.key().end());
  if (in.has_record()) {
    Record rec;
    rec.key.assign(in.record().key().begin(), in.record().key().end());
    rec.value.assign(in.record().value().begin(), in.record().value().end());
    rec.timeReceived = in.record().time_received();
    out.record = std::move(rec);
  }
  // One bad peer among those read from either list rejects the whole message.
  auto closer = readPeers(in.closer_peers());
  if (!closer) return norvex::Fail(closer.error());
  out.closerPeers = std::move(*closer);
  auto providers = readPeers(in.provider_peers());
  if (!providers) return norvex::Fail(providers.error());
  out.providerPeers = std::move(*providers);
  return out;
}

void AppendFrame(std::vector<uint8_t>& out, const Message& msg) {
  // The body is built first because its length goes in front; bytes already in out stay, so frames
  // can be appended back to back.
  std::vector<uint8_t> body = MarshalMessage(msg);
  // A message we build is far below the varint's range, so this cannot fail.
  (void)multiformats::AppendUvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

void FrameReader::Feed(std::span<const uint8_t> data) {
  // Drop consumed bytes before growing, so a long-lived stream does not keep them all.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > buffer_.size() / 2) {
    // Erasing only once more than half is consumed means fewer bytes move than are dropped: with
    // 100 buffered and 60 consumed, 40 move, while at 50 consumed nothing does.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), data.begin(), data.end());
}

norvex::Result<std::optional<Message>> FrameReader::Next() {
  std::span<const uint8_t> pending(buffer_.data() + start_, buffer_.size() - start_);
  auto prefix = multiformats::DecodeUvarint(pending);
  if (!prefix) return norvex::Fail(norvex::Errorf("kad: frame length: %w", prefix.error()));
  if (!*prefix) return std::optional<Message>();
  // Tested before the body has to be there, so an oversized frame fails as soon as its length is
  // readable.
  if ((*prefix)->value > maxSize_) return norvex::Fail(ErrMessageTooLarge);
  size_t length = static_cast<size_t>((*prefix)->value);
  size_t header = (*prefix)->length;
  // An empty optional asks for more input. start_ has not moved, so the next call reads the same
  // prefix again.
  if (pending.size() - header < length) return std::optional<Message>();
  auto msg = UnmarshalMessage(pending.subspan(header, length));
  if (!msg) return norvex::Fail(msg.error());
  // Reached only on success, so a frame that fails to parse stays at the front and fails again on
  // the next call. A 300-byte body has a 2-byte prefix, which moves start_ by 302.
  start_ += header + length;
  return std::optional<Message>(std::move(*msg));
}

}  // namespace p2p::kad
