#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "norvex/base/error.h"

namespace platform::stun {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 host
  std::string port;  // as written, possibly empty
};

// Go's net.SplitHostPort, with its texts: "address x: missing port in address" and the like.
norvex::Result<HostPort> splitHostPort(std::string_view address);

// A decimal port; an empty one is 0, as a dial takes it. Service names are not looked up.
norvex::Result<uint16_t> parsePort(std::string_view network, std::string_view port);

}  // namespace platform::stun
