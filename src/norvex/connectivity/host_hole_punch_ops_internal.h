#pragma once

#include <memory>

#include "norvex/base/clock.h"
#include "norvex/connectivity/hole_punch_ops.h"
#include "p2p/host/host.h"

namespace norvex::connectivity {

// The hole-punch operations over the service's own host (which may be absent).
std::unique_ptr<holePunchOps> hostHolePunchOps(p2p::host::Host* host, Clock& clock);

}  // namespace norvex::connectivity
