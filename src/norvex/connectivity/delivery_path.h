#pragma once

#include <string>
#include <string_view>

#include "p2p/host/stream.h"

namespace norvex::connectivity {

// The path labels of a delivery.
inline constexpr std::string_view kPathDirect = "direct";
inline constexpr std::string_view kPathRelay = "relay";
inline constexpr std::string_view kPathHolePunched = "holepunched";

// "relay" for a limited connection or one whose remote address runs through "/p2p-circuit",
// "direct" otherwise, empty without a connection.
std::string deliveryPath(const p2p::host::ConnInfo* conn);

}  // namespace norvex::connectivity
