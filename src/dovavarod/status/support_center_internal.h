#pragma once

// The Support Center's seam for tests: every task of the dialog passes the gate first, with
// the name of its work ("summary:<row>", "transfers", "delivery", "network", "snapshot",
// "accept", "retry", "discard", "queueTool", "repair"), so a test can hold one open. Empty in the
// program. Set and cleared on the interface thread while no task of the dialog runs.

#include <functional>
#include <string>

namespace dovavarod::status {

std::function<void(const std::string&)>& supportCenterTaskGate();

}  // namespace dovavarod::status
