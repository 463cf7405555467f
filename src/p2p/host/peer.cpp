#include "p2p/host/peer.h"

#include <charconv>

namespace p2p::host {

PeerID PeerID::FromPublicKey(const crypto::PublicKey& key) {
  PeerID id;
  id.bytes_ = key.Marshal();
  return id;
}

norvex::Result<crypto::PublicKey> PeerID::ExtractPublicKey() const {
  return crypto::UnmarshalPublicKey(bytes_);
}

std::string PeerID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes_) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

norvex::Result<Multiaddr> Multiaddr::Parse(std::string_view text) {
  auto bad = [&] {
    return norvex::Fail(norvex::Errorf("invalid multiaddr %q", std::string(text)));
  };
  for (std::string_view family : {"/ip4/", "/ip6/"}) {
    if (!text.starts_with(family)) continue;
    std::string_view rest = text.substr(family.size());
    const size_t slash = rest.find("/tcp/");
    if (slash == std::string_view::npos || slash == 0) return bad();
    std::string_view port = rest.substr(slash + 5);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return bad();
    Multiaddr m;
    m.text_ = std::string(text);
    return m;
  }
  return bad();
}

}  // namespace p2p::host
