#pragma once

#include <string>
#include <string_view>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"

namespace norvex {

// Every decoder accepts any input: malformed text gets an error, never a crash. Error texts are
// Go's, so that peers and logs read the same whichever side produced them.

// Go's base64.StdEncoding: standard alphabet, "=" padding required. The decoder skips '\r' and
// '\n' anywhere, accepts non-zero trailing bits and reports "illegal base64 data at input byte N"
// at the offset Go reports.
std::string Base64StdEncode(ByteView data);
Result<Bytes> Base64StdDecode(std::string_view text);

// Go's base64.RawURLEncoding: URL-safe alphabet ('-' and '_'), no padding. The decoder skips
// '\r' and '\n', refuses "=" and a final group of one character, with Go's error offsets.
std::string Base64URLEncode(ByteView data);
Result<Bytes> Base64URLDecode(std::string_view text);

// RFC 4648 base32 in lower case without padding, the form of our random identifiers. The
// decoder ignores case and '\r'/'\n' (offsets count the remaining characters, as Go's do) and
// reports "illegal base32 data at input byte N". Unlike Go's unpadded decoder, which drops a
// final group of 1, 3 or 6 characters silently, it refuses one, since no encoder makes it.
std::string Base32Encode(ByteView data);
Result<Bytes> Base32Decode(std::string_view text);

// Base58 with the bitcoin alphabet, as peer identifiers are written: each leading zero byte is
// a '1'. Empty encodes to empty and back. A bad character is named in the error, as in
// "illegal base58 character 'l' at input byte 3". The cost grows with the square of the length;
// meant for identifiers and keys, not bulk data.
std::string Base58Encode(ByteView data);
Result<Bytes> Base58Decode(std::string_view text);

// Go's encoding/hex: lower-case digits out; either case in. Errors are Go's,
// "encoding/hex: invalid byte: U+0067 'g'" and "encoding/hex: odd length hex string", the invalid
// byte winning when both apply.
std::string HexEncode(ByteView data);
Result<Bytes> HexDecode(std::string_view text);

}  // namespace norvex
