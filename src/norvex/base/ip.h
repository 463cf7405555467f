#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norvex/base/bytes.h"

namespace norvex {

// An IP address with the meaning Go's net.IP gives it, the one set of address classes in the
// system. An IPv4 address is kept in its IPv4-mapped IPv6 form (::ffff:a.b.c.d), so 1.2.3.4 and
// ::ffff:1.2.3.4 are the same address, print the same and fall in the same classes.
class IP {
 public:
  // The unspecified IPv6 address ::.
  IP() = default;

  // Go's net.ParseIP: dotted-decimal IPv4 (no leading zeros) or IPv6 text, nothing around it,
  // no zone. Nothing when the text is neither.
  static std::optional<IP> Parse(std::string_view text);
  // 4 bytes (IPv4) or 16 (IPv6); nothing for any other length.
  static std::optional<IP> FromBytes(ByteView bytes);
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  // True for an IPv4 address, also one given in its mapped form (Go's To4() != nil).
  bool Is4() const;
  // The four bytes of an IPv4 address; only when Is4().
  std::array<uint8_t, 4> As4() const;
  const std::array<uint8_t, 16>& As16() const { return bytes_; }

  // Go's String: dotted decimal for IPv4, RFC 5952 for IPv6 ("2001:db8::1").
  std::string String() const;

  // Go's classes, each as net.IP defines it.
  bool IsUnspecified() const;              // 0.0.0.0, ::
  bool IsLoopback() const;                 // 127/8, ::1
  bool IsPrivate() const;                  // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsMulticast() const;                // 224/4, ff00::/8
  bool IsInterfaceLocalMulticast() const;  // ff01::/16 and the like (scope 1)
  bool IsLinkLocalMulticast() const;       // 224.0.0/24, ff02::/16 and the like (scope 2)
  bool IsLinkLocalUnicast() const;         // 169.254/16, fe80::/10
  // Neither unspecified, loopback, multicast, link-local unicast nor 255.255.255.255.
  bool IsGlobalUnicast() const;

  // Classes Go's net.IP lacks, for deciding how far an address reaches.
  bool IsSharedAddressSpace() const;  // 100.64/10, carrier-grade NAT (RFC 6598)
  bool IsThisNetwork() const;         // 0/8, "this network" (RFC 1122); includes 0.0.0.0

  friend bool operator==(const IP&, const IP&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace norvex
