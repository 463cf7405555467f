#pragma once

// Stand-ins for the multiformats peer id and multiaddress, used until that package is merged;
// then PeerID and Multiaddr become aliases of p2p::multiformats::PeerID and ::Multiaddr and
// this file goes away. Only what the host needs is here.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/error.h"
#include "p2p/crypto/keys.h"

namespace p2p::host {

class PeerID {
 public:
  PeerID() = default;
  static PeerID FromPublicKey(const crypto::PublicKey& key);
  norvex::Result<crypto::PublicKey> ExtractPublicKey() const;
  // Stand-in text: hex of the marshalled key.
  std::string String() const;
  bool operator==(const PeerID&) const = default;
  auto operator<=>(const PeerID&) const = default;

 private:
  std::vector<uint8_t> bytes_;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  // Accepts "/ip4/<a>/tcp/<port>" and "/ip6/<a>/tcp/<port>".
  static norvex::Result<Multiaddr> Parse(std::string_view text);
  const std::string& String() const { return text_; }
  bool operator==(const Multiaddr&) const = default;

 private:
  std::string text_;
};

}  // namespace p2p::host

template <>
struct std::hash<p2p::host::PeerID> {
  size_t operator()(const p2p::host::PeerID& id) const {
    return std::hash<std::string>{}(id.String());
  }
};
