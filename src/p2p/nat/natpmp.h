#pragma once

// NAT-PMP (RFC 6886) through libnatpmp: the gateway is the default route's, or the one given.

#include <memory>
#include <optional>

#include "norvex/base/error.h"
#include "norvex/base/ip.h"
#include "p2p/nat/gateway.h"

namespace p2p::nat {

inline const norvex::Error ErrNATPMP = norvex::NewError("nat-pmp");

// Opens a client for the gateway; nothing is sent yet, so a missing gateway shows at the first
// call. Fails when no default gateway is known.
norvex::Result<std::unique_ptr<Gateway>> OpenNATPMP(std::optional<norvex::IP> gateway = {});

}  // namespace p2p::nat
