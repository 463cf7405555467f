#pragma once

#include <vector>

#include "p2p/host/peer.h"

namespace norvex::holepunch {

// A dial candidate: a peer and the addresses to try for it.
struct AddrInfo {
  p2p::host::PeerID ID;
  std::vector<p2p::host::Multiaddr> Addrs;

  friend bool operator==(const AddrInfo&, const AddrInfo&) = default;
};

}  // namespace norvex::holepunch
