#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "norvex/base/json.h"
#include "norvex/files/content_type.h"
#include "norvex/files/offer_message.h"

// A peer's offer plaintext: what decodes re-encodes and decodes to the same record. The same
// bytes as a file's header always get a content type.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (norvex::files::SniffContentType(norvex::AsBytes(text)).empty()) std::abort();
  norvex::files::FileOfferMessage offer;
  if (!norvex::DecodeJSON(text, offer)) return 0;
  auto encoded = norvex::CanonicalJSON(norvex::files::ToJSON(offer));
  if (!encoded) std::abort();
  norvex::files::FileOfferMessage again;
  if (!norvex::DecodeJSON(*encoded, again)) std::abort();
  auto reencoded = norvex::CanonicalJSON(norvex::files::ToJSON(again));
  if (!reencoded || *reencoded != *encoded) std::abort();
  return 0;
}
