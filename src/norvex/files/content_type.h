#pragma once

#include <string>
#include <string_view>

#include "norvex/base/bytes.h"

namespace norvex::files {

// Media types of files, decided by this program alone: the same name and bytes give the same
// type on every machine, whatever the machine's own tables say.

// The media type of an extension (with its dot, any letter case: ".PDF"), or "" when the table
// has none.
std::string_view TypeByExtension(std::string_view ext);

// The media type the WHATWG MIME Sniffing Standard gives the first bytes of a resource (at most
// 512 are considered): "application/octet-stream" when nothing matches and the bytes look binary.
std::string_view SniffContentType(ByteView header);

// The content type of a file: the extension table's type for the lower-cased extension of
// path, else the type sniffed from header, else "application/octet-stream".
std::string ContentTypeOf(std::string_view path, ByteView header);

}  // namespace norvex::files
