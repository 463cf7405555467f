#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "p2p/kad/message.h"

// A stream of frames: whatever decodes must stay within the bounds and re-encode to a message
// that decodes to the same fields.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2p::kad::FrameReader reader;
  reader.Feed(std::span<const uint8_t>(data, size));
  for (;;) {
    auto next = reader.Next();
    if (!next || !*next) return 0;
    const p2p::kad::Message& msg = **next;
    if (msg.closerPeers.size() > p2p::kad::kMaxPeersPerMessage) std::abort();
    auto again = p2p::kad::UnmarshalMessage(p2p::kad::MarshalMessage(msg));
    if (!again || !(*again == msg)) std::abort();
  }
}
