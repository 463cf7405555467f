#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "norvex/invites/invites.h"

// Arbitrary bytes after the prefix must be refused cleanly, and whatever passes must be an
// invite that encodes back to a text that passes again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)norvex::invites::Parse(input);
  auto v = norvex::invites::Parse(std::string(norvex::invites::kInvitePrefix) + std::string(input));
  if (!v) return 0;
  auto text = norvex::invites::Encode(v->Signed);
  if (!text || !norvex::invites::Parse(*text)) std::abort();
  return 0;
}
