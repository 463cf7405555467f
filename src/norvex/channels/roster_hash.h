#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/channels/service.h"
#include "norvex/invites/invites.h"

namespace norvex::channels {

// What a refresh-applied proof signs: the channel's generations and roster after applying the
// refresh invite of the given hash. Every key is written, empty or not.
struct refreshAppliedProof {
  std::string ChannelID;
  int64_t ChannelKeyVersion = 0;
  int64_t ChannelMemberVersion = 0;
  std::string ChannelMemberHash;
  std::string ChannelRefreshHash;
};

// What a transition-current proof signs: the channel's generations, roster and current
// transition (empty and 0 when it has none). Every key is written, empty or not.
struct transitionCurrentProof {
  std::string ChannelID;
  int64_t ChannelKeyVersion = 0;
  int64_t ChannelMemberVersion = 0;
  std::string ChannelMemberHash;
  std::string ChannelTransitionKind;
  std::string ChannelTransitionFingerprint;
  int64_t ChannelTransitionKeyFromVersion = 0;
  int64_t ChannelTransitionMemberFromVersion = 0;
};

nlohmann::ordered_json ToJSON(const refreshAppliedProof& p);
nlohmann::ordered_json ToJSON(const transitionCurrentProof& p);

// The roster hash of the stored roster: SHA-256 in lower-case hex over one line
// "fingerprint|role|identity key|device key\n" per member row in stored-fingerprint order.
Result<std::string> computeMemberHash(const Service& s, const Context& ctx,
                                      std::string_view channelID);
// The roster hash of the roster a verified channel invite describes: its signer as "owner" and
// every listed member, ordered by lower-cased fingerprint.
std::string inviteMemberHash(const invites::Verified& invite);

// 64 lower-case hex digits.
bool isCanonicalReceiptHash(std::string_view text);
// Unpadded base64url of exactly 32 bytes, in its one canonical spelling.
bool isCanonicalRefreshInviteHash(std::string_view text);
bool isCanonicalRefreshProof(std::string_view text);
// "nor-" and four groups of four characters of a-z and 2-7, joined by "-".
bool isCanonicalRefreshShortCode(std::string_view text);

// The short code of a refresh invite from its invite hash, as invites name themselves; empty
// when the hash is not unpadded base64url of at least 10 bytes.
std::string deriveRefreshShortCode(std::string_view inviteHash);

// HMAC-SHA256 under the channel key seed over the proof record, as unpadded base64url.
Result<std::string> buildRefreshAppliedProof(std::string_view keySeed, std::string_view channelID,
                                             int64_t keyVersion, int64_t memberVersion,
                                             std::string_view memberHash,
                                             std::string_view refreshInviteHash);
Result<std::string> buildTransitionCurrentProof(std::string_view keySeed,
                                                std::string_view channelID, int64_t keyVersion,
                                                int64_t memberVersion, std::string_view memberHash,
                                                std::string_view transitionKind,
                                                std::string_view transitionFingerprint,
                                                int64_t transitionKeyFromVersion,
                                                int64_t transitionMemberFromVersion);

}  // namespace norvex::channels
