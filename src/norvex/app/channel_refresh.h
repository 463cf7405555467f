#pragma once

// The owner's refresh plans and the rules both ends of a refresh share: who gets an invite of
// its own, which acknowledgement a member owes the owner, and the orders the reports keep.
// Pure functions over the values passed in; the operations that use them are on ChannelsImpl.

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/app/channels.h"
#include "norvex/base/time.h"
#include "norvex/channels/channel.h"
#include "norvex/channels/exchange/refresh_dispatch.h"
#include "norvex/channels/exchange/refresh_records.h"
#include "norvex/channels/members.h"
#include "norvex/invites/invites.h"

namespace norvex::app {

inline constexpr std::string_view kRefreshModeMixed = "mixed";
// The configuration key of the stale-refresh age, named by the texts that refuse its value.
inline constexpr std::string_view kResendAfterKey = "channels.auto_resend_refresh_after";
inline constexpr std::string_view kAcknowledgementExplicitCurrent = "explicit_current";

// What a caller asks of a plan: an empty mode lets each member's state choose; an empty list of
// recipients means every member.
struct channelRefreshPlanOptions {
  std::string Mode{};
  std::vector<std::string> Recipients{};
};

struct RefreshInviteRecipientBundle {
  exchange::RefreshInviteRecipient Recipient{};
  invites::Bundle Bundle{};
};

// A planned refresh with its invites made and their issue recorded; the dispatch sends them.
struct channelRefreshPlan {
  std::string ChannelID{};
  std::string ChannelName{};
  int64_t KeyVersion = 0;
  int64_t MemberVersion = 0;
  // "recipient_bound", "generic" or "mixed".
  std::string Mode{};
  bool Stale = false;
  // The one generic invite; empty for a recipient-bound plan.
  invites::Bundle Bundle{};
  // Every member chosen, in roster order.
  std::vector<exchange::RefreshInviteRecipient> Recipients{};
  std::vector<exchange::RefreshInviteRecipient> Generic{};
  std::vector<RefreshInviteRecipientBundle> RecipientBound{};
};

// Trimmed, lower-cased, blanks dropped; none when nothing is left.
std::optional<std::set<std::string, std::less<>>> normalizeRecipientFilter(
    std::span<const std::string> recipients);

// "recipient_bound" or "generic": the kind of refresh invite the member gets in a plan without
// a requested mode.
std::string preferredRefreshPlanDispatchMode(bool stale, const channels::Channel& channel,
                                             const channels::Member& member);

// The acknowledgement an acceptance owes the channel's owner, empty for none.
std::string acceptedChannelAcknowledgementKind(std::string_view action,
                                               std::string_view localFingerprint,
                                               const channels::Channel& channel,
                                               const invites::Verified& invite);

// The earlier of the two detection times, a zero time counting as absent; the member time when
// they are equal.
Time earliestPendingDetectedAt(const channels::Channel& channel);
Time earliestRefreshApplyPendingAt(const RefreshApply& apply);

// Pending since a time before never, earlier times first, then by name; stable.
void sortPendingChannels(std::vector<channels::Channel>& channels);
void sortRefreshApplies(std::vector<RefreshApply>& applies);
// By label, then by fingerprint, byte order; stable.
void sortRefreshDispatches(std::vector<exchange::RefreshDispatch>& dispatches);

}  // namespace norvex::app
