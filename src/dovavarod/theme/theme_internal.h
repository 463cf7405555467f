#pragma once

#include <span>
#include <string>
#include <string_view>

#include "dovavarod/theme/theme.h"

namespace dovavarod::theme {

// One pass over text from start to end: at each position the tokens are tried in list order and
// the first that starts there is replaced by its value, the scan resuming behind the token; other
// characters are copied. Replaced text is never scanned again, so a value that equals another
// token stays as written.
std::string applyPalette(std::string_view text, std::span<const PalettePair> pairs);

}  // namespace dovavarod::theme
