#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/error.h"

namespace norvex::protocol {

// The signed records a peer stores in the DHT to be found: its own advertisement, one per
// mailbox that accepts envelopes for it, and the index of those mailboxes. Each travels as the
// compact canonical JSON of {payload, signature}; the signature is the owner's Ed25519 signature
// over the canonical JSON of the payload. Keys and signatures are unpadded URL-safe base64 text,
// times whole Unix seconds. Members marked optional are left out of the JSON when empty or 0.

inline constexpr std::string_view kPeerAdvertisementKind = "peer";
inline constexpr std::string_view kMailboxAdvertisementKind = "mailbox";
inline constexpr std::string_view kMailboxIndexAdvertisementKind = "mailbox_index";

// Who a peer is, where it can be dialled and what it speaks.
struct PeerAdvertisement {
  int Version = 0;
  std::string Kind;
  std::string Fingerprint;
  std::string DisplayName;
  std::string IdentityPublicKey;  // the 32-byte Ed25519 identity key
  std::string DeviceID;
  std::string DeviceLabel;
  std::string DevicePublicKey;            // the device's X25519 key
  std::vector<std::string> AddressHints;  // optional: multiaddress texts
  std::vector<std::string> Capabilities;  // optional
  int64_t IssuedAtUnix = 0;
  int64_t ExpiresAtUnix = 0;  // optional; 0 never expires
};

struct SignedPeerAdvertisement {
  PeerAdvertisement Payload;
  std::string Signature;
};

// An owner names a peer that accepts envelopes for it: itself, or a delegate.
struct MailboxAdvertisement {
  int Version = 0;
  std::string Kind;
  std::string OwnerFingerprint;
  std::string OwnerPublicKey;
  std::string MailboxFingerprint;
  std::string MailboxPublicKey;
  std::vector<std::string> EndpointHints;  // optional: multiaddress texts of the mailbox peer
  std::vector<std::string> Capabilities;   // optional
  int64_t IssuedAtUnix = 0;
  int64_t ExpiresAtUnix = 0;  // optional; 0 never expires
};

struct SignedMailboxAdvertisement {
  MailboxAdvertisement Payload;
  std::string Signature;
};

// One mailbox of an owner's index, in the order senders should try them.
struct MailboxRoute {
  std::string MailboxFingerprint;
  std::vector<std::string> Capabilities;  // optional
};

struct MailboxIndexAdvertisement {
  int Version = 0;
  std::string Kind;
  std::string OwnerFingerprint;
  std::string OwnerPublicKey;
  std::vector<MailboxRoute> Routes;  // optional
  int64_t IssuedAtUnix = 0;
  int64_t ExpiresAtUnix = 0;  // optional; 0 never expires
};

struct SignedMailboxIndexAdvertisement {
  MailboxIndexAdvertisement Payload;
  std::string Signature;
};

nlohmann::ordered_json ToJSON(const PeerAdvertisement& p);
Result<void> FromJSON(const nlohmann::ordered_json& j, PeerAdvertisement& p);
nlohmann::ordered_json ToJSON(const SignedPeerAdvertisement& s);
Result<void> FromJSON(const nlohmann::ordered_json& j, SignedPeerAdvertisement& s);

nlohmann::ordered_json ToJSON(const MailboxAdvertisement& p);
Result<void> FromJSON(const nlohmann::ordered_json& j, MailboxAdvertisement& p);
nlohmann::ordered_json ToJSON(const SignedMailboxAdvertisement& s);
Result<void> FromJSON(const nlohmann::ordered_json& j, SignedMailboxAdvertisement& s);

nlohmann::ordered_json ToJSON(const MailboxRoute& r);
Result<void> FromJSON(const nlohmann::ordered_json& j, MailboxRoute& r);
nlohmann::ordered_json ToJSON(const MailboxIndexAdvertisement& p);
Result<void> FromJSON(const nlohmann::ordered_json& j, MailboxIndexAdvertisement& p);
nlohmann::ordered_json ToJSON(const SignedMailboxIndexAdvertisement& s);
Result<void> FromJSON(const nlohmann::ordered_json& j, SignedMailboxIndexAdvertisement& s);

}  // namespace norvex::protocol
