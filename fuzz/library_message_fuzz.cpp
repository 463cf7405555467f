#include <cstddef>
#include <cstdint>
#include <string>

#include "norvex/protocol/shared_library.h"
#include "round_trip.h"

namespace {

template <class T>
void decodeAndRoundTrip(const std::string& input) {
  T message;
  if (norvex::DecodeJSON(input, message)) AbortUnlessRoundTrips(message);
}

}  // namespace

// The opened plaintext of a contact's "library_query" or "library_result" envelope: each that
// decodes writes and reads back to the same text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  decodeAndRoundTrip<norvex::protocol::SharedLibraryQuery>(input);
  decodeAndRoundTrip<norvex::protocol::SharedLibraryResult>(input);
  return 0;
}
