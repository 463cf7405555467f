#pragma once

// The text helpers the preference windows share.

#include <QString>
#include <string>
#include <string_view>

#include "dovavarod/kit/texts.h"
#include "norvex/base/text.h"

namespace dovavarod::preferences {

using kit::orFixed;
using kit::qtext;

}  // namespace dovavarod::preferences
