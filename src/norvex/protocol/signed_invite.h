#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "norvex/base/error.h"

namespace norvex::protocol {

// One row of a channel invite's signed roster. The issuer is the owner and is never listed.
struct ChannelInviteMember {
  std::string Fingerprint;
  std::string Nickname;
  std::string Role;               // optional: empty or "member"
  std::string IdentityPublicKey;  // optional, unpadded URL-safe base64
  std::string DevicePublicKey;    // optional, unpadded URL-safe base64
};

// The signed body of an invite. Keys and the key seed are held as the base64 texts they travel
// as, since the signature covers those texts; members marked optional are left out of the JSON
// when empty, zero or false.
struct InvitePayload {
  int64_t Version = 0;
  std::string Kind;
  std::string DisplayName;
  std::string Description;  // optional
  int64_t Age = 0;          // optional
  std::string IdentityPublicKey;
  std::string DeviceID;
  std::string DeviceLabel;
  std::string DevicePublicKey;
  std::string ChannelID;                            // optional
  std::string ChannelName;                          // optional
  std::string ChannelPassword;                      // optional
  bool ChannelProtected = false;                    // optional
  std::string ChannelKeyHint;                       // optional
  int64_t ChannelKeyVersion = 0;                    // optional
  int64_t ChannelMemberVersion = 0;                 // optional
  std::string ChannelMemberHash;                    // optional
  std::string ChannelSharedKey;                     // optional
  std::vector<ChannelInviteMember> ChannelMembers;  // optional
  std::string ChannelRecipientFingerprint;          // optional
  std::string ChannelTransitionKind;                // optional
  std::string ChannelTransitionFingerprint;         // optional
  int64_t ChannelTransitionKeyFromVersion = 0;      // optional
  int64_t ChannelTransitionMemberFromVersion = 0;   // optional
  std::string MailboxDelegateFingerprint;           // optional
  std::string MailboxAuthorizationID;               // optional
  std::string MailboxServiceOfferID;                // optional
  std::string MailboxLeaseID;                       // optional
  std::vector<std::string> BootstrapPeers;          // optional
  int64_t IssuedAtUnix = 0;
  int64_t ExpiresAtUnix = 0;              // optional; 0 never expires
  std::vector<std::string> Capabilities;  // optional
};

// A payload with the issuer's Ed25519 signature (unpadded URL-safe base64) over the payload's
// compact JSON.
struct SignedInvite {
  InvitePayload Payload;
  std::string Signature;
};

nlohmann::ordered_json ToJSON(const ChannelInviteMember& m);
Result<void> FromJSON(const nlohmann::ordered_json& j, ChannelInviteMember& m);
nlohmann::ordered_json ToJSON(const InvitePayload& p);
Result<void> FromJSON(const nlohmann::ordered_json& j, InvitePayload& p);
nlohmann::ordered_json ToJSON(const SignedInvite& s);
Result<void> FromJSON(const nlohmann::ordered_json& j, SignedInvite& s);

}  // namespace norvex::protocol
