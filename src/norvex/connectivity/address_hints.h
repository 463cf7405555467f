#pragma once

#include <functional>
#include <string>
#include <vector>

#include "norvex/base/error.h"
#include "norvex/connectivity/holepunch/addr_info.h"

namespace norvex::connectivity {

// The dial targets of address hints (multiaddress texts ending in /p2p/ and the peer id): one
// target per address, in hint order, repeats of a peer and address dropped. Blank hints are
// skipped; the first that does not parse fails the whole call with
// "parse address hint %q: %w".
Result<std::vector<holepunch::AddrInfo>> addrInfosFromHints(const std::vector<std::string>& hints);

// The targets that would not dial self: those of self's own peer id and those relayed through
// self, whatever a list, an advertisement or a cache entry says. Order is kept. A circuit through
// self means the target holds a connection to this node (its reservation here): while
// `directTo` says that connection is up, the circuit stays as a target, since reaching it through
// a relay candidate takes the connection and dials nothing.
std::vector<holepunch::AddrInfo> withoutSelf(
    std::vector<holepunch::AddrInfo> targets, const p2p::host::PeerID& self,
    const std::function<bool(const p2p::host::PeerID&)>& directTo = {});

// The hints of the lists in order, trimmed, blanks and exact repeats dropped (the first kept).
std::vector<std::string> orderedAddressHints(const std::vector<std::vector<std::string>>& lists);

// The hints trimmed, blanks and repeats dropped, in ascending byte order.
std::vector<std::string> sanitizeAddressHints(const std::vector<std::string>& hints);

}  // namespace norvex::connectivity
