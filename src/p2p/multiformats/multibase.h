#pragma once

#include <string>
#include <string_view>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"

namespace p2p::multiformats {

// The multibase encodings peers use with us: the prefix character names the encoding of the rest.
// Base64URL is here because certificate hashes in addresses are printed with it everywhere.
enum class Multibase : char {
  kBase58BTC = 'z',
  kBase32 = 'b',     // RFC 4648 lower case, no padding
  kBase64URL = 'u',  // RFC 4648 URL alphabet, no padding
};

std::string MultibaseEncode(Multibase base, norvex::ByteView data);

// Decodes prefixed text. Any other prefix is refused by name, and so is upper case in base32
// text, which belongs to the separate 'B' encoding.
norvex::Result<norvex::Bytes> MultibaseDecode(std::string_view text);

}  // namespace p2p::multiformats
