#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/identify/identify.h"

// A peer's identify stream: whatever decodes must re-encode (when it fits one message) to bytes
// that decode to the same fields, and nothing larger than a stream's bound may decode at all.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = p2p::identify::Decode(norvex::ByteView(data, size));
  if (!msg) return 0;
  if (size > p2p::identify::kMaxStreamBytes) std::abort();
  auto encoded = p2p::identify::Encode(*msg);
  if (!encoded) return 0;  // merged messages may not fit one
  auto again = p2p::identify::Decode(*encoded);
  if (!again) std::abort();
  if (again->protocolVersion != msg->protocolVersion || again->agentVersion != msg->agentVersion ||
      again->publicKey != msg->publicKey || again->listenAddrs != msg->listenAddrs ||
      again->observedAddr != msg->observedAddr || again->protocols != msg->protocols) {
    std::abort();
  }
  return 0;
}
