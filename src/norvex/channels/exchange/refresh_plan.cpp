/*
 * Picks out of a member's stored direct messages the invites that can bring its channel up to
 * date. The channel's held and pending generations give a requirement; each message then passes
 * sender, parse, channel and recipient checks before it is held against that requirement. What
 * passes is sorted best first, and the rest is tallied by reason, which the error text later draws
 * on. Nothing is stored or changed outside the returned plan.
 */
#include "norvex/channels/exchange/refresh_plan.h"

#include <algorithm>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/channels/service.h"
#include "norvex/identity/identity.h"

namespace norvex::exchange {
namespace {

// Below the pending generation, or at it with a recorded announcement that the invite
// contradicts.
std::pair<bool, bool> meets(int64_t pending, std::string_view announced, int64_t offered,
                            std::string_view offeredText) {
  // Nothing is pending, so whatever is offered passes, even a generation of 0.
  if (pending <= 0) return {true, false};
  if (offered <= 0 || offered < pending) return {false, false};
  const std::string_view text = TrimSpace(offeredText);
  // With 5 pending, an offer of 5 with a different text is a conflict, while 6 passes unchecked
  // because the announced text belongs to 5. A text missing on either side contradicts nothing.
  // The announced text is compared as given, so it must already be trimmed.
  if (offered == pending && !announced.empty() && !text.empty() && text != announced) {
    return {false, true};
  }
  return {true, false};
}

}  // namespace

// The two generations are judged separately. Holding key 3 with 4 pending and member 7 with 7
// pending asks for key 4 and leaves the member part at 0, meaning not required.
PendingRefreshRequirement PendingRefreshRequirementForChannel(const channels::Channel& channel) {
  PendingRefreshRequirement r;
  if (channel.KeyVersion < channel.PendingKeyVersion) {
    r.KeyVersion = channel.PendingKeyVersion;
    r.KeyHint = std::string(TrimSpace(channel.PendingKeyHint));
  }
  if (channel.MemberVersion < channel.PendingMemberVersion) {
    r.MemberVersion = channel.PendingMemberVersion;
    r.MemberHash = std::string(TrimSpace(channel.PendingMemberHash));
  }
  return r;
}

std::string PendingRefreshRequirement::Describe() const {
  if (KeyVersion > 0 && MemberVersion > 0) {
    return Sprintf("need key>=%d and member>=%d", KeyVersion, MemberVersion);
  }
  if (KeyVersion > 0) return Sprintf("need key>=%d", KeyVersion);
  if (MemberVersion > 0) return Sprintf("need member>=%d", MemberVersion);
  return "no pending generations required";
}

std::pair<bool, bool> PendingRefreshRequirement::Accepts(const invites::Verified& invite) const {
  const invites::InvitePayload& p = invite.Signed.Payload;
  auto key = meets(KeyVersion, KeyHint, p.ChannelKeyVersion, p.ChannelKeyHint);
  // A key failure ends the check, so an invite with too old a key counts as unsatisfied even if
  // its roster hash would also conflict.
  if (!key.first) return key;
  return meets(MemberVersion, MemberHash, p.ChannelMemberVersion, p.ChannelMemberHash);
}

RefreshResolutionPlan BuildRefreshResolutionPlan(std::string_view localFingerprint,
                                                 std::span<const StoredRefreshInvite> stored,
                                                 const channels::Channel& channel, Clock& clock) {
  const std::string owner = identity::NormalizeFingerprint(channel.CreatedBy);
  const std::string local = identity::NormalizeFingerprint(localFingerprint);
  RefreshResolutionPlan plan;
  plan.Requirement = PendingRefreshRequirementForChannel(channel);
  plan.Candidates.reserve(stored.size());
  for (const StoredRefreshInvite& s : stored) {
    // Done before parsing, which spares the costlier step and keeps other people's messages out of
    // the invalid count.
    if (s.Direction != "inbound" || identity::NormalizeFingerprint(s.SenderFingerprint) != owner) {
      ++plan.SkippedCount;
      continue;
    }
    auto verified = invites::Parse(TrimSpace(s.Raw), clock);
    if (!verified) {
      ++plan.InvalidCount;
      continue;
    }
    const invites::InvitePayload& p = verified->Signed.Payload;
    const std::string recipient = identity::NormalizeFingerprint(p.ChannelRecipientFingerprint);
    // The invite itself must carry the owner's fingerprint, not just arrive from the owner. An
    // invite without a recipient suits any member; a named one must be the local profile.
    if (p.Kind != invites::kKindChannel ||
        identity::NormalizeFingerprint(verified->Fingerprint) != owner ||
        TrimSpace(p.ChannelID) != channel.ID || (!recipient.empty() && recipient != local)) {
      ++plan.SkippedCount;
      continue;
    }
    auto [accepted, conflict] = plan.Requirement.Accepts(*verified);
    if (accepted) {
      // Copied out before the move below, because p refers into the object being moved.
      const int64_t key = p.ChannelKeyVersion, member = p.ChannelMemberVersion;
      plan.Candidates.push_back({s.Raw, std::move(*verified), key, member, s.Order});
    } else if (conflict) {
      ++plan.ConflictCount;
    } else {
      ++plan.UnsatisfiedCount;
    }
  }
  // Key generation outweighs member generation: key 4 with member 1 comes before key 3 with member
  // 9. Order decides between equal generations, larger first.
  std::ranges::stable_sort(plan.Candidates,
                           [](const RefreshCandidate& a, const RefreshCandidate& b) {
                             if (a.KeyVersion != b.KeyVersion) return a.KeyVersion > b.KeyVersion;
                             if (a.MemberVersion != b.MemberVersion)
                               return a.MemberVersion > b.MemberVersion;
                             return a.Order > b.Order;
                           });
  return plan;
}

Error RefreshResolutionPlan::MissingCandidateError(std::string_view channelName,
                                                   const std::optional<Error>& lastError) const {
  // An error from an attempted candidate says more than the tallies, so it takes precedence.
  if (lastError) {
    return Errorf(
        "no valid stored inbound refresh invite found for channel #%s: last candidate error: %w",
        channelName, *lastError);
  }
  if (Requirement.KeyVersion > 0 || Requirement.MemberVersion > 0) {
    // Blames the generations only if some invite was turned away for them. With nothing but
    // skipped or invalid messages, the plain not-found text below is used.
    if (UnsatisfiedCount > 0 || ConflictCount > 0) {
      return Errorf(
          "no stored inbound refresh invite satisfies pending generations for channel "
          "#%s: %s",
          channelName, Requirement.Describe());
    }
  }
  return Errorf("no stored inbound refresh invite found for channel #%s", channelName);
}

}  // namespace norvex::exchange
