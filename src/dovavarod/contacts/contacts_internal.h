#pragma once

// The text helpers the contact windows share.

#include <QString>
#include <string>
#include <string_view>

#include "dovavarod/kit/texts.h"
#include "norvex/base/text.h"

namespace dovavarod::contacts {

using kit::orFixed;
using kit::qtext;

}  // namespace dovavarod::contacts
