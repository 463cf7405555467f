#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/clock.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/config/config.h"
#include "norvex/identity/local_identity.h"
#include "norvex/protocol/dht_advertisements.h"

namespace norvex::dht {

// Signing and verifying the records a peer keeps in the DHT. Everything here is a pure function
// of its arguments and the clock: no state, no lock, nothing logged. A failure returns the error
// alone, never part of a record.

// How long every record this peer signs stays valid.
inline constexpr Duration kAdvertisementTTL = std::chrono::hours(24);

inline constexpr std::string_view kCapabilityDMEnvelope = "dm-envelope-v1";
inline constexpr std::string_view kCapabilityInvite = "invite-v1";
inline constexpr std::string_view kCapabilityMDNSLAN = "mdns-lan";
inline constexpr std::string_view kCapabilityDHTDiscovery = "dht-discovery-v1";
// Added by the DHT service to the four above when it publishes its own advertisement.
inline constexpr std::string_view kCapabilityKadDHT = "libp2p-kad-dht-v1";
inline constexpr std::string_view kCapabilityStoreForward = "store-forward";
inline constexpr std::string_view kCapabilityEncryptedForwarding = "encrypted-envelope-forwarding";
// Second capability of an index route: a delegate's mailbox, or the owner's own.
inline constexpr std::string_view kCapabilityDelegated = "delegated";
inline constexpr std::string_view kCapabilitySelf = "self";

// The capabilities of every peer advertisement, in this order.
inline constexpr std::array<std::string_view, 4> kBaseCapabilities = {
    kCapabilityDMEnvelope, kCapabilityInvite, kCapabilityMDNSLAN, kCapabilityDHTDiscovery};

// A peer advertisement that passed verification; callers work with these, never with a record
// they have not verified.
struct VerifiedPeerAdvertisement {
  protocol::SignedPeerAdvertisement Signed;  // exactly as received
  std::string Fingerprint;                   // computed from the identity key
  Bytes IdentityPublicKey;                   // 32 bytes
};

struct VerifiedMailboxAdvertisement {
  protocol::SignedMailboxAdvertisement Signed;  // exactly as received
  std::string OwnerFingerprint;                 // computed from the owner key
  Bytes OwnerIdentityPublicKey;
  std::string MailboxFingerprint;  // the payload's, proven to be that of the mailbox key
  Bytes MailboxPublicKey;
};

struct VerifiedMailboxIndexAdvertisement {
  protocol::SignedMailboxIndexAdvertisement Signed;  // exactly as received, routes untouched
  std::string OwnerFingerprint;                      // computed from the owner key
  Bytes OwnerIdentityPublicKey;
  std::vector<protocol::MailboxRoute> Routes;  // normalised: one per mailbox, in order
};

// The peer advertisement of the status report: the configured listen hints and the base
// capabilities. A time to live of zero or less signs a record that never expires.
Result<protocol::SignedPeerAdvertisement> SignPeerAdvertisement(
    const identity::LocalIdentity& local, const config::Config& cfg, Duration ttl,
    const Clock& clock = SystemClock());

// The owner names mailboxPublicKey's peer as a mailbox for itself, reachable at endpointHints.
Result<protocol::SignedMailboxAdvertisement> SignMailboxAdvertisement(
    const identity::LocalIdentity& local, ByteView mailboxPublicKey,
    const std::vector<std::string>& endpointHints, Duration ttl,
    const Clock& clock = SystemClock());

Result<protocol::SignedMailboxIndexAdvertisement> SignMailboxIndexAdvertisement(
    const identity::LocalIdentity& local, const std::vector<protocol::MailboxRoute>& routes,
    Duration ttl, const Clock& clock = SystemClock());

// Each check runs in a fixed order and the first failure is the result: version, kind, keys
// and signature decoding, the signature over the canonical form of the payload as decoded, the
// fingerprints, and expiry at clock's current second.
Result<VerifiedPeerAdvertisement> VerifyPeerAdvertisement(
    const protocol::SignedPeerAdvertisement& record, const Clock& clock = SystemClock());
Result<VerifiedMailboxAdvertisement> VerifyMailboxAdvertisement(
    const protocol::SignedMailboxAdvertisement& record, const Clock& clock = SystemClock());
Result<VerifiedMailboxIndexAdvertisement> VerifyMailboxIndexAdvertisement(
    const protocol::SignedMailboxIndexAdvertisement& record, const Clock& clock = SystemClock());

// The peer advertisement the DHT service publishes: its live address hints and the
// capabilities it names. Hints and capabilities are trimmed, blanks and repeats dropped.
Result<protocol::SignedPeerAdvertisement> signPeerAdvertisement(
    const identity::LocalIdentity& local, const std::vector<std::string>& addressHints,
    const std::vector<std::string>& capabilities, Duration ttl, const Clock& clock = SystemClock());

// The hints a configuration implies before the host runs: the wildcard TCP addresses of the
// listen port, then the QUIC ones when QUIC is on. None without a port.
std::vector<std::string> localAddressHints(const config::Config& cfg);

// Trims each entry and drops blanks and repeats, keeping the first of each in order.
std::vector<std::string> normalizeStrings(const std::vector<std::string>& values);

// One route per mailbox, in order: fingerprints normalised, blanks and repeats dropped,
// capabilities through normalizeStrings.
std::vector<protocol::MailboxRoute> normalizeRoutes(
    const std::vector<protocol::MailboxRoute>& routes);

}  // namespace norvex::dht
