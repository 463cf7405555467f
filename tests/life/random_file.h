#pragma once

// Files the life tests send: random bytes of an exact size, and the SHA-256 the receiver's copy
// must have.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "norvex/base/random.h"
#include "norvex/crypto/sha256.h"

namespace life {

// Writes size random bytes to path; their SHA-256 in hex.
inline std::string writeRandomFile(const std::filesystem::path& path, int64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  norvex::crypto::Sha256 digest;
  std::vector<uint8_t> block(1 << 20);
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size())) {
    const auto n = static_cast<size_t>(std::min<int64_t>(size - done, 1 << 20));
    norvex::FillRandom(std::span<uint8_t>(block.data(), n));
    digest.Update(norvex::ByteView(block.data(), n));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
  }
  return digest.HexDigest();
}

// The SHA-256 of the file at path, in hex.
inline std::string digestOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  norvex::crypto::Sha256 digest;
  std::vector<char> block(1 << 20);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    digest.Update(norvex::ByteView(reinterpret_cast<const uint8_t*>(block.data()),
                                   static_cast<size_t>(in.gcount())));
  }
  return digest.HexDigest();
}

}  // namespace life
