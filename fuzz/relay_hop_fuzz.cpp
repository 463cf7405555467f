#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/relay/message.h"

// A peer's hop message: whatever decodes re-encodes to bytes that decode to the same message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = p2p::relay::DecodeHop(norvex::ByteView(data, size));
  if (!msg) return 0;
  if (size > p2p::relay::kMaxMessageSize) std::abort();
  auto again = p2p::relay::DecodeHop(p2p::relay::EncodeHop(*msg));
  if (!again || *again != *msg) std::abort();
  return 0;
}
