#pragma once

#include <string>
#include <vector>

#include "norvex/base/time.h"

namespace norvex::discovery {

// A peer found by a discovery service: who it says it is and where it can be dialled. A hint
// only: the connection's own authentication decides whether it is that peer.
struct Peer {
  std::string Fingerprint;
  std::string DisplayName;  // as announced; empty when it announced none
  std::string DeviceID;
  std::string IdentityKey;  // unpadded base64url of the 32-byte Ed25519 public key, as announced
  std::string HostName;
  std::vector<std::string> Addresses;  // at most five, best first
  int Port = 0;
  Time LastSeen;
  std::string Source;  // "mdns"
};

}  // namespace norvex::discovery
