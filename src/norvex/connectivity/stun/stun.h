#pragma once

#include <span>
#include <string>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"

namespace norvex::stun {

// One answer of a STUN server.
struct Observation {
  std::string Server;   // the server as used, with the default scheme added
  std::string Network;  // "udp", "tcp", "udp4", "udp6", "tcp4" or "tcp6"
  std::string IP;       // the address our request came from, as the server saw it
};

// Asks each server in turn ("udp://host:port", "tcp6://[2001:db8::1]:3478" or a bare
// "host:port", which is UDP) for our address, each within timeout (3 s when not positive), an
// entry asked once however often it is listed. Returns the observations when any server
// answered; otherwise, when anything failed, an error listing each failure ("; " between them);
// an empty list gives no observation and no error.
Result<std::vector<Observation>> Gather(const Context& ctx, std::span<const std::string> servers,
                                        Duration timeout);

}  // namespace norvex::stun
