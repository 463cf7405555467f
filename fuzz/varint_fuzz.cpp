#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "p2p/multiformats/varint.h"

// A decoded varint re-encodes to exactly the bytes it was read from.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = p2p::multiformats::DecodeUvarint(std::span<const uint8_t>(data, size));
  if (!decoded || !decoded->has_value()) return 0;
  std::vector<uint8_t> again;
  if (!p2p::multiformats::AppendUvarint(again, (*decoded)->value)) std::abort();
  if (again.size() != (*decoded)->length || !std::equal(again.begin(), again.end(), data)) {
    std::abort();
  }
  return 0;
}
