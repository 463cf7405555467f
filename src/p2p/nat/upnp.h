#pragma once

// UPnP IGD through libminiupnpc: SSDP discovery on the local network, then the first valid
// Internet gateway device's WAN connection service. The library's calls wait by its own
// timeouts (a few seconds each); the context bounds the discovery and is checked between calls.

#include <memory>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "p2p/nat/gateway.h"

namespace p2p::nat {

inline const norvex::Error ErrUPnP = norvex::NewError("upnp");

// Fails when no device answers, or none is an Internet gateway.
norvex::Result<std::unique_ptr<Gateway>> DiscoverUPnP(const norvex::Context& ctx);

}  // namespace p2p::nat
