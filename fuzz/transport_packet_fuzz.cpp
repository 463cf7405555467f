#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "norvex/base/json.h"
#include "norvex/connectivity/codec.h"

// Packets of a stream read one after another, in small reads, under a small bound: each decoded
// packet writes and reads back to the same text, and no reader takes more than its bound.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int64_t kBound = 4096;
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t handedOut = 0;
  auto reader =
      norvex::connectivity::PacketReader([&](std::span<uint8_t> buf) -> norvex::Result<size_t> {
        const size_t n = std::min({buf.size(), input.size() - handedOut, size_t(5)});
        std::copy_n(input.data() + handedOut, n, buf.data());
        handedOut += n;
        return n;
      });
  for (int i = 0; i < 8; ++i) {
    const size_t before = handedOut - reader.Buffered();
    auto packet = norvex::connectivity::decodeTransportPacket(reader, kBound);
    const size_t taken = handedOut - reader.Buffered() - before;
    if (taken > size_t(kBound) + 1) std::abort();  // the bound and the framing newline
    if (!packet) return 0;
    auto text = norvex::CanonicalJSON(ToJSON(*packet));
    if (!text) std::abort();
    norvex::protocol::TransportPacket again;
    if (!norvex::DecodeJSON(*text, again)) std::abort();
    auto text2 = norvex::CanonicalJSON(ToJSON(again));
    if (!text2 || *text2 != *text) std::abort();
  }
  return 0;
}
