#pragma once

#include <memory>

#include "norvex/base/clock.h"
#include "norvex/connectivity/hole_punch_ops.h"
#include "p2p/host/host.h"

namespace norvex::connectivity {

class Service;

// The hole-punch operations over the service's own host (which may be absent): the coordination
// exchange and the packet exchange are the service's, which owns the operations.
std::unique_ptr<holePunchOps> hostHolePunchOps(Service& service, p2p::host::Host* host,
                                               Clock& clock);

}  // namespace norvex::connectivity
