#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "norvex/discovery/mdns/state.h"
#include "norvex/discovery/peer.h"
#include "norvex/records/local_identity.h"
#include "platform/mdns/entry.h"
#include "platform/mdns/interfaces.h"

namespace norvex::mdns {

inline constexpr int kTXTVersion = 1;
inline constexpr int kFallbackPort = 47070;
inline constexpr size_t kMaxPeers = 4096;

// The six values an announcement signs, in this order.
struct signedPayload {
  int64_t Version = 0;
  std::string Fingerprint;
  std::string DisplayName;
  std::string DeviceID;
  std::string IdentityKey;
  int64_t IssuedAt = 0;

  // The six values in decimal or as text, joined by line feeds, no line feed at the end.
  std::string signingBytes() const;
};

// An address while addresses are selected: its text and its category, 0 to 3.
struct candidate {
  std::string value;
  int category = 0;
};

// Trimmed, line feeds as spaces, "anonymous" when nothing is left.
std::string sanitize(std::string_view displayName);

// The seven TXT strings of our announcement, signed with the identity key at issuedAt. A name
// whose "name=" string would pass 255 bytes is shortened at a character boundary first, so that
// what is signed is what is sent.
Result<std::vector<std::string>> buildTXT(const records::LocalIdentity& identity, Time issuedAt);

// The TXT strings as key and value: split at the first "=", strings without one ignored, a later
// key replacing an earlier one.
std::map<std::string, std::string> txtMap(const std::vector<std::string>& text);
Result<signedPayload> parsePayload(const std::map<std::string, std::string>& fields);
// A browse entry as a peer, when its signature verifies and its fingerprint is its key's.
Result<discovery::Peer> parseEntry(const platform::mdns::Entry& entry, Time now);

// 4-byte addresses stay, IPv4-mapped 16-byte ones become 4 bytes, other 16-byte ones stay,
// anything else is dropped (empty result).
Bytes normalizeAddressIP(ByteView ip);
bool isPracticalAddress(ByteView ip);
int addressCategory(ByteView ip);
// The IPv4 then the IPv6 addresses of an entry, at most two private IPv4 and one of each other
// kind, in category then text order.
std::vector<std::string> addresses(const std::vector<Bytes>& ips);

// The interfaces that are up, multicast and not loopback; every listed one when none is.
std::vector<platform::mdns::Interface> selectedInterfaces(
    const std::vector<platform::mdns::Interface>& listed);

// The peers and the state of the service, and what the consume task does with an entry. Peers
// are bounded: past maxPeers a new fingerprint replaces the one seen least recently.
class Registry {
 public:
  Registry(State initial, std::string localFingerprint, size_t maxPeers = kMaxPeers);

  // One browse entry: counted, parsed outside the lock, stored unless it is ours or bad.
  void consume(const platform::mdns::Entry& entry, Time now);
  void markBrowseError(std::string text);
  void markParseError(std::string text);

  std::vector<discovery::Peer> Peers() const;
  State Snapshot() const;

 private:
  const std::string localFingerprint_;
  const size_t maxPeers_;
  mutable std::shared_mutex mu_;
  std::map<std::string, discovery::Peer> peers_;
  State state_;
};

}  // namespace norvex::mdns
