#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "p2p/multiformats/multiaddr.h"
#include "p2p/multiformats/peer_id.h"

// The input is tried as a binary and as a text address (and as a peer id); whatever decodes
// must survive a round trip through the other form unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using p2p::multiformats::Multiaddr;
  if (auto addr = Multiaddr::FromBytes(std::span<const uint8_t>(data, size))) {
    auto again = Multiaddr::Parse(addr->ToString());
    if (!again || again->ToBytes() != addr->ToBytes()) std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto addr = Multiaddr::Parse(text)) {
    auto again = Multiaddr::FromBytes(addr->ToBytes());
    if (!again || again->ToString() != addr->ToString()) std::abort();
  }
  if (auto id = p2p::multiformats::PeerID::Parse(text)) {
    auto again = p2p::multiformats::PeerID::Parse(id->ToString());
    if (!again || *again != *id) std::abort();
  }
  return 0;
}
