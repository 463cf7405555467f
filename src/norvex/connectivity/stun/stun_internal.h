#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/connectivity/stun/stun.h"
#include "platform/stun/client.h"

namespace norvex::stun {

// One parsed server entry.
struct serverConfig {
  std::string Raw;      // the text as used
  std::string Network;  // one of the six network names
  std::string Address;  // host and port as written
};

// What the response handler hands to the waiting request: exactly one of the two.
struct result {
  Observation observation;
  std::optional<Error> err;
};

Result<serverConfig> normalizeServer(std::string_view server);

// One Binding exchange with one server within timeout. The client options are the tests' way to
// shorten the retransmission timing.
Result<Observation> gatherOne(const Context& ctx, const serverConfig& server, Duration timeout,
                              const platform::stun::ClientOptions& options = {});

// The parts of a URL that Go's net/url.Parse yields and a server entry uses, with its checks and
// its error texts ("parse \"udp://a b\": invalid character \" \" in host name").
struct parsedURL {
  std::string Scheme;  // lower-cased
  std::string Opaque;  // what follows "scheme:" when no "/" does
  std::string Host;    // host and port, unescaped
};
Result<parsedURL> parseURL(std::string_view raw);

}  // namespace norvex::stun
