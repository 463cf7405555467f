#include <cstddef>
#include <cstdint>
#include <string>

#include "norvex/connectivity/codec.h"
#include "round_trip.h"

// What a delegate and an owner read of each other after a fetch: the delegate's response on the
// owner's side, then the owner's acknowledgements on the delegate's, from one reader each under a
// small bound.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int64_t kBound = 8192;
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    auto reader = norvex::connectivity::PacketReader::OverText(input, 7);
    for (int i = 0; i < 4; ++i) {
      auto response = norvex::connectivity::decodeMailboxFetchResponse(reader, kBound);
      if (!response) break;
      AbortUnlessRoundTrips(*response);
    }
  }
  auto reader = norvex::connectivity::PacketReader::OverText(input, 7);
  for (int i = 0; i < 4; ++i) {
    auto ack = norvex::connectivity::decodeMailboxFetchAck(reader, "a1b2", kBound);
    if (!ack) break;
    AbortUnlessRoundTrips(*ack);
  }
  return 0;
}
