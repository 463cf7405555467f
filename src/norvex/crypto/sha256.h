#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "norvex/base/bytes.h"

namespace norvex::crypto {

inline constexpr size_t kSHA256Size = 32;

// A running SHA-256 for files, on GnuTLS's digest, which takes the processor's SHA instructions
// where there are any. A copy remembers the hash at an offset, so that a later reader goes on
// from there. A moved-from hasher may only be assigned to or destroyed.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;

  void Update(ByteView data);
  // The digest of everything fed so far; the running state is not changed.
  std::array<uint8_t, kSHA256Size> Digest() const;
  // The digest as 64 lower-case hex digits.
  std::string HexDigest() const;

 private:
  struct Handle;
  struct Release {
    void operator()(Handle* h) const;
  };
  std::unique_ptr<Handle, Release> handle_;
};

}  // namespace norvex::crypto
