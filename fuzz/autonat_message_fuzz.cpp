#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/autonat/message.h"

// A peer's AutoNAT message, on either protocol: whatever decodes keeps to the bounds and
// re-encodes to the same message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const norvex::ByteView in(data, size);
  if (auto msg = p2p::autonat::Decode(in)) {
    if (size > p2p::autonat::kMaxMessageSize) std::abort();
    if (const auto* d = std::get_if<p2p::autonat::DialDataResponse>(&*msg);
        d && d->data.size() > p2p::autonat::kMaxDataChunk) {
      std::abort();
    }
    if (const auto* r = std::get_if<p2p::autonat::DialRequest>(&*msg);
        r && r->addrs.size() > p2p::autonat::kMaxAddrs) {
      std::abort();
    }
    // Unreadable addresses come back empty, so only messages without them must round-trip.
    bool exact = true;
    if (const auto* r = std::get_if<p2p::autonat::DialRequest>(&*msg)) {
      for (const auto& a : r->addrs) exact = exact && !a.Empty();
    }
    if (exact) {
      auto again = p2p::autonat::Decode(p2p::autonat::Encode(*msg));
      if (!again || *again != *msg) std::abort();
    }
  }
  if (auto back = p2p::autonat::DecodeDialBack(in)) {
    auto again = p2p::autonat::DecodeDialBack(p2p::autonat::EncodeDialBack(*back));
    if (!again || *again != *back) std::abort();
  }
  (void)p2p::autonat::DecodeDialBackResponse(in);
  return 0;
}
