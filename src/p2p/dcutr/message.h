#pragma once

// The hole-punch message ("/libp2p/dcutr"): CONNECT carries the sender's addresses, SYNC
// starts the simultaneous dial.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::dcutr {

inline constexpr size_t kMaxMessageSize = 4096;
// Addresses kept of one message; further ones, and those we cannot read, are dropped.
inline constexpr size_t kMaxAddrs = 32;

inline const norvex::Error ErrMalformedMessage = norvex::NewError("dcutr: malformed message");
inline const norvex::Error ErrMessageTooLarge = norvex::NewError("dcutr: message over 4 KiB");

enum class Type : uint32_t { kConnect = 100, kSync = 300 };

struct HolePunch {
  Type type = Type::kConnect;
  std::vector<multiformats::Multiaddr> addrs{};

  bool operator==(const HolePunch&) const = default;
};

norvex::Bytes Encode(const HolePunch& msg);
// One message without its length prefix; no type or an unknown one is ErrMalformedMessage.
norvex::Result<HolePunch> Decode(norvex::ByteView data);

}  // namespace p2p::dcutr
