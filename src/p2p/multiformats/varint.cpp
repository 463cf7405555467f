/*
 * Encodes and decodes unsigned integers seven bits at a time, lowest group first, with the top bit
 * of a byte meaning that more follow.
 */
#include "p2p/multiformats/varint.h"

namespace p2p::multiformats {

norvex::Result<void> AppendUvarint(std::vector<uint8_t>& out, uint64_t v) {
  if (v > kMaxVarintValue) return norvex::Fail(ErrVarintOverflow);
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
  return {};
}

size_t UvarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

norvex::Result<std::optional<Uvarint>> DecodeUvarint(std::span<const uint8_t> in) {
  uint64_t value = 0;
  for (size_t i = 0; i < in.size() && i < kMaxVarintLen; ++i) {
    const uint8_t b = in[i];
    // At most nine groups are read, so the largest shift is 56 and the value fits in 63 bits. For
    // ac 02 this gives 0x2c + (2 << 7) = 300.
    value |= uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) {
      // A zero last byte means a shorter encoding existed.
      if (b == 0 && i > 0) return norvex::Fail(ErrVarintNotMinimal);
      return Uvarint{value, i + 1};
    }
  }
  if (in.size() >= kMaxVarintLen) return norvex::Fail(ErrVarintOverflow);
  return std::optional<Uvarint>();
}

}  // namespace p2p::multiformats
