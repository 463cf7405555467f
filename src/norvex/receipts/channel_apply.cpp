/*
 * Decides whether a member's channel acknowledgement fits the local channel, and has it recorded
 * if it does. Both methods find the channel over the caller's connection, compare the receipt's
 * generations, member hash and transition with it, and match the sender's keys against the roster.
 * Only then do they call channels_, which checks the proof and writes the record, after which the
 * channel is read again into the result. A refresh receipt also needs a matching issued invite in
 * the member's row, and a transition receipt is accepted only on the owner's profile.
 */
#include <string>
#include <utility>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/channels/members.h"
#include "norvex/channels/service.h"
#include "norvex/channels/transition.h"
#include "norvex/identity/identity.h"
#include "norvex/receipts/service.h"

namespace norvex::receipts {
namespace {

// Prefers the channel id and takes the target id when the former is blank, so a receipt that names
// its channel in just one of the fields still resolves.
std::string channelRef(const DeliveryReceiptMessage& m) {
  const std::string_view id = TrimSpace(m.ChannelID);
  return std::string(id.empty() ? TrimSpace(m.TargetMessageID) : id);
}

// Lookup tells a failure (outer result) from a miss (empty inner value). Both become errors here,
// so callers can use the channel without a second test.
Result<channels::Channel> lookupChannel(const Context& ctx, const channels::Service& s,
                                        std::string_view ref) {
  auto c = s.Lookup(ctx, ref);
  if (!c) return Fail(c.error());
  if (!*c) return Fail(Errorf("channel %s not found", ref));
  return std::move(**c);
}

// The sender's roster row, whose keys must be the contact's.
Result<channels::Member> checkRoster(const Context& ctx, const channels::Service& s,
                                     std::string_view channelID, const contacts::Contact& sender,
                                     std::string_view what) {
  // The row is found by fingerprint, but that alone is not enough: the two keys below must match
  // as well.
  auto member = channels::lookupMember(s, ctx, channelID, sender.Fingerprint);
  if (!member) return Fail(member.error());
  if (!*member) return Fail(Errorf("channel %s has no member %s", channelID, sender.Fingerprint));
  const channels::Member& row = **member;
  // The empty test matters when both sides lack a key: two empty strings would compare equal and
  // let the sender through.
  if (row.IdentityPublicKey.empty() || row.IdentityPublicKey != sender.IdentityPublicKey) {
    return Fail(
        Errorf("channel %s receipt sender identity key does not match current roster for %s", what,
               sender.Fingerprint));
  }
  // A sender whose contact record has a newer device key than the roster is refused as long as the
  // roster keeps the old one.
  if (row.DevicePublicKey.empty() || row.DevicePublicKey != sender.DevicePublicKey) {
    return Fail(Errorf("channel %s receipt sender device key does not match current roster for %s",
                       what, sender.Fingerprint));
  }
  return row;
}

}  // namespace

// Applies a refresh acknowledgement. A return before the last assignment leaves out as it was, and
// nothing is written until the checks here have passed and RecordRefreshApplied is called.
Result<void> Service::applyRefreshApplied(const Context& ctx, sqlite::Conn db,
                                          const identity::LocalIdentity& local,
                                          const contacts::Contact& sender,
                                          const DeliveryReceiptMessage& m, Applied& out) const {
  // Built over the caller's connection, so these reads and the later record belong to the same
  // transaction.
  const channels::Service chans(db, *storageKey_, clock_);
  auto channel = lookupChannel(ctx, chans, channelRef(m));
  if (!channel) return Fail(channel.error());
  const channels::Channel& c = *channel;
  // With local key version 3, a receipt for 2 stops here. A local version below 1 skips the
  // comparison.
  if (c.KeyVersion >= 1 && c.KeyVersion != m.ChannelKeyVersion) {
    return Fail(Errorf("channel refresh receipt key version %d does not match local %d",
                       m.ChannelKeyVersion, c.KeyVersion));
  }
  if (c.MemberVersion > 0) {
    // Zero gets its own message: at local member version 4, a receipt with 0 is told that a
    // version is required, and one with 3 that it does not match. At local version 0 neither test
    // runs.
    if (m.ChannelMemberVersion == 0) {
      return Fail(
          Errorf("channel refresh receipt member version is required for versioned channel"));
    }
    if (m.ChannelMemberVersion != c.MemberVersion) {
      return Fail(Errorf("channel refresh receipt member version %d does not match local %d",
                         m.ChannelMemberVersion, c.MemberVersion));
    }
  }
  const std::string_view memberHash = TrimSpace(m.ChannelMemberHash);
  // A channel without a stored member hash has nothing to compare, so the receipt's hash is let
  // through at this point.
  if (!c.MemberHash.empty() && c.MemberHash != memberHash) {
    return Fail(
        Errorf("channel refresh receipt member hash conflicts with local member generation %d",
               c.MemberVersion));
  }
  const std::string_view kind = TrimSpace(m.ChannelTransitionKind);
  const std::string fingerprint = identity::NormalizeFingerprint(m.ChannelTransitionFingerprint);
  // The four fields must agree together. A receipt for an earlier transition is refused even if it
  // differs just in the version the transition started from. The trimmed kind and normalised
  // fingerprint are used again for the issued invite below.
  if (kind != TrimSpace(c.LastTransitionKind) ||
      fingerprint != ToLower(c.LastTransitionFingerprint) ||
      m.ChannelTransitionKeyFromVersion != c.LastTransitionKeyFromVersion ||
      m.ChannelTransitionMemberFromVersion != c.LastTransitionMemberFromVersion) {
    return Fail(Errorf(
        "channel refresh receipt transition metadata conflicts with current channel transition"));
  }
  auto member = checkRoster(ctx, chans, c.ID, sender, "refresh");
  if (!member) return Fail(member.error());
  const channels::Member& row = *member;
  // The receipt must answer a refresh invite issued to this member at the channel's current
  // generations and transition. It usually names the very invite the row holds; when the owner
  // has issued the member another one of the same generations since (a resend while the receipt
  // was on its way), it names the earlier one. Its proof, checked under the current key when it
  // is recorded, shows the member holds that key all the same, and a member already at these
  // generations never applies the newer invite nor answers it: refusing the receipt would leave
  // the member stale and resent to for good.
  const std::string_view issuedCode = TrimSpace(row.RefreshIssuedShortCode);
  const std::string_view issuedHash = TrimSpace(row.RefreshIssuedInviteHash);
  // The issued state is compared with the channel, and its transition with the receipt's. If the
  // invite was issued at key 3 and members 5 and the channel has since moved to members 6, a
  // receipt for 3 and 6 is still not backed. The issued code and hash need only be present; they
  // are not compared with the receipt's, which may name an earlier invite.
  const bool backed =
      !row.RefreshInviteIssuedAt.IsZero() && row.RefreshIssuedKeyVersion == c.KeyVersion &&
      row.RefreshIssuedMemberVersion == c.MemberVersion &&
      (c.MemberHash.empty() || row.RefreshIssuedMemberHash == c.MemberHash) &&
      !issuedCode.empty() && !issuedHash.empty() &&
      TrimSpace(row.RefreshIssuedTransitionKind) == kind &&
      ToLower(row.RefreshIssuedTransitionFingerprint) == fingerprint &&
      row.RefreshIssuedTransitionKeyFromVersion == m.ChannelTransitionKeyFromVersion &&
      row.RefreshIssuedTransitionMemberFromVersion == m.ChannelTransitionMemberFromVersion;
  if (!backed) {
    return Fail(
        Errorf("channel refresh receipt is not backed by current issued refresh state for %s",
               sender.Fingerprint));
  }
  // Tested after the checks above, so a Service without a channel side still gives a mismatched
  // receipt its specific refusal.
  if (channels_ == nullptr) return Fail(unsupported(m, sender));
  if (auto r = channels_->RecordRefreshApplied(ctx, db, local, c.ID, sender, m); !r) return r;
  // c was read before the record was written, so the channel is read again, now by its own id, for
  // the result to show the state afterwards.
  auto reloaded = lookupChannel(ctx, chans, c.ID);
  if (!reloaded) return Fail(reloaded.error());
  out.Channel = std::move(*reloaded);
  return {};
}

// Applies a transition acknowledgement. It compares more strictly than the refresh path, with no
// exceptions for unset local values, and needs no issued invite.
Result<void> Service::applyTransitionCurrent(const Context& ctx, sqlite::Conn db,
                                             const identity::LocalIdentity& local,
                                             const contacts::Contact& sender,
                                             const DeliveryReceiptMessage& m, Applied& out) const {
  const channels::Service chans(db, *storageKey_, clock_);
  auto channel = lookupChannel(ctx, chans, channelRef(m));
  if (!channel) return Fail(channel.error());
  const channels::Channel& c = *channel;
  // Both conditions are needed: the local role must be owner, and this identity must have created
  // the channel.
  if (c.Role != "owner" || c.CreatedBy != local.Fingerprint) {
    return Fail(
        Errorf("channel %s only accepts transition-current receipts on the owner profile", c.ID));
  }
  // The comparison has no lower bound: with local version 0, a receipt for 2 fails here, whereas
  // the refresh path would skip this test.
  if (m.ChannelKeyVersion != c.KeyVersion) {
    return Fail(Errorf("channel transition receipt key version %d does not match local %d",
                       m.ChannelKeyVersion, c.KeyVersion));
  }
  if (m.ChannelMemberVersion != c.MemberVersion) {
    return Fail(Errorf("channel transition receipt member version %d does not match local %d",
                       m.ChannelMemberVersion, c.MemberVersion));
  }
  // An empty local hash matches only an empty one in the receipt.
  if (TrimSpace(m.ChannelMemberHash) != c.MemberHash) {
    return Fail(
        Errorf("channel transition receipt member hash conflicts with local member generation %d",
               c.MemberVersion));
  }
  if (!channels::TransitionMatchesChannel(
          TrimSpace(m.ChannelTransitionKind),
          identity::NormalizeFingerprint(m.ChannelTransitionFingerprint),
          m.ChannelTransitionKeyFromVersion, m.ChannelTransitionMemberFromVersion, c)) {
    return Fail(
        Errorf("channel transition receipt transition metadata conflicts with current channel "
               "transition"));
  }
  // The returned row is not needed; the call is made for its membership and key checks.
  if (auto r = checkRoster(ctx, chans, c.ID, sender, "transition"); !r) return Fail(r.error());
  if (channels_ == nullptr) return Fail(unsupported(m, sender));
  if (auto r = channels_->RecordTransitionCurrent(ctx, db, local, c.ID, sender, m); !r) return r;
  auto reloaded = lookupChannel(ctx, chans, c.ID);
  if (!reloaded) return Fail(reloaded.error());
  out.Channel = std::move(*reloaded);
  return {};
}

}  // namespace norvex::receipts
