#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "norvex/base/json.h"

// What parses writes canonically, and the canonical text parses back to the same text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = norvex::ParseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  auto text = norvex::CanonicalJSON(*parsed);
  if (!text) return 0;  // NaN cannot come from text, but a huge exponent may
  auto again = norvex::ParseJSON(*text);
  if (!again) std::abort();
  auto text2 = norvex::CanonicalJSON(*again);
  if (!text2 || *text2 != *text) std::abort();
  return 0;
}
