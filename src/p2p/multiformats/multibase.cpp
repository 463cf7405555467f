/*
 * Writes and reads multibase text by handing everything after the prefix character to the matching
 * base58, base32 or base64url codec. Both switches must cover the same encodings for text to
 * round-trip.
 */
#include "p2p/multiformats/multibase.h"

#include "norvex/base/encoding.h"

namespace p2p::multiformats {

std::string MultibaseEncode(Multibase base, norvex::ByteView data) {
  // The enum values are the prefix characters themselves, so the cast is the whole mapping.
  std::string out(1, static_cast<char>(base));
  switch (base) {
    case Multibase::kBase58BTC:
      out += norvex::Base58Encode(data);
      break;
    case Multibase::kBase32:
      out += norvex::Base32Encode(data);
      break;
    case Multibase::kBase64URL:
      out += norvex::Base64URLEncode(data);
      break;
  }
  return out;
}

norvex::Result<norvex::Bytes> MultibaseDecode(std::string_view text) {
  // Has to come first: substr(1) throws on empty text.
  if (text.empty()) return norvex::Fail(norvex::NewError("multibase: empty text"));
  const std::string_view body = text.substr(1);
  norvex::Result<norvex::Bytes> decoded;
  switch (text[0]) {
    case 'z':
      decoded = norvex::Base58Decode(body);
      break;
    case 'b':
      // One capital anywhere refuses the text before Base32Decode sees it.
      for (char c : body) {
        if (c >= 'A' && c <= 'Z') {
          return norvex::Fail(norvex::NewError("multibase: upper case in base32 text"));
        }
      }
      decoded = norvex::Base32Decode(body);
      break;
    case 'u':
      decoded = norvex::Base64URLDecode(body);
      break;
    default:
      return norvex::Fail(norvex::Errorf("multibase: unsupported encoding prefix %q", text[0]));
  }
  // Wraps the codec's error, keeping its cause.
  if (!decoded) return norvex::Fail(norvex::Errorf("multibase: %w", decoded.error()));
  return decoded;
}

}  // namespace p2p::multiformats
