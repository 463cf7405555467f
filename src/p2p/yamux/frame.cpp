/*
 * Converts frame headers to and from their 12 wire bytes: version, type, two bytes of flags, then
 * stream and length as four bytes each, all big-endian. Decoding checks version and type only;
 * limits on stream and length are left to the caller.
 */
#include "p2p/yamux/frame.h"

namespace p2p::yamux {
namespace {

// Most significant byte first: 0x01020304 becomes 01 02 03 04.
void putU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t getU32(const uint8_t* p) {
  // Each byte is widened before shifting, since a promoted int would overflow at 0x80 << 24.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

}  // namespace

void EncodeHeader(const Header& h, std::span<uint8_t, kHeaderLen> out) {
  out[0] = kVersion;
  out[1] = static_cast<uint8_t>(h.type);
  out[2] = static_cast<uint8_t>(h.flags >> 8);
  out[3] = static_cast<uint8_t>(h.flags);
  putU32(out.data() + 4, h.stream);
  putU32(out.data() + 8, h.length);
}

norvex::Result<std::optional<Header>> DecodeHeader(std::span<const uint8_t> in) {
  if (in.size() < kHeaderLen) return std::optional<Header>();
  if (in[0] != kVersion) return norvex::Fail(norvex::Errorf("%w %d", ErrBadVersion, in[0]));
  if (in[1] > static_cast<uint8_t>(FrameType::kGoAway)) {
    return norvex::Fail(norvex::Errorf("%w %d", ErrBadType, in[1]));
  }
  Header h;
  h.type = static_cast<FrameType>(in[1]);
  h.flags = static_cast<uint16_t>(in[2] << 8 | in[3]);
  h.stream = getU32(in.data() + 4);
  h.length = getU32(in.data() + 8);
  return h;
}

}  // namespace p2p::yamux
