/*
 * Parses, prints and classifies IP addresses held as 16 bytes in network order. IPv4 is stored in
 * its mapped form, ten zero bytes, two 0xff bytes and then the address, so one layout serves both
 * families. Is4 recognises that prefix, and the range checks use it to choose between IPv4 and
 * IPv6 rules.
 */
#include "norvex/base/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

namespace norvex {
namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IP> IP::Parse(std::string_view text) {
  // inet_pton reads a C string: a NUL inside the text would cut it short unseen.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  IP ip;
  std::array<uint8_t, 4> v4{};
  // The system's parser agrees with Go's on both forms: four decimal parts without leading
  // zeros, and IPv6 groups of at most four hex digits with one "::" and an optional IPv4 tail.
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), v4.data()) != 1) return std::nullopt;
    return V4(v4[0], v4[1], v4[2], v4[3]);
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes_.data()) != 1) return std::nullopt;
  return ip;
}

// Takes 4 or 16 bytes and rejects other lengths. Sixteen bytes with the mapped prefix count as
// IPv4 from then on.
std::optional<IP> IP::FromBytes(ByteView bytes) {
  if (bytes.size() == 4) return V4(bytes[0], bytes[1], bytes[2], bytes[3]);
  if (bytes.size() != 16) return std::nullopt;
  IP ip;
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
  return ip;
}

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), ip.bytes_.begin());
  ip.bytes_[12] = a;
  ip.bytes_[13] = b;
  ip.bytes_[14] = c;
  ip.bytes_[15] = d;
  return ip;
}

bool IP::Is4() const {
  return std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes_.begin());
}

// Returns the last four bytes without checking the family, so call Is4 first.
std::array<uint8_t, 4> IP::As4() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }

std::string IP::String() const {
  char buf[64];
  if (Is4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
    return buf;
  }
  // RFC 5952: the longest run of two or more zero groups (the first of equals) becomes "::".
  std::array<unsigned, 8> groups{};
  for (size_t i = 0; i < 8; ++i) groups[i] = (unsigned{bytes_[2 * i]} << 8) | bytes_[2 * i + 1];
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equally long runs.
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A lone zero group is printed as "0", not shortened.
  if (bestLen < 2) bestStart = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // Skips the run; the loop's own increment adds the last step. For 2001:db8::1 the run starts
      // at 2 with length 5, so i becomes 6 and then 7.
      i += bestLen - 1;
      continue;
    }
    // After "::" the separator is already there.
    if (!out.empty() && !out.ends_with(':')) out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

bool IP::IsUnspecified() const {
  if (Is4()) return As4() == std::array<uint8_t, 4>{0, 0, 0, 0};
  return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

bool IP::IsLoopback() const {
  if (Is4()) return bytes_[12] == 127;
  return std::all_of(bytes_.begin(), bytes_.end() - 1, [](uint8_t b) { return b == 0; }) &&
         bytes_[15] == 1;
}

bool IP::IsPrivate() const {
  if (Is4()) {
    const uint8_t a = bytes_[12], b = bytes_[13];
    return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168);
  }
  return (bytes_[0] & 0xfe) == 0xfc;
}

bool IP::IsMulticast() const {
  if (Is4()) return (bytes_[12] & 0xf0) == 0xe0;
  return bytes_[0] == 0xff;
}

bool IP::IsInterfaceLocalMulticast() const {
  return !Is4() && bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x01;
}

bool IP::IsLinkLocalMulticast() const {
  if (Is4()) return bytes_[12] == 224 && bytes_[13] == 0 && bytes_[14] == 0;
  return bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x02;
}

bool IP::IsLinkLocalUnicast() const {
  if (Is4()) return bytes_[12] == 169 && bytes_[13] == 254;
  // The top two bits of the second byte must be 10, which covers fe80 to febf.
  return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IP::IsGlobalUnicast() const {
  if (Is4() && As4() == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

bool IP::IsSharedAddressSpace() const {
  return Is4() && bytes_[12] == 100 && (bytes_[13] & 0xc0) == 64;
}

bool IP::IsThisNetwork() const { return Is4() && bytes_[12] == 0; }

}  // namespace norvex
