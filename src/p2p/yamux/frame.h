#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "norvex/base/error.h"

namespace p2p::yamux {

inline constexpr size_t kHeaderLen = 12;
inline constexpr uint8_t kVersion = 0;

enum class FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

inline constexpr uint16_t kFlagSyn = 1;
inline constexpr uint16_t kFlagAck = 2;
inline constexpr uint16_t kFlagFin = 4;
inline constexpr uint16_t kFlagRst = 8;

inline const norvex::Error ErrBadVersion = norvex::NewError("yamux: unsupported version");
inline const norvex::Error ErrBadType = norvex::NewError("yamux: unknown frame type");

struct Header {
  FrameType type = FrameType::kData;
  uint16_t flags = 0;
  uint32_t stream = 0;
  // Payload size for data, window delta for window updates, opaque value for pings, error code
  // for go away.
  uint32_t length = 0;
};

void EncodeHeader(const Header& h, std::span<uint8_t, kHeaderLen> out);

// Decodes the header at the start of in; nullopt when fewer than kHeaderLen bytes are present.
// Unknown flag bits are ignored, as later versions may define them.
norvex::Result<std::optional<Header>> DecodeHeader(std::span<const uint8_t> in);

}  // namespace p2p::yamux
