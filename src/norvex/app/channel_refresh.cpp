// The rules of a refresh that need nothing but their arguments.

#include "norvex/app/channel_refresh.h"

#include <algorithm>

#include "norvex/base/text.h"
#include "norvex/channels/exchange/invite.h"
#include "norvex/channels/presence_entry.h"
#include "norvex/channels/refresh_state.h"
#include "norvex/channels/transition.h"

namespace norvex::app {

// Duplicates differing only in case or outer spaces collapse: " AB ", "ab" and "" give the one
// entry "ab". A list of nothing but blanks returns the same none as an empty list, so a caller
// can't tell the two apart.
std::optional<std::set<std::string, std::less<>>> normalizeRecipientFilter(
    std::span<const std::string> recipients) {
  std::set<std::string, std::less<>> out;
  for (const std::string& r : recipients) {
    std::string fp = ToLower(TrimSpace(r));
    if (!fp.empty()) out.insert(std::move(fp));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string preferredRefreshPlanDispatchMode(bool stale, const channels::Channel& channel,
                                             const channels::Member& member) {
  if (!stale) return channels::PreferredDispatchMode(channel, member, false);
  // Stale from here on. With no transition recorded on the channel the answer is recipient-bound,
  // whatever the member's refresh state.
  if (!channels::HasChannelTransition(channel)) return std::string(channels::kModeRecipientBound);
  // Both must hold: an invite already issued, and issued as recipient-bound. A member in another
  // state, or issued under another mode, falls through to the generic invite.
  if (channels::MemberRefreshState(channel, member) == channels::kRefreshIssued &&
      channels::MemberRefreshAuthorityMode(channel, member) == channels::kModeRecipientBound) {
    return std::string(channels::kModeRecipientBound);
  }
  return std::string(channels::kModeGeneric);
}

std::string acceptedChannelAcknowledgementKind(std::string_view action,
                                               std::string_view localFingerprint,
                                               const channels::Channel& channel,
                                               const invites::Verified& invite) {
  // Other actions, a removal among them, owe the owner nothing; the empty string tells the caller
  // to send no receipt.
  if (action != exchange::kInviteAccepted && action != exchange::kInviteUpdated &&
      action != exchange::kInviteRejoined) {
    return "";
  }
  const std::string_view owner = TrimSpace(channel.CreatedBy);
  const std::string_view local = TrimSpace(localFingerprint);
  // An owner never acknowledges to itself.
  if (owner.empty() || owner == local) return "";
  // An invite signed by someone other than the channel's creator earns no acknowledgement, even if
  // it was accepted.
  if (TrimSpace(invite.Fingerprint) != owner) return "";
  // Case is ignored here, unlike in the owner checks above. An invite that names no recipient, or
  // another one, yields the transition kind below.
  if (ToLower(TrimSpace(invite.Signed.Payload.ChannelRecipientFingerprint)) == ToLower(local)) {
    return "channel_refresh_applied";
  }
  return "channel_transition_current";
}

namespace {

// The zero checks come before the comparison so that an unset time can't win as the earliest. Two
// unset times give zero.
Time earlierDetection(Time key, Time member) {
  if (key.IsZero()) return member;
  if (member.IsZero()) return key;
  return key < member ? key : member;
}

// A time before none; earlier times first; then by name.
bool lessPending(Time a, const std::string& aName, Time b, const std::string& bName) {
  // Exactly one time is unset here, and the set one goes first. Entries a (unset), b (5) and c (3)
  // sort as c, b, a.
  if (a.IsZero() != b.IsZero()) return !a.IsZero();
  // Equal times, and two unset ones, are decided by name.
  if (!a.IsZero() && a != b) return a < b;
  return aName < bName;
}

}  // namespace

Time earliestPendingDetectedAt(const channels::Channel& channel) {
  return earlierDetection(channel.PendingKeyAt, channel.PendingMemberAt);
}

Time earliestRefreshApplyPendingAt(const RefreshApply& apply) {
  return earlierDetection(apply.PendingKeyAt, apply.PendingMemberAt);
}

void sortPendingChannels(std::vector<channels::Channel>& channels) {
  std::ranges::stable_sort(channels, [](const channels::Channel& a, const channels::Channel& b) {
    return lessPending(earliestPendingDetectedAt(a), a.Name, earliestPendingDetectedAt(b), b.Name);
  });
}

void sortRefreshApplies(std::vector<RefreshApply>& applies) {
  // The pending times were copied before each apply, so a successful refresh keeps its place in
  // the order.
  std::ranges::stable_sort(applies, [](const RefreshApply& a, const RefreshApply& b) {
    return lessPending(earliestRefreshApplyPendingAt(a), a.ChannelName,
                       earliestRefreshApplyPendingAt(b), b.ChannelName);
  });
}

void sortRefreshDispatches(std::vector<exchange::RefreshDispatch>& dispatches) {
  std::ranges::stable_sort(
      dispatches, [](const exchange::RefreshDispatch& a, const exchange::RefreshDispatch& b) {
        // The fingerprint keeps the order fixed when two recipients share a label.
        if (a.RecipientLabel != b.RecipientLabel) return a.RecipientLabel < b.RecipientLabel;
        return a.RecipientFingerprint < b.RecipientFingerprint;
      });
}

}  // namespace norvex::app
