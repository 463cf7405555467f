#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "p2p/multistream/multistream.h"

// Feeds a listener the input in two pieces (split at the first byte's value), as a peer might.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2p::multistream::Listener listener(
      [](std::string_view protocol) { return protocol == "/norvex/dm/1.0.0"; });
  std::span<const uint8_t> in(data, size);
  size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  if (listener.Receive(in.first(cut))) (void)listener.Receive(in.subspan(cut));
  (void)listener.TakeOutput();
  if (listener.Done()) (void)listener.TakeRemainder();
  return 0;
}
