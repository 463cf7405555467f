#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace norvex {

// Owned binary data, and a borrowed read-only view of some.
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The bytes of a text, borrowed: valid only while the text is.
inline ByteView AsBytes(std::string_view text) {
  return ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Bytes seen as text, borrowed: valid only while the bytes are.
inline std::string_view AsText(ByteView bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace norvex
