#pragma once

#include <string>
#include <string_view>

namespace norvex::dht {

// The namespace every key of this system's records starts with, unless configured otherwise.
inline constexpr std::string_view kDefaultNamespace = "norvex/v1";

// The DHT keys of the three records: "/<namespace>/<kind>/<fingerprints...>". The namespace
// goes through normalizedNamespace and each fingerprint through identity::NormalizeFingerprint, so
// any spelling of the same names gives the same key.
std::string PeerKey(std::string_view ns, std::string_view fingerprint);
std::string MailboxKey(std::string_view ns, std::string_view ownerFingerprint,
                       std::string_view mailboxFingerprint);
std::string MailboxIndexKey(std::string_view ns, std::string_view ownerFingerprint);

// Trimmed, one leading "/" dropped, and the default when nothing is left.
std::string normalizedNamespace(std::string_view ns);

}  // namespace norvex::dht
