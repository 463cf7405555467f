#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/dcutr/message.h"

// A peer's hole-punch message: whatever decodes re-encodes to the same message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = p2p::dcutr::Decode(norvex::ByteView(data, size));
  if (!msg) return 0;
  if (size > p2p::dcutr::kMaxMessageSize) std::abort();
  auto again = p2p::dcutr::Decode(p2p::dcutr::Encode(*msg));
  if (!again || *again != *msg) std::abort();
  return 0;
}
