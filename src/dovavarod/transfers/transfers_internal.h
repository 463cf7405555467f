#pragma once

// The text helpers and status timings the transfer files share.

#include <QString>
#include <string>
#include <string_view>

#include "dovavarod/kit/texts.h"
#include "norvex/base/text.h"

namespace dovavarod::transfers {

// How long the queueing line of a send or download stays in the status bar.
inline constexpr int kQueueingStatusMsec = 4000;

using kit::orFixed;
using kit::qtext;

}  // namespace dovavarod::transfers
