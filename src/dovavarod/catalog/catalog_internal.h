#pragma once

#include <optional>
#include <string_view>

#include "dovavarod/catalog/catalog.h"

namespace dovavarod::catalog {

// The text file of a listed language as the program carries it (UTF-8 JSON, field name to text);
// empty for an unlisted code.
std::string_view embeddedTexts(std::string_view code);

// Reads one text file into a record: a JSON object of strings, unknown names ignored. Empty when
// the text is not such an object.
std::optional<Catalog> parseTexts(std::string_view json);

}  // namespace dovavarod::catalog
