#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "norvex/base/error.h"
#include "norvex/base/time.h"

namespace norvex::mailbox {

// The text every mailbox table stores for a time: RFC 3339 in UTC with the fraction's trailing
// zeros dropped (none for a whole second); the zero time gives an empty text.
std::string timeString(Time t);

// The same for a nullable column: NULL for the zero time.
std::optional<std::string> formatOptionalTime(Time t);

// The stored, served and fetched envelopes are all kept per owner, so each refuses a blank one.
extern const Error errOwnerRequired;

}  // namespace norvex::mailbox
