#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norvex/base/time.h"

namespace norvex::contactrequests {

// "accepted" and "rejected" after trimming and lower-casing; every other text is "pending".
std::string normalizeState(std::string_view state);

// The empty text for an unset time, else its RFC 3339 text in UTC.
std::string formatOptionalTime(const std::optional<Time>& t);

// count random bytes (10 when below 1) as lower-case unpadded base32.
std::string randomID(int count);

}  // namespace norvex::contactrequests
