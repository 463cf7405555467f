#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"

namespace p2p::kad {

// Bounds on what a peer may send: the frame as a whole, and the peers and addresses kept of it.
// Peers and addresses beyond the counts are dropped rather than refused, since an honest peer
// with a large table may send more than we care to read.
inline constexpr size_t kMaxMessageSize = 4 << 20;
inline constexpr size_t kMaxPeersPerMessage = 64;
inline constexpr size_t kMaxAddrsPerPeer = 16;

enum class MessageType : int32_t {
  kPutValue = 0,
  kGetValue = 1,
  kAddProvider = 2,
  kGetProviders = 3,
  kFindNode = 4,
  kPing = 5,
};

enum class ConnectionType : int32_t {
  kNotConnected = 0,
  kConnected = 1,
  kCanConnect = 2,
  kCannotConnect = 3,
};

struct Record {
  norvex::Bytes key;
  norvex::Bytes value;
  std::string timeReceived;  // RFC 3339, set by the receiver

  bool operator==(const Record&) const = default;
};

// A peer as messages carry it: the peer id bytes and binary multiaddrs, both unchecked here.
struct PeerInfo {
  norvex::Bytes id;
  std::vector<norvex::Bytes> addrs;
  ConnectionType connection = ConnectionType::kNotConnected;

  bool operator==(const PeerInfo&) const = default;
};

struct Message {
  MessageType type = MessageType::kPutValue;
  int32_t clusterLevelRaw = 0;
  norvex::Bytes key;
  std::optional<Record> record;
  std::vector<PeerInfo> closerPeers;
  std::vector<PeerInfo> providerPeers;

  bool operator==(const Message&) const = default;
};

inline const norvex::Error ErrMalformedMessage = norvex::NewError("kad: malformed message");
inline const norvex::Error ErrMessageTooLarge = norvex::NewError("kad: message too large");

std::vector<uint8_t> MarshalMessage(const Message& msg);

// Decodes one message (without its length prefix). Unknown message and connection types are
// refused; peers and addresses beyond the bounds above are dropped.
norvex::Result<Message> UnmarshalMessage(std::span<const uint8_t> data);

// Appends the varint length prefix and the message.
void AppendFrame(std::vector<uint8_t>& out, const Message& msg);

// Splits a stream into length-prefixed messages. Feed it bytes as they arrive and call Next
// until it returns nullopt; after an error the stream is unusable and should be reset.
class FrameReader {
 public:
  explicit FrameReader(size_t maxMessageSize = kMaxMessageSize) : maxSize_(maxMessageSize) {}

  void Feed(std::span<const uint8_t> data);
  norvex::Result<std::optional<Message>> Next();

  // Bytes received but not yet consumed by a message.
  size_t Buffered() const { return buffer_.size() - start_; }

 private:
  size_t maxSize_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
};

}  // namespace p2p::kad
