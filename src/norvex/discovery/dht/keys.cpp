/*
 * Builds the text keys that DHT records are stored and looked up under. Publisher and resolver
 * meet only if they arrive at the same bytes, so each builder normalizes its parts before joining
 * them.
 */
#include "norvex/discovery/dht/keys.h"

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/identity/identity.h"

namespace norvex::dht {

std::string normalizedNamespace(std::string_view ns) {
  std::string_view s = TrimSpace(ns);
  // Trimming comes first so that the slash in " /norvex/v1" is found; a lone "/" ends up empty and
  // takes the default.
  if (s.starts_with('/')) s.remove_prefix(1);
  if (s.empty()) return std::string(kDefaultNamespace);
  return std::string(s);
}

std::string PeerKey(std::string_view ns, std::string_view fingerprint) {
  return Sprintf("/%s/peer/%s", normalizedNamespace(ns),
                 identity::NormalizeFingerprint(fingerprint));
}

// The order matters: swapping owner and mailbox names a different record.
std::string MailboxKey(std::string_view ns, std::string_view ownerFingerprint,
                       std::string_view mailboxFingerprint) {
  return Sprintf("/%s/mailbox/%s/%s", normalizedNamespace(ns),
                 identity::NormalizeFingerprint(ownerFingerprint),
                 identity::NormalizeFingerprint(mailboxFingerprint));
}

std::string MailboxIndexKey(std::string_view ns, std::string_view ownerFingerprint) {
  return Sprintf("/%s/mailbox_index/%s", normalizedNamespace(ns),
                 identity::NormalizeFingerprint(ownerFingerprint));
}

}  // namespace norvex::dht
