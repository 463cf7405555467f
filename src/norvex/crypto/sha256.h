#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "norvex/base/bytes.h"

namespace norvex::crypto {

inline constexpr size_t kSHA256Size = 32;

// A running SHA-256 for files: it uses the processor's SHA instructions where there are any,
// which hash several times faster than libsodium's portable code, and its state is a plain
// value, so that a copy remembers the hash at an offset and a later reader goes on from there.
class Sha256 {
 public:
  Sha256();
  void Update(ByteView data);
  // The digest of everything fed so far; the running state is not changed.
  std::array<uint8_t, kSHA256Size> Digest() const;
  // The digest as 64 lower-case hex digits.
  std::string HexDigest() const;

 private:
  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> pending_{};
  size_t pendingSize_ = 0;
  uint64_t total_ = 0;
};

}  // namespace norvex::crypto
