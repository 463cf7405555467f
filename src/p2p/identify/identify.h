#pragma once

// The identify message of libp2p ("/ipfs/id/1.0.0" and its push variant): what a peer tells
// another about itself on every new connection, and again when that changes.
//
// On the wire every message is a protobuf prefixed by its length as a uvarint; the sender
// half-closes after its message, so a reader takes everything up to the end and decodes it whole.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::identify {

using Multiaddr = multiformats::Multiaddr;

inline constexpr std::string_view kProtocolID = "/ipfs/id/1.0.0";
inline constexpr std::string_view kPushProtocolID = "/ipfs/id/push/1.0.0";
inline constexpr std::string_view kProtocolVersion = "ipfs/0.1.0";

// One message at most; js-libp2p refuses larger ones too.
inline constexpr size_t kMaxMessageSize = 8192;
// Messages in one stream; a large record may come split over a few.
inline constexpr size_t kMaxMessages = 4;
// What a reader takes from one stream before giving up on it.
inline constexpr size_t kMaxStreamBytes = kMaxMessages * (kMaxMessageSize + 2);

inline const norvex::Error ErrMessageTooLarge = norvex::NewError("identify: message too large");

struct Message {
  std::optional<std::string> protocolVersion{};
  std::optional<std::string> agentVersion{};
  // The marshalled public key, as peer ids hold it.
  std::optional<norvex::Bytes> publicKey{};
  // Addresses that do not decode are left out.
  std::vector<Multiaddr> listenAddrs{};
  std::optional<Multiaddr> observedAddr{};
  std::vector<std::string> protocols{};
};

// The message with its length prefix; fails when it would exceed kMaxMessageSize.
norvex::Result<norvex::Bytes> Encode(const Message& m);

// Decodes all of a stream's bytes: one or more length-prefixed messages, merged in order (later
// single fields win, lists append). Anything truncated, oversized or malformed fails.
norvex::Result<Message> Decode(norvex::ByteView data);

}  // namespace p2p::identify
