#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "norvex/base/secret.h"
#include "norvex/base/time.h"

namespace norvex::channels {

inline constexpr std::string_view kRoleOwner = "owner";
inline constexpr std::string_view kRoleMember = "member";

inline constexpr std::string_view kMessageKindMessage = "message";
inline constexpr std::string_view kMessageKindSystem = "system";
inline constexpr std::string_view kSystemSenderLabel = "system";

// Text that wipes its buffer when freed, for key seeds held as their base64url text.
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// A channel as callers see it. Everything but ID, Name, PasswordHint and CreatedAt mirrors the
// stored channelMetadata, which is the truth: a caller that changes a mirrored field changes it
// in both before saving.
struct Channel {
  std::string ID;
  std::string Name;  // lower case, no leading "#"
  std::string PasswordHint;
  bool PasswordProtected = false;
  std::string Topic;
  std::string CreatedBy;  // owner fingerprint
  std::string Role;       // the local user's role: "owner" or "member"
  bool Joined = false;
  Time CreatedAt;
  Time JoinedAt;  // zero when not joined
  std::string KeyFingerprint;
  int64_t KeyVersion = 0;
  int64_t MemberVersion = 0;
  std::string MemberHash;
  // Newer generations that a channel message announced and that are not applied yet.
  std::string PendingKeyHint;
  int64_t PendingKeyVersion = 0;
  int64_t PendingMemberVersion = 0;
  std::string PendingMemberHash;
  Time PendingKeyAt;
  Time PendingMemberAt;
  // The last accepted signed transition.
  std::string LastTransitionKind;
  std::string LastTransitionFingerprint;
  int64_t LastTransitionKeyFromVersion = 0;
  int64_t LastTransitionMemberFromVersion = 0;
};

// The JSON kept in channel_state.metadata_json. Times are RFC 3339 text, empty when unset.
// KeySeed is the plain seed (32 bytes as unpadded base64url); only the stored JSON holds it
// sealed.
struct channelMetadata {
  int64_t Version = 0;
  std::string Topic;
  std::string CreatedBy;
  std::string Role;
  bool Joined = false;
  std::string JoinedAt;
  bool PasswordProtected = false;
  std::string PasswordSalt;
  std::string PasswordVerifier;
  SecretString KeySeed;
  std::string KeyFingerprint;
  int64_t KeyVersion = 0;
  int64_t MemberVersion = 0;
  std::string MemberHash;
  std::string PendingKeyHint;
  int64_t PendingKeyVersion = 0;
  int64_t PendingMemberVersion = 0;
  std::string PendingMemberHash;
  std::string PendingKeyDetectedAt;
  std::string PendingMemberDetectedAt;
  std::string LastTransitionKind;
  std::string LastTransitionFingerprint;
  int64_t LastTransitionKeyFromVersion = 0;
  int64_t LastTransitionMemberFromVersion = 0;
};

// One row of a channel's history: a user's message or a note an operation wrote.
struct Message {
  int64_t ID = 0;         // row id, increasing
  std::string MessageID;  // empty for notes
  std::string ChannelID;
  std::string Kind;  // "message" or "system"
  std::string SenderFingerprint;
  std::string SenderLabel;
  std::string BodyPlaintext;
  Time CreatedAt;
};

}  // namespace norvex::channels
