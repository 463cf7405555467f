#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "norvex/base/json.h"
#include "norvex/connectivity/codec.h"

namespace {

// A packet that decodes writes and reads back to the same text.
template <class T>
void roundTrip(const T& packet) {
  auto text = norvex::CanonicalJSON(ToJSON(packet));
  if (!text) std::abort();
  T again;
  if (!norvex::DecodeJSON(*text, again)) std::abort();
  auto text2 = norvex::CanonicalJSON(ToJSON(again));
  if (!text2 || *text2 != *text) std::abort();
}

}  // namespace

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
      roundTrip(*response);
    }
  }
  auto reader = norvex::connectivity::PacketReader::OverText(input, 7);
  for (int i = 0; i < 4; ++i) {
    auto ack = norvex::connectivity::decodeMailboxFetchAck(reader, "a1b2", kBound);
    if (!ack) break;
    roundTrip(*ack);
  }
  return 0;
}
