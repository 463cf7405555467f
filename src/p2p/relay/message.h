#pragma once

// The messages of circuit relay v2: hop (client and relay) and stop (relay and the target),
// and the framing both use on a stream.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"
#include "p2p/host/peer.h"

namespace p2p::relay {

using host::Multiaddr;
using host::PeerID;

inline constexpr std::string_view kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";

// A hop or stop message is a few peer ids and addresses; anything larger is refused.
inline constexpr size_t kMaxMessageSize = 4096;
// Addresses kept of one peer or reservation; further ones are dropped, as are addresses of
// protocols we cannot read.
inline constexpr size_t kMaxAddrs = 32;

inline const norvex::Error ErrMalformedMessage = norvex::NewError("relay: malformed message");
inline const norvex::Error ErrMessageTooLarge = norvex::NewError("relay: message over 4 KiB");

enum class Status : uint32_t {
  kUnused = 0,
  kOK = 100,
  kReservationRefused = 200,
  kResourceLimitExceeded = 201,
  kPermissionDenied = 202,
  kConnectionFailed = 203,
  kNoReservation = 204,
  kMalformedMessage = 400,
  kUnexpectedMessage = 401,
};

// The status's protocol name ("RESERVATION_REFUSED"), or "status <n>" for one we do not know.
std::string StatusName(Status s);

// What the relay allows one relayed connection; 0 means no limit.
struct Limit {
  uint32_t durationSeconds = 0;
  uint64_t dataBytes = 0;

  bool operator==(const Limit&) const = default;
};

struct PeerInfo {
  PeerID id;
  std::vector<Multiaddr> addrs{};

  bool operator==(const PeerInfo&) const = default;
};

struct Reservation {
  uint64_t expireUnixSeconds = 0;
  std::vector<Multiaddr> addrs{};  // the relay's addresses, ending in /p2p/<relay>
  norvex::Bytes voucher{};         // a signed envelope; see voucher.h

  bool operator==(const Reservation&) const = default;
};

enum class HopType : uint32_t { kReserve = 0, kConnect = 1, kStatus = 2 };

struct HopMessage {
  HopType type = HopType::kReserve;
  std::optional<PeerInfo> peer{};
  std::optional<Reservation> reservation{};
  std::optional<Limit> limit{};
  std::optional<Status> status{};

  bool operator==(const HopMessage&) const = default;
};

enum class StopType : uint32_t { kConnect = 0, kStatus = 1 };

struct StopMessage {
  StopType type = StopType::kConnect;
  std::optional<PeerInfo> peer{};
  std::optional<Limit> limit{};
  std::optional<Status> status{};

  bool operator==(const StopMessage&) const = default;
};

norvex::Bytes EncodeHop(const HopMessage& msg);
norvex::Bytes EncodeStop(const StopMessage& msg);

// Decode one message without its length prefix. A message without a type, with an unknown
// type or a peer id that does not parse is ErrMalformedMessage; a status we do not know is
// kept as its number.
norvex::Result<HopMessage> DecodeHop(norvex::ByteView data);
norvex::Result<StopMessage> DecodeStop(norvex::ByteView data);

}  // namespace p2p::relay
