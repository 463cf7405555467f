#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/channels/channel.h"
#include "norvex/channels/service.h"
#include "norvex/invites/invites.h"

// Channel invites at both ends: on the owner, what an invite of a stored channel carries; on a
// member, the checks of a verified invite against the local identity and the stored channel,
// and the writes that accept it.
namespace norvex::exchange {

// Everything a channel invite carries, copied field by field into invites::GenerateChannel's
// arguments. Password is empty for a channel without a password.
struct PreparedInvite {
  std::string ChannelID;
  std::string ChannelName;
  std::string Password;
  bool PasswordProtected = false;
  std::string KeyHint;
  int64_t KeyVersion = 0;
  int64_t MemberVersion = 0;
  std::string MemberHash;
  channels::SecretString SharedKey;
  std::vector<invites::ChannelInviteMember> Members;
  std::string TransitionKind;
  std::string TransitionFingerprint;
  int64_t TransitionKeyFromVersion = 0;
  int64_t TransitionMemberFromVersion = 0;
};

// The outcomes of an acceptance.
inline constexpr std::string_view kInviteAccepted = "accepted";
inline constexpr std::string_view kInviteCurrent = "current";
inline constexpr std::string_view kInviteUpdated = "updated";
inline constexpr std::string_view kInviteRejoined = "rejoined";
inline constexpr std::string_view kInviteRemoved = "removed";

// Only the owner of a channel prepares its invites; a protected channel needs its password.
Result<std::pair<PreparedInvite, channels::Channel>> PrepareInvite(const channels::Service& s,
                                                                   const Context& ctx,
                                                                   std::string_view ref,
                                                                   std::string_view password);

// Accepts a verified channel invite: the channel as written and the outcome. The whole
// acceptance runs in one transaction of the service, so a failure writes nothing and two
// acceptances for one channel run one after the other.
Result<std::pair<channels::Channel, std::string>> AcceptInviteDetailed(
    const channels::Service& s, const Context& ctx, const invites::Verified& invite);

// The roster an invite of the channel carries: every member row but the owner's.
Result<std::vector<invites::ChannelInviteMember>> inviteRosterSnapshot(const channels::Service& s,
                                                                       const Context& ctx,
                                                                       std::string_view channelID);
// Makes the stored roster equal to the invite's signed roster; the inviter's row is kept.
Result<void> syncInviteMemberRoster(const channels::Service& s, const Context& ctx,
                                    std::string_view channelID, const invites::Verified& invite);

// Refuses an invite that presents, for a fingerprint, a key other than one stored for it in any
// channel. Reads only.
Result<void> validateInvitePinnedMemberKeys(const channels::Service& s, const Context& ctx,
                                            const invites::Verified& invite);
// Checks the invite's signed transition against the stored channel. Reads only.
Result<void> validateInviteTransition(const channels::Service& s, const Context& ctx,
                                      const channels::Channel& channel,
                                      const invites::Verified& invite);
// The first roster row whose normalised fingerprint is the given one; a blank one finds nothing.
std::optional<invites::ChannelInviteMember> inviteMemberByFingerprint(
    std::string_view fingerprint, const invites::Verified& invite);

}  // namespace norvex::exchange
