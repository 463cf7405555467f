#pragma once

// Channels: creating, joining and leaving channels, their rosters and keys, history and sends,
// the refresh reports, and the per-member delivery rows with the user's actions on those in the
// mailbox fallback. The channel service owns the rules and passes its results and errors
// through; this module adds the local identity, the configuration and the order of the steps.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/channels/channel.h"
#include "norvex/channels/exchange/delivery.h"
#include "norvex/channels/exchange/refresh_dispatch.h"
#include "norvex/channels/members.h"
#include "norvex/channels/refresh_status.h"
#include "norvex/contacts/contact.h"
#include "norvex/invites/invites.h"
#include "norvex/messages/messages.h"

namespace norvex::app {

// A channel with its messages in time order, notes and user messages together.
using ChannelMessages = std::pair<channels::Channel, std::vector<channels::Message>>;
// A channel with its members: the owner first, then by nickname and fingerprint.
using ChannelMembers = std::pair<channels::Channel, std::vector<channels::Member>>;
// A channel with some of its delivery rows.
using ChannelDeliveries = std::pair<channels::Channel, std::vector<exchange::Delivery>>;
// A changed channel with the refresh invites sent for the change.
using ChannelRefreshSent = std::pair<channels::Channel, std::vector<exchange::RefreshDispatch>>;
// A stored message of the local user and its channel.
using SentChannelMessage = std::pair<channels::Message, channels::Channel>;

// An accepted channel invite: the outcome ("accepted", "updated", "rejoined", "current",
// "removed"), the channel as it stands afterwards and the invite that was applied.
struct ChannelInviteAccepted {
  std::string Action{};
  channels::Channel Channel{};
  invites::Verified Verified{};
};

// A member invite sent as a direct message: the stored message, the invite and the member as
// the contact the message was sealed to; with channels.auto_refresh_dm, also the refresh
// invites that went to the members behind the roster the invite names.
struct ChannelInviteSent {
  messages::StoredMessage Message{};
  invites::Bundle Bundle{};
  contacts::Contact Contact{};
  std::vector<exchange::RefreshDispatch> Refreshed{};
};

// One pending channel that AcceptPendingChannelRefreshes tried: the generations it waited for,
// and either what the applied invite did or the failure.
struct RefreshApply {
  std::string ChannelID{};
  std::string ChannelName{};
  int64_t PendingKeyVersion = 0;
  Time PendingKeyAt{};
  int64_t PendingMemberVersion = 0;
  Time PendingMemberAt{};
  int64_t KeyVersion = 0;
  int64_t MemberVersion = 0;
  std::string Action{};
  // "explicit_current" when the acceptance acknowledged itself to the owner, else empty.
  std::string Acknowledgement{};
  std::string AcknowledgementKind{};
  std::string InviteShortCode{};
  std::string InviterLabel{};
  std::string TransitionKind{};
  std::string TransitionFingerprint{};
  int64_t TransitionKeyFromVersion = 0;
  int64_t TransitionMemberFromVersion = 0;
  std::string Error{};

  bool operator==(const RefreshApply&) const = default;
};

// Threads: safe from any thread. A channel reference is its id or its name.
class Channels {
 public:
  virtual ~Channels() = default;

  // Oldest first, then by name.
  virtual Result<std::vector<channels::Channel>> ListChannels(const Context& ctx) const = 0;
  // By id or name.
  virtual Result<ChannelMessages> History(const Context& ctx, std::string_view channelID) const = 0;

  virtual Result<channels::Channel> CreateChannel(const Context& ctx, std::string_view name,
                                                  std::string_view password) = 0;
  virtual Result<channels::Channel> JoinChannel(const Context& ctx, std::string_view name,
                                                std::string_view password) = 0;
  virtual Result<channels::Channel> PartChannel(const Context& ctx, std::string_view ref) = 0;
  // Adds a contact of the book (an exact fingerprint); "unknown contact %s" otherwise.
  virtual Result<channels::Channel> AddChannelMember(const Context& ctx, std::string_view ref,
                                                     std::string_view fingerprint) = 0;
  // Removes the member and rotates the channel key.
  virtual Result<channels::Channel> RemoveChannelMember(const Context& ctx, std::string_view ref,
                                                        std::string_view fingerprint) = 0;
  virtual Result<channels::Channel> RekeyChannel(const Context& ctx, std::string_view ref) = 0;
  // The change only once its refresh invites could be made (owner, valid transition, the
  // password of a protected channel), then the invites to the remaining members. A failed
  // dispatch leaves the change made; the owner can send the refresh again.
  virtual Result<ChannelRefreshSent> RemoveChannelMemberAndSendRefresh(
      const Context& ctx, std::string_view ref, std::string_view fingerprint,
      std::string_view password) = 0;
  virtual Result<ChannelRefreshSent> RekeyChannelAndSendRefresh(const Context& ctx,
                                                                std::string_view ref,
                                                                std::string_view password) = 0;
  // Fails, changing nothing, unless this profile could make the channel's refresh invites now.
  virtual Result<channels::Channel> preflightChannelRefreshInvite(const Context& ctx,
                                                                  std::string_view ref,
                                                                  std::string_view password) = 0;
  virtual Result<ChannelMembers> ListChannelMembers(const Context& ctx,
                                                    std::string_view ref) const = 0;
  virtual Result<ChannelMessages> ChannelHistory(const Context& ctx,
                                                 std::string_view ref) const = 0;
  // Returns once the message and its delivery rows are stored; the copies go out afterwards
  // (a failure there is logged and left to the retry job and the mailbox fallback). Without
  // connectivity the message is stored only, with no rows.
  virtual Result<SentChannelMessage> SendChannelMessage(const Context& ctx, std::string_view ref,
                                                        std::string_view body) = 0;
  virtual Result<channels::RefreshStatusReport> ChannelRefreshStatusReport(
      const Context& ctx, std::string_view ref) const = 0;
  // The most urgent first.
  virtual Result<std::vector<channels::RefreshStatusReport>> ListChannelRefreshStatusReports(
      const Context& ctx) const = 0;
  // Names at most five urgent channels.
  virtual Result<channels::RefreshOverviewReport> ChannelRefreshOverviewReport(
      const Context& ctx) const = 0;
  // Not yet delivered, oldest first; a limit below 1 means 32.
  virtual Result<ChannelDeliveries> ChannelDeliveryQueue(const Context& ctx, std::string_view ref,
                                                         int limit) const = 0;
  // Every row, newest first; a limit below 1 means 32.
  virtual Result<ChannelDeliveries> ChannelDeliveryHistory(const Context& ctx, std::string_view ref,
                                                           int limit) const = 0;
  // The user's actions on a row in the mailbox fallback, by its id or a unique prefix of it;
  // each returns the row as it stands afterwards. A reference that matches nothing fails with
  // exchange::ErrDeliveryNotFound itself.
  virtual Result<exchange::Delivery> RetryChannelMailbox(const Context& ctx,
                                                         std::string_view ref) = 0;
  virtual Result<exchange::Delivery> DiscardChannelMailbox(const Context& ctx,
                                                           std::string_view ref) = 0;
  virtual Result<exchange::Delivery> PurgeChannelMailbox(const Context& ctx,
                                                         std::string_view ref) = 0;
  virtual Result<exchange::Delivery> PruneChannelMailbox(const Context& ctx,
                                                         std::string_view ref) = 0;

  // Invites of a channel the local user owns (a protected one needs its password), valid for
  // 24 hours. The open invite is the one the user shows, with its QR image in the data
  // directory; a member invite names its recipient, counts as that member's issued refresh, and
  // is made as text only.
  virtual Result<invites::Bundle> CreateChannelInvite(const Context& ctx, std::string_view ref,
                                                      std::string_view password) = 0;
  virtual Result<invites::Bundle> CreateChannelMemberInvite(const Context& ctx,
                                                            std::string_view ref,
                                                            std::string_view recipient,
                                                            std::string_view password) = 0;
  // The member invite, stored and queued as a direct message to the member; a failed delivery
  // is left to the message's retries. With channels.auto_refresh_dm on, an invite to a member
  // never seen in the channel (the one that follows an add) is followed by refresh invites to
  // the members seen before who are behind, as after a removal; a refresh that cannot be made
  // is logged and leaves the invite sent.
  virtual Result<ChannelInviteSent> SendChannelInviteDirect(const Context& ctx,
                                                            std::string_view ref,
                                                            std::string_view recipient,
                                                            std::string_view password) = 0;
  // Applies a channel invite text and stores its signer as a contact, its trust mark untouched.
  // An invite of the owner that moved the channel forward is acknowledged to the owner with a
  // delivery receipt, directly or through the receipt queue; its failure only is logged.
  virtual Result<ChannelInviteAccepted> AcceptChannelInvite(const Context& ctx,
                                                            std::string_view inviteText) = 0;
  // The best refresh invite among the direct messages of the channel's owner, applied.
  virtual Result<ChannelInviteAccepted> AcceptLatestChannelRefresh(const Context& ctx,
                                                                   std::string_view ref) = 0;
  // Every channel that waits for newer generations, the longest waiting first; a channel that
  // fails is a record with its error.
  virtual Result<std::vector<RefreshApply>> AcceptPendingChannelRefreshes(const Context& ctx) = 0;
  // Fresh refresh invites to the members as direct messages, one record per message sorted by
  // label then fingerprint. Stale ones go only to members that are not current; generic ones
  // give everyone the one invite without recipient, otherwise the mode is chosen per member.
  virtual Result<std::vector<exchange::RefreshDispatch>> SendChannelRefreshInvites(
      const Context& ctx, std::string_view ref, std::string_view password) = 0;
  virtual Result<std::vector<exchange::RefreshDispatch>> SendStaleChannelRefreshInvites(
      const Context& ctx, std::string_view ref, std::string_view password) = 0;
  virtual Result<std::vector<exchange::RefreshDispatch>> SendChannelGenericRefreshInvites(
      const Context& ctx, std::string_view ref, std::string_view password) = 0;
  virtual Result<std::vector<exchange::RefreshDispatch>> SendStaleChannelGenericRefreshInvites(
      const Context& ctx, std::string_view ref, std::string_view password) = 0;
};

}  // namespace norvex::app
