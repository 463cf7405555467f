#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "norvex/base/error.h"

namespace p2p::multiformats {

// Unsigned varints are LEB128 limited to nine bytes, so values stay below 2^63, and every value
// has exactly one valid encoding.
inline constexpr size_t kMaxVarintLen = 9;
inline constexpr uint64_t kMaxVarintValue = (uint64_t{1} << 63) - 1;

inline const norvex::Error ErrVarintOverflow = norvex::NewError("varint: larger than 63 bits");
inline const norvex::Error ErrVarintNotMinimal = norvex::NewError("varint: not minimally encoded");

struct Uvarint {
  uint64_t value = 0;
  size_t length = 0;  // bytes the encoding took
};

// Appends the encoding of v; fails with ErrVarintOverflow above kMaxVarintValue.
norvex::Result<void> AppendUvarint(std::vector<uint8_t>& out, uint64_t v);

// Bytes AppendUvarint writes for v (v at most kMaxVarintValue).
size_t UvarintSize(uint64_t v);

// Decodes the varint at the start of in. nullopt means the bytes so far are a valid prefix and
// more are needed; a streaming reader waits, a reader holding a whole message treats it as
// truncation. Errors are ErrVarintOverflow and ErrVarintNotMinimal.
norvex::Result<std::optional<Uvarint>> DecodeUvarint(std::span<const uint8_t> in);

}  // namespace p2p::multiformats
