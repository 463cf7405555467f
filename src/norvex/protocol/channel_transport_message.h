#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/error.h"

namespace norvex::protocol {

// The one version and kind of channel transport message written and accepted.
inline constexpr int kChannelTransportVersion = 1;
inline constexpr std::string_view kChannelTransportKind = "channel_message";

// The body's content key wrapped for one recipient device. Nonce and ciphertext are unpadded
// URL-safe base64, left out of the JSON when empty.
struct ChannelTransportKeyBox {
  std::string RecipientFingerprint;
  std::string Nonce;
  std::string Ciphertext;

  bool operator==(const ChannelTransportKeyBox&) const = default;
};

// One channel message as its sender signed it; the owner relays it unchanged, so every member
// checks the very record the sender wrote. Members marked optional are left out of the JSON when
// empty or zero. Byte strings are held as the unpadded URL-safe base64 text they travel as,
// because signature, proof and associated data are taken over those texts.
struct ChannelTransportMessage {
  int Version = 0;
  std::string Kind;
  std::string MessageID;
  std::string ChannelID;
  std::string ChannelName;
  std::string ChannelKeyHint;                      // optional
  int64_t ChannelKeyVersion = 0;                   // optional
  int64_t ChannelMemberVersion = 0;                // optional
  std::string ChannelMemberHash;                   // optional
  std::string ChannelTransitionKind;               // optional
  std::string ChannelTransitionFingerprint;        // optional
  int64_t ChannelTransitionKeyFromVersion = 0;     // optional
  int64_t ChannelTransitionMemberFromVersion = 0;  // optional
  std::string OwnerFingerprint;
  std::string SenderFingerprint;
  std::string SenderLabel;
  std::string ChannelMembershipProof;  // optional
  std::string SenderSignature;         // optional
  std::string BodyPlaintext;           // optional: only a blank body travels in the clear
  std::string BodyNonce;               // optional
  std::string BodyCiphertext;          // optional
  std::vector<ChannelTransportKeyBox> BodyKeyBoxes;  // optional
  int64_t CreatedAtUnix = 0;

  bool operator==(const ChannelTransportMessage&) const = default;
};

nlohmann::ordered_json ToJSON(const ChannelTransportKeyBox& b);
Result<void> FromJSON(const nlohmann::ordered_json& j, ChannelTransportKeyBox& b);

// withSignature false leaves sender_signature out: the record the sender signs.
nlohmann::ordered_json ToJSON(const ChannelTransportMessage& m, bool withSignature);
inline nlohmann::ordered_json ToJSON(const ChannelTransportMessage& m) { return ToJSON(m, true); }
Result<void> FromJSON(const nlohmann::ordered_json& j, ChannelTransportMessage& m);

}  // namespace norvex::protocol
