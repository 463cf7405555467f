#pragma once

// The text helpers and status timings the window's files share.

#include <QString>
#include <string>
#include <string_view>

#include "dovavarod/kit/texts.h"
#include "norvex/base/text.h"

namespace dovavarod::mainwindow {

// How long the queueing line of a send stays in the status bar.
inline constexpr int kQueueingStatusMsec = 4000;

inline std::string trimmed(std::string_view s) { return std::string(norvex::TrimSpace(s)); }

using kit::orFixed;
using kit::qtext;

}  // namespace dovavarod::mainwindow
