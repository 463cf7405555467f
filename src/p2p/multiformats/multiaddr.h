#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"
#include "p2p/multiformats/peer_id.h"

namespace p2p::multiformats {

// Protocol codes of the address components we understand; any other code is refused.
inline constexpr uint64_t kProtoIP4 = 4;
inline constexpr uint64_t kProtoTCP = 6;
inline constexpr uint64_t kProtoIP6 = 41;
inline constexpr uint64_t kProtoDNS = 53;
inline constexpr uint64_t kProtoDNS4 = 54;
inline constexpr uint64_t kProtoDNS6 = 55;
inline constexpr uint64_t kProtoDNSAddr = 56;
inline constexpr uint64_t kProtoUDP = 273;
inline constexpr uint64_t kProtoWebRTCDirect = 280;
inline constexpr uint64_t kProtoP2PCircuit = 290;
inline constexpr uint64_t kProtoP2P = 421;  // "ipfs" is accepted as another name for it
inline constexpr uint64_t kProtoTLS = 448;
inline constexpr uint64_t kProtoSNI = 449;
inline constexpr uint64_t kProtoQUIC = 460;
inline constexpr uint64_t kProtoQUICV1 = 461;
inline constexpr uint64_t kProtoWebTransport = 465;
inline constexpr uint64_t kProtoCertHash = 466;
inline constexpr uint64_t kProtoWS = 477;
inline constexpr uint64_t kProtoWSS = 478;

// Bounds on any address we accept or build: its binary size, its component count and, checked
// before any other work, the length of its text.
inline constexpr size_t kMaxMultiaddrSize = 1024;
inline constexpr size_t kMaxMultiaddrComponents = 32;
inline constexpr size_t kMaxMultiaddrText = 4096;

namespace detail {
struct ProtocolInfo;
}

// One protocol of an address with its value, always valid for that protocol.
class Component {
 public:
  uint64_t Code() const;
  // The canonical name ("p2p", never "ipfs").
  std::string_view Name() const;
  // The value as the binary form holds it; empty for protocols without one.
  norvex::ByteView RawValue() const { return value_; }
  // The value as the text form prints it; empty for protocols without one.
  std::string Value() const;
  // "/name" or "/name/value".
  std::string ToString() const;

  friend bool operator==(const Component& a, const Component& b);
  friend std::strong_ordering operator<=>(const Component& a, const Component& b);

 private:
  friend class Multiaddr;
  Component(const detail::ProtocolInfo* proto, norvex::Bytes value)
      : proto_(proto), value_(std::move(value)) {}

  const detail::ProtocolInfo* proto_;
  norvex::Bytes value_;
};

// A network address as a sequence of protocol components.
class Multiaddr {
 public:
  // The empty address; no parser returns it.
  Multiaddr() = default;

  // From text such as "/ip4/1.2.3.4/tcp/4001/p2p/12D3KooW…". Trailing slashes are ignored.
  static norvex::Result<Multiaddr> Parse(std::string_view text);
  // From the binary form, as peers send it.
  static norvex::Result<Multiaddr> FromBytes(norvex::ByteView bytes);

  // The canonical text.
  std::string ToString() const;
  // Lets Sprintf's %s and %v print the address.
  std::string String() const { return ToString(); }
  norvex::Bytes ToBytes() const;

  std::span<const Component> Components() const { return components_; }
  bool Empty() const { return components_.empty(); }

  // This address followed by inner; fails when the result would exceed the bounds.
  norvex::Result<Multiaddr> Encapsulate(const Multiaddr& inner) const;
  // Everything before the last occurrence of inner; the address unchanged when inner does not
  // occur (or is empty).
  Multiaddr Decapsulate(const Multiaddr& inner) const;

  // The text value of the first component with the code; nullopt when there is none.
  std::optional<std::string> ValueForProtocol(uint64_t code) const;
  // Whether a component has the code.
  bool HasProtocol(uint64_t code) const;
  // The port of the first component with the code (kProtoTCP, kProtoUDP); nullopt when there
  // is none or its protocol has no port.
  std::optional<uint16_t> PortForProtocol(uint64_t code) const;

  // Splits off a final /p2p/<id>: the rest of the address and the id, or the whole address and
  // nullopt when it does not end in one.
  std::pair<Multiaddr, std::optional<PeerID>> SplitPeer() const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;
  friend std::strong_ordering operator<=>(const Multiaddr& a, const Multiaddr& b) {
    return std::lexicographical_compare_three_way(a.components_.begin(), a.components_.end(),
                                                  b.components_.begin(), b.components_.end());
  }

 private:
  explicit Multiaddr(std::vector<Component> components) : components_(std::move(components)) {}

  std::vector<Component> components_;
};

}  // namespace p2p::multiformats
