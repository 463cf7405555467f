// The owner's side of channel invites: the open invite the user shows, the member invite sent
// as a direct message, and the refresh plans with their dispatch. The channel service checks
// ownership, passwords and generations, and records every issue and every sent message; this
// file chooses who gets which invite and keeps the order of those records.

#include <chrono>

#include "norvex/app/app.h"
#include "norvex/app/channel_refresh.h"
#include "norvex/app/modules_internal.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/channels/exchange/invite.h"
#include "norvex/channels/exchange/refresh_records.h"
#include "norvex/channels/members.h"
#include "norvex/channels/refresh_state.h"
#include "norvex/channels/transition.h"

namespace norvex::app {

namespace {

// Applies to every invite generated here: the open one, those bound to a member and the shared one
// of a generic refresh.
constexpr auto kChannelInviteValidity = std::chrono::hours(24);

exchange::RefreshInviteRecipient recipientOf(const contacts::Contact& contact) {
  return {.Fingerprint = contact.Fingerprint, .Label = contact.Nickname};
}

// Both wordings mean that no recipient is left after filtering; stale only says whether members
// already current were filtered out too.
Error noRecipientsError(bool stale, std::string_view channelName) {
  if (stale) return Errorf("channel #%s has no stale members to refresh", channelName);
  return Errorf("channel #%s has no non-owner members to refresh", channelName);
}

// The key version and short code are read from the bundle, and the message ID and time from the
// stored message, so the record describes the invite actually queued even if the channel has moved
// on since it was prepared.
exchange::RefreshDispatch dispatchRecord(std::string_view channelID, std::string_view channelName,
                                         const contacts::Contact& contact,
                                         const invites::Bundle& bundle, std::string_view mode,
                                         const messages::StoredMessage& message) {
  return {.ChannelID = std::string(channelID),
          .ChannelName = std::string(channelName),
          .RecipientFingerprint = contact.Fingerprint,
          .RecipientLabel = contact.Nickname,
          .KeyVersion = bundle.Payload.Payload.ChannelKeyVersion,
          .Mode = std::string(mode),
          .InviteShortCode = bundle.ShortCode,
          .DirectMessageID = message.MessageID,
          .DirectMessageQueuedAt = message.CreatedAt};
}

}  // namespace

// Turns a prepared invite into a signed-off bundle with the settings shared by all callers. An
// empty recipient makes an invite that is bound to nobody; a fingerprint binds it to that member.
// It records nothing itself: callers that issue to a member write the issue record afterwards,
// from the short code and hash in the bundle.
Result<invites::Bundle> ChannelsImpl::generateChannelInvite(const exchange::PreparedInvite& p,
                                                            const identity::LocalIdentity& local,
                                                            std::string_view recipient,
                                                            bool qrImage) const {
  return invites::GenerateChannel(
      app_.Config()->DataDir, kChannelInviteValidity, local, p.ChannelID, p.ChannelName, p.Password,
      p.PasswordProtected, p.KeyHint, p.KeyVersion, p.MemberVersion, p.MemberHash,
      std::string_view(p.SharedKey), p.Members, recipient, p.TransitionKind,
      p.TransitionFingerprint, p.TransitionKeyFromVersion, p.TransitionMemberFromVersion,
      app_.NetworkModule().inviteBootstrapPeers(), {.Clock = app_.clock_, .QRImage = qrImage});
}

Result<invites::Bundle> ChannelsImpl::CreateChannelInvite(const Context& ctx, std::string_view ref,
                                                          std::string_view password) {
  auto prepared = exchange::PrepareInvite(channelStore(), ctx, ref, password);
  if (!prepared) return Fail(prepared.error());
  // The one invite the user shows, so the one with an image.
  return generateChannelInvite(prepared->first, app_.Identity(), "", true);
}

// Issues an invite bound to one member without sending it. The recipient must already be in the
// channel's roster with both public keys, since channelRefreshRecipient rejects anyone else, and
// this is checked before a bundle is generated.
Result<invites::Bundle> ChannelsImpl::CreateChannelMemberInvite(const Context& ctx,
                                                                std::string_view ref,
                                                                std::string_view recipient,
                                                                std::string_view password) {
  const channels::Service store = channelStore();
  auto prepared = exchange::PrepareInvite(store, ctx, ref, password);
  if (!prepared) return Fail(prepared.error());
  const exchange::PreparedInvite& p = prepared->first;
  const identity::LocalIdentity local = app_.Identity();
  // Fingerprints are compared in lower case without surrounding space, so " AB12 " and "ab12" name
  // the same member.
  const std::string fp = ToLower(TrimSpace(recipient));
  if (fp.empty()) return Fail(NewError("channel invite recipient fingerprint is required"));
  if (fp == local.Fingerprint) {
    return Fail(NewError("channel invite recipient cannot be the local fingerprint"));
  }
  auto contact = channelRefreshRecipient(ctx, ref, fp);
  if (!contact) return Fail(contact.error());
  // It goes out as a direct message: no image of the channel key is left behind.
  auto bundle = generateChannelInvite(p, local, fp, false);
  if (!bundle) return Fail(bundle.error());
  // The bundle is handed out only once its issue is recorded; if the record fails, the caller gets
  // the error and no invite to send.
  if (auto recorded = exchange::RecordRefreshInviteIssued(
          store, ctx, local, p.ChannelID, recipientOf(*contact), p.KeyVersion, p.MemberVersion,
          p.MemberHash, bundle->ShortCode, bundle->Hash);
      !recorded) {
    return Fail(recorded.error());
  }
  return bundle;
}

// Issues the member invite, sends it as a direct message and, when the configuration asks for it,
// refreshes the members left behind. A failure before or during the send fails the call, while a
// failed refresh of the others does not, since the invite is out by then.
Result<ChannelInviteSent> ChannelsImpl::SendChannelInviteDirect(const Context& ctx,
                                                                std::string_view ref,
                                                                std::string_view recipient,
                                                                std::string_view password) {
  // Normalised here as well because the same value is later compared with roster fingerprints in
  // refreshOthersAfterInvite.
  const std::string fp = ToLower(TrimSpace(recipient));
  auto bundle = CreateChannelMemberInvite(ctx, ref, fp, password);
  if (!bundle) return Fail(bundle.error());
  // CreateChannelMemberInvite returns only the bundle, so the contact to send to is looked up
  // again.
  auto contact = channelRefreshRecipient(ctx, ref, fp);
  if (!contact) return Fail(contact.error());
  auto sent =
      app_.MessagingModule().sendDirectMessageToContact(ctx, bundle->InviteString, *contact);
  if (!sent) return Fail(sent.error());
  // The sent message, bundle and contact are moved from here on; the code below must use out, or
  // the fp copy.
  ChannelInviteSent out{std::move(*sent), std::move(*bundle), std::move(*contact), {}};
  if (app_.Config()->Channels.AutoRefreshDm) {
    out.Refreshed = refreshOthersAfterInvite(ctx, ref, fp, password);
  }
  return out;
}

// Collects the members that have been seen but are behind and sends them a stale refresh. For
// example, with a new invitee, member A seen and behind, member B seen and current, and member C
// never seen, only A is refreshed. Errors are logged and not returned, so an empty result can mean
// either that nothing was needed or that the refresh failed.
std::vector<exchange::RefreshDispatch> ChannelsImpl::refreshOthersAfterInvite(
    const Context& ctx, std::string_view ref, std::string_view invitee, std::string_view password) {
  // The add that came before this invite moved the roster on: without their refresh the
  // members before it could read no post until the owner pressed Send Refresh. Only an invite
  // to a member never seen in the channel follows an add; one to a member seen before is her
  // own refresh alone. The invitee has her own invite; a member already current needs nothing,
  // and one never seen (added, her own invite not taken yet) is not to be invited by this one.
  const channels::Service store = channelStore();
  const identity::LocalIdentity local = app_.Identity();
  auto roster = channels::ListMembers(store, ctx, ref);
  // Either version above zero counts as seen; a member added but not yet heard from has both at
  // zero.
  const auto seen = [](const channels::Member& m) {
    return m.LastSeenKeyVersion > 0 || m.LastSeenMemberVersion > 0;
  };
  std::vector<std::string> behind;
  // A failed roster read is passed over here and picked up inside the lambda below, so it reaches
  // the same warning as the other failures.
  if (roster) {
    for (const channels::Member& m : roster->second) {
      const std::string fp = ToLower(TrimSpace(m.Fingerprint));
      // Has to come before the skip on the next line, which would otherwise pass over the invitee.
      // It ends the whole refresh, whatever was collected so far.
      if (fp == invitee && seen(m)) return {};
      if (m.Role == channels::kRoleOwner || fp == local.Fingerprint || fp == invitee) continue;
      if (!seen(m)) continue;
      if (channels::MemberRefreshState(roster->first, m) == channels::kRefreshCurrent) continue;
      behind.push_back(fp);
    }
    // An empty list must not go on to the plan: planAndQueueRefresh leaves Recipients empty when
    // it wants everyone, so this would widen the refresh instead of ending it.
    if (behind.empty()) return {};
  }
  auto sent = [&]() -> Result<std::vector<exchange::RefreshDispatch>> {
    if (!roster) return Fail(roster.error());
    // Asks for a stale plan with no fixed mode, so createChannelRefreshPlan checks each member's
    // state again and picks the delivery mode itself.
    auto plan = createChannelRefreshPlan(ctx, roster->first.ID, password, true,
                                         {.Mode = "", .Recipients = behind});
    if (!plan) return Fail(plan.error());
    // Queued as not automatic, so the records are those of a manual refresh.
    return queueChannelRefreshPlan(ctx, false, *plan);
  }();
  if (!sent) {
    app_.logger_.Warn("send channel refresh after member invite",
                      {{"channel", ref}, {"member", invitee}, {"error", sent.error()}});
    // Some refresh messages may have gone out even so, because queueChannelRefreshPlan delivers
    // what it stored before the failure.
    return {};
  }
  return std::move(*sent);
}

// Builds the contact to message from the channel's own member row, not from the user's contacts,
// so a member who is not a contact can still be invited. It fails when the channel is unknown or
// not joined, when the member is not in the roster, or when either public key is absent.
Result<contacts::Contact> ChannelsImpl::channelRefreshRecipient(
    const Context& ctx, std::string_view ref, std::string_view fingerprint) const {
  const channels::Service store = channelStore();
  auto found = store.Lookup(ctx, ref);
  if (!found) return Fail(found.error());
  if (!*found || !(*found)->Joined) {
    // An unknown channel has no name to show, so the caller's own reference stands in for it.
    return Fail(Errorf("channel #%s is not joined", *found ? (*found)->Name : std::string(ref)));
  }
  const channels::Channel& channel = **found;
  auto member = channels::lookupMember(store, ctx, channel.ID, fingerprint);
  if (!member) return Fail(member.error());
  if (!*member) return Fail(Errorf("channel #%s has no member %s", channel.Name, fingerprint));
  const channels::Member& m = **member;
  if (m.IdentityPublicKey.empty()) {
    return Fail(Errorf("channel member %s is missing the identity public key", m.Fingerprint));
  }
  if (m.DevicePublicKey.empty()) {
    return Fail(Errorf("channel member %s is missing the device public key", m.Fingerprint));
  }
  contacts::Contact c;
  c.Fingerprint = m.Fingerprint;
  c.Nickname = std::string(TrimSpace(m.Nickname));
  // The fingerprint stands in for a blank nickname, so records and messages have a label to show.
  if (c.Nickname.empty()) c.Nickname = m.Fingerprint;
  c.IdentityPublicKey = m.IdentityPublicKey;
  c.DevicePublicKey = m.DevicePublicKey;
  return c;
}

// Chooses the recipients and the delivery mode, generates the invites and records each issue, but
// sends nothing; queueChannelRefreshPlan does that. The finished mode is generic (one shared
// bundle for all), recipient-bound (a bundle for each member) or mixed. A failure part way leaves
// the issue records already written in place.
Result<channelRefreshPlan> ChannelsImpl::createChannelRefreshPlan(
    const Context& ctx, std::string_view ref, std::string_view password, bool stale,
    const channelRefreshPlanOptions& options) {
  const channels::Service store = channelStore();
  auto prepared = exchange::PrepareInvite(store, ctx, ref, password);
  if (!prepared) return Fail(prepared.error());
  const exchange::PreparedInvite& p = prepared->first;
  auto roster = channels::ListMembers(store, ctx, p.ChannelID);
  if (!roster) return Fail(roster.error());
  const channels::Channel& channel = roster->first;
  const identity::LocalIdentity local = app_.Identity();
  // Without a filter every member passes; with one, only the listed fingerprints do, and the other
  // exclusions still apply.
  const auto filter = normalizeRecipientFilter(options.Recipients);

  channelRefreshPlan plan{.ChannelID = p.ChannelID,
                          .ChannelName = p.ChannelName,
                          .KeyVersion = p.KeyVersion,
                          .MemberVersion = p.MemberVersion,
                          .Stale = stale};
  // Runs parallel to plan.Recipients, index for index. The pointers lead into roster, which is
  // neither changed nor released before the function returns.
  std::vector<const channels::Member*> chosen;
  for (const channels::Member& m : roster->second) {
    // The owner issues these invites and needs none, whether recognised by role or by the local
    // fingerprint.
    if (m.Role == channels::kRoleOwner || m.Fingerprint == local.Fingerprint) continue;
    if (filter && !filter->contains(ToLower(TrimSpace(m.Fingerprint)))) continue;
    // Only a stale plan looks at refresh state; otherwise members that are already current get a
    // new invite too.
    if (stale && channels::MemberRefreshState(channel, m) == channels::kRefreshCurrent) continue;
    chosen.push_back(&m);
    plan.Recipients.push_back({.Fingerprint = m.Fingerprint, .Label = m.Nickname});
  }
  if (plan.Recipients.empty()) return Fail(noRecipientsError(stale, p.ChannelName));

  // Adds an entry to the plan only after its issue is recorded, so every bundle in RecipientBound
  // has its record. It is used both by the choice per member and by the loop that fills in the
  // rest.
  auto issueRecipientBound = [&](const exchange::RefreshInviteRecipient& r) -> Result<void> {
    auto bundle = generateChannelInvite(p, local, r.Fingerprint, false);
    if (!bundle) return Fail(bundle.error());
    if (auto recorded = exchange::RecordRefreshInviteIssued(
            store, ctx, local, p.ChannelID, r, p.KeyVersion, p.MemberVersion, p.MemberHash,
            bundle->ShortCode, bundle->Hash);
        !recorded) {
      return Fail(recorded.error());
    }
    plan.RecipientBound.push_back({.Recipient = r, .Bundle = std::move(*bundle)});
    return {};
  };

  const std::string requested(TrimSpace(options.Mode));
  // Whether the channel carries a transition decides if one shared invite may be used at all:
  // without it a requested generic mode is refused and the default is an invite for each member.
  const bool transition = channels::HasChannelTransition(channel);
  if (requested == channels::kModeGeneric) {
    if (!transition) {
      return Fail(Errorf("channel #%s does not support generic refresh delivery", p.ChannelName));
    }
    plan.Mode = requested;
    plan.Generic = plan.Recipients;
  } else if (requested == channels::kModeRecipientBound) {
    // The bundles are not made here; RecipientBound is still empty, so the loop further down
    // issues one for every recipient.
    plan.Mode = requested;
  } else if (!requested.empty()) {
    // Mixed cannot be requested either; it only results from the choice per member below.
    return Fail(Errorf("channel #%s does not support requested refresh delivery mode %q",
                       p.ChannelName, requested));
  } else if (!transition) {
    plan.Mode = std::string(channels::kModeRecipientBound);
  } else {
    // With no mode requested and a transition present, each member is placed on her own. If one of
    // three prefers a bound invite and two the generic one, RecipientBound has one entry, Generic
    // has two, and the mode becomes mixed.
    for (size_t i = 0; i < chosen.size(); ++i) {
      if (preferredRefreshPlanDispatchMode(stale, channel, *chosen[i]) ==
          channels::kModeRecipientBound) {
        // Issued at once, before the plan's mode is known, which is why the later loop has to skip
        // those already served.
        if (auto issued = issueRecipientBound(plan.Recipients[i]); !issued) {
          return Fail(issued.error());
        }
      } else {
        plan.Generic.push_back(plan.Recipients[i]);
      }
    }
    if (plan.Generic.empty()) {
      plan.Mode = std::string(channels::kModeRecipientBound);
    } else if (!plan.RecipientBound.empty()) {
      plan.Mode = std::string(kRefreshModeMixed);
    } else {
      plan.Mode = std::string(channels::kModeGeneric);
    }
  }

  // All generic recipients share this one bundle, generated with no recipient, yet each gets an
  // issue record of her own carrying the same short code and hash.
  if (plan.Mode == channels::kModeGeneric || plan.Mode == kRefreshModeMixed) {
    auto bundle = generateChannelInvite(p, local, "", false);
    if (!bundle) return Fail(bundle.error());
    plan.Bundle = std::move(*bundle);
    for (const auto& r : plan.Generic) {
      if (auto recorded = exchange::RecordGenericRefreshInviteIssued(
              store, ctx, local, p.ChannelID, r, p.KeyVersion, p.MemberVersion, p.MemberHash,
              plan.Bundle.ShortCode, plan.Bundle.Hash);
          !recorded) {
        return Fail(recorded.error());
      }
    }
    // One record for the whole generic group, with its size. A mixed plan adds a record of both
    // sizes here and the one for its bound part at the end.
    if (auto batch = exchange::RecordGenericRefreshBatchIssued(
            store, ctx, local, p.ChannelID, static_cast<int64_t>(plan.Generic.size()), p.KeyVersion,
            p.MemberVersion, stale);
        !batch) {
      return Fail(batch.error());
    }
    if (plan.Mode == kRefreshModeMixed) {
      if (auto mixed = exchange::RecordMixedRefreshBatchIssued(
              store, ctx, local, p.ChannelID, static_cast<int64_t>(plan.Generic.size()),
              static_cast<int64_t>(plan.RecipientBound.size()), p.KeyVersion, p.MemberVersion);
          !mixed) {
        return Fail(mixed.error());
      }
    }
    // A purely generic plan ends here; going on would record a recipient-bound batch of size zero.
    if (plan.Mode == channels::kModeGeneric) return plan;
  }

  // A mixed plan skips this, as its bound invites were all issued during the choice per member and
  // the rest are served by the shared bundle.
  if (plan.Mode == channels::kModeRecipientBound) {
    // Those the per-member choice gave an invite already keep it.
    const size_t already = plan.RecipientBound.size();
    // For a requested mode, or a channel without a transition, already is 0 and everyone is issued
    // an invite. When the choice per member bound all of them, already equals the number of
    // recipients and nothing is added. The bound stays fixed while issueRecipientBound lengthens
    // the vector.
    for (const auto& r : plan.Recipients) {
      bool issued = false;
      for (size_t i = 0; i < already && !issued; ++i) {
        issued = plan.RecipientBound[i].Recipient.Fingerprint == r.Fingerprint;
      }
      if (issued) continue;
      if (auto made = issueRecipientBound(r); !made) return Fail(made.error());
    }
  }
  // Reached by recipient-bound and mixed plans; the count covers the bound invites only.
  if (auto batch = exchange::RecordRefreshBatchIssued(
          store, ctx, local, p.ChannelID, static_cast<int64_t>(plan.RecipientBound.size()),
          p.KeyVersion, p.MemberVersion, stale);
      !batch) {
    return Fail(batch.error());
  }
  return plan;
}

// Stores the shared invite as a direct message to each generic recipient and records it, stopping
// at the first failure. It appends to out and queued, which in a mixed plan already hold the
// recipient-bound entries. Nothing is delivered here.
Result<void> ChannelsImpl::queueGenericRefresh(const Context& ctx, const channelRefreshPlan& plan,
                                               std::vector<exchange::RefreshDispatch>& out,
                                               std::vector<queuedRefreshMessage>& queued) {
  const channels::Service store = channelStore();
  const identity::LocalIdentity local = app_.Identity();
  const invites::Bundle& invite = plan.Bundle;
  const auto& payload = invite.Payload.Payload;
  for (const auto& r : plan.Generic) {
    auto contact = channelRefreshRecipient(ctx, plan.ChannelID, r.Fingerprint);
    if (!contact) return Fail(contact.error());
    auto sent = app_.messaging_->queueDirectMessageToContact(ctx, invite.InviteString, *contact);
    if (!sent) return Fail(sent.error());
    // Noted before the record is written, so that a message already stored is still delivered by
    // the caller when the record fails.
    queued.push_back({*sent, *contact});
    if (auto recorded = exchange::RecordGenericRefreshInviteDMQueued(
            store, ctx, local, plan.ChannelID, contact->Fingerprint, invite.ShortCode, invite.Hash,
            payload.ChannelKeyVersion, payload.ChannelMemberVersion);
        !recorded) {
      return Fail(recorded.error());
    }
    out.push_back(dispatchRecord(plan.ChannelID, plan.ChannelName, *contact, invite,
                                 channels::kModeGeneric, *sent));
  }
  if (plan.Generic.empty()) return Fail(noRecipientsError(plan.Stale, plan.ChannelName));
  // Reached only when every recipient was queued, so the size of the list is also the number of
  // messages.
  if (auto batch = exchange::RecordGenericRefreshBatchDMQueued(
          store, ctx, local, plan.ChannelID, static_cast<int64_t>(plan.Generic.size()),
          payload.ChannelKeyVersion, plan.MemberVersion, plan.Stale);
      !batch) {
    return Fail(batch.error());
  }
  return {};
}

Result<std::vector<exchange::RefreshDispatch>> ChannelsImpl::queueChannelRefreshPlan(
    const Context& ctx, bool automatic, const channelRefreshPlan& plan) {
  // Every message is stored and recorded before any goes out: a member that applied its invite
  // at once and acknowledged it would no longer count for the batch records. Those stored before
  // a failure are tried as well, and stay queued for the retries.
  std::vector<queuedRefreshMessage> queued;
  // The list is filled by reference and is valid even when the result is an error.
  auto out = recordChannelRefreshPlan(ctx, automatic, plan, queued);
  // Runs on success and failure alike. If storing the fourth of five messages fails, the first
  // three are delivered here and the caller still gets the error.
  for (const auto& q : queued) {
    app_.messaging_->deliverQueuedDirectMessage(ctx, q.message, q.contact);
  }
  return out;
}

// Stores and records the messages of a plan in the order of their records: the recipient-bound
// messages, their batch, then for a mixed plan the generic part and the mixed batch. On an error
// the dispatches gathered so far are dropped, but queued keeps the messages already stored.
Result<std::vector<exchange::RefreshDispatch>> ChannelsImpl::recordChannelRefreshPlan(
    const Context& ctx, bool automatic, const channelRefreshPlan& plan,
    std::vector<queuedRefreshMessage>& queued) {
  std::vector<exchange::RefreshDispatch> out;
  if (plan.Mode == channels::kModeGeneric) {
    // An automatic generic resend is recorded like a manual stale one.
    if (auto done = queueGenericRefresh(ctx, plan, out, queued); !done) return Fail(done.error());
    sortRefreshDispatches(out);
    return out;
  }
  // Checked before anything is stored, so a plan with an unknown mode leaves no messages or
  // records.
  if (plan.Mode != channels::kModeRecipientBound && plan.Mode != kRefreshModeMixed) {
    return Fail(Errorf("channel #%s has unsupported refresh delivery mode %q", plan.ChannelName,
                       plan.Mode));
  }
  const channels::Service store = channelStore();
  const identity::LocalIdentity local = app_.Identity();
  int64_t lastKeyVersion = 0;
  int64_t lastMemberVersion = 0;
  for (const auto& entry : plan.RecipientBound) {
    const auto& payload = entry.Bundle.Payload.Payload;
    // The recipient is read from the invite itself, so each message goes to the member its invite
    // is bound to.
    const std::string fp = ToLower(TrimSpace(payload.ChannelRecipientFingerprint));
    if (fp.empty())
      return Fail(NewError("channel refresh invite is missing recipient fingerprint"));
    auto contact = channelRefreshRecipient(ctx, plan.ChannelID, fp);
    if (!contact) return Fail(contact.error());
    auto sent =
        app_.messaging_->queueDirectMessageToContact(ctx, entry.Bundle.InviteString, *contact);
    if (!sent) return Fail(sent.error());
    queued.push_back({*sent, *contact});
    // The two functions take the same arguments and differ in what they record: an automatic
    // resend or a manual refresh.
    const auto record = automatic ? exchange::RecordAutoRefreshInviteDMQueued
                                  : exchange::RecordRefreshInviteDMQueued;
    auto recorded = record(store, ctx, local, plan.ChannelID, recipientOf(*contact),
                           entry.Bundle.ShortCode, entry.Bundle.Hash, payload.ChannelKeyVersion);
    if (!recorded) return Fail(recorded.error());
    out.push_back(dispatchRecord(recorded->ID, recorded->Name, *contact, entry.Bundle,
                                 channels::kModeRecipientBound, *sent));
    // The batch record below takes the versions of the last entry. All bundles of a plan are made
    // from one prepared invite and so share a key version; the member version is the one returned
    // by the latest record.
    lastKeyVersion = payload.ChannelKeyVersion;
    lastMemberVersion = recorded->MemberVersion;
  }
  // Must be taken before queueGenericRefresh appends to out. With two bound and three generic
  // recipients, out ends with five entries while the mixed batch must record three and two.
  const auto recipientBound = static_cast<int64_t>(out.size());
  if (recipientBound == 0 && plan.Mode == channels::kModeRecipientBound) {
    return Fail(NewError("no channel refresh invites were queued"));
  }
  // Only the manual record says whether the refresh was a stale one; the automatic record has no
  // such argument.
  if (recipientBound > 0) {
    auto batch = automatic ? exchange::RecordAutoRefreshBatchDMQueued(
                                 store, ctx, local, plan.ChannelID, recipientBound, lastKeyVersion,
                                 lastMemberVersion)
                           : exchange::RecordRefreshBatchDMQueued(store, ctx, local, plan.ChannelID,
                                                                  recipientBound, lastKeyVersion,
                                                                  lastMemberVersion, plan.Stale);
    if (!batch) return Fail(batch.error());
  }
  if (plan.Mode == kRefreshModeMixed) {
    if (auto done = queueGenericRefresh(ctx, plan, out, queued); !done) return Fail(done.error());
    if (auto mixed = exchange::RecordMixedRefreshBatchDMQueued(
            store, ctx, local, plan.ChannelID, static_cast<int64_t>(plan.Generic.size()),
            recipientBound, plan.Bundle.Payload.Payload.ChannelKeyVersion, plan.MemberVersion);
        !mixed) {
      return Fail(mixed.error());
    }
  }
  // Sorted after both parts are in, so bound and generic dispatches come back in one order.
  sortRefreshDispatches(out);
  return out;
}

// The shared path of the four public sends below. A plan that fails queues nothing, and an empty
// mode leaves the choice to createChannelRefreshPlan.
Result<std::vector<exchange::RefreshDispatch>> ChannelsImpl::planAndQueueRefresh(
    const Context& ctx, std::string_view ref, std::string_view password, bool stale,
    std::string_view mode) {
  auto plan = createChannelRefreshPlan(ctx, ref, password, stale, {.Mode = std::string(mode)});
  if (!plan) return Fail(plan.error());
  return queueChannelRefreshPlan(ctx, false, *plan);
}

// Goes to every member but the owner, including those already current.
Result<std::vector<exchange::RefreshDispatch>> ChannelsImpl::SendChannelRefreshInvites(
    const Context& ctx, std::string_view ref, std::string_view password) {
  return planAndQueueRefresh(ctx, ref, password, false, "");
}

// Leaves out members already current, and fails with the "no stale members" error when nobody
// remains.
Result<std::vector<exchange::RefreshDispatch>> ChannelsImpl::SendStaleChannelRefreshInvites(
    const Context& ctx, std::string_view ref, std::string_view password) {
  return planAndQueueRefresh(ctx, ref, password, true, "");
}

// Sends one shared invite to all, and fails for a channel without a transition, which cannot be
// refreshed that way.
Result<std::vector<exchange::RefreshDispatch>> ChannelsImpl::SendChannelGenericRefreshInvites(
    const Context& ctx, std::string_view ref, std::string_view password) {
  return planAndQueueRefresh(ctx, ref, password, false, channels::kModeGeneric);
}

// Combines both limits: only members not yet current, and only through the shared invite.
Result<std::vector<exchange::RefreshDispatch>> ChannelsImpl::SendStaleChannelGenericRefreshInvites(
    const Context& ctx, std::string_view ref, std::string_view password) {
  return planAndQueueRefresh(ctx, ref, password, true, channels::kModeGeneric);
}

}  // namespace norvex::app
