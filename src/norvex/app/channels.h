#pragma once

// Channels: creating, joining and leaving channels, their rosters and keys, history and sends,
// the refresh reports, and the per-member delivery rows with the user's actions on those in the
// mailbox fallback. The channel service owns the rules and passes its results and errors
// through; this module adds the local identity, the configuration and the order of the steps.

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
};

}  // namespace norvex::app
