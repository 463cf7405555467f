#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "norvex/base/json.h"
#include "norvex/protocol/shared_library.h"

namespace {

template <class T>
void decodeAndRoundTrip(const std::string& input) {
  T message;
  if (!norvex::DecodeJSON(input, message)) return;
  auto text = norvex::CanonicalJSON(ToJSON(message));
  if (!text) std::abort();
  T again;
  if (!norvex::DecodeJSON(*text, again)) std::abort();
  auto text2 = norvex::CanonicalJSON(ToJSON(again));
  if (!text2 || *text2 != *text) std::abort();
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
