// The member's side of channel invites: accepting one, acknowledging it to the owner, and
// applying the owner's refresh invites from the stored direct messages; and the owner's
// automatic resend to members that stayed stale. The two jobs need only the store.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/channel_refresh.h"
#include "norvex/app/modules_internal.h"
#include "norvex/app/policy.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/channels/exchange/delivery.h"
#include "norvex/channels/exchange/inbound.h"
#include "norvex/channels/exchange/invite.h"
#include "norvex/channels/exchange/outbound.h"
#include "norvex/channels/exchange/refresh_ack.h"
#include "norvex/channels/exchange/refresh_plan.h"
#include "norvex/channels/refresh_state.h"
#include "norvex/channels/refresh_status.h"
#include "norvex/channels/transition.h"
#include "norvex/identity/identity.h"
#include "norvex/messages/messages.h"
#include "norvex/protocol/channel_transition_kind.h"
#include "norvex/receipts/receipt_message.h"
#include "norvex/receipts/service.h"

namespace norvex::app {

namespace {

// The local member's own rows of one channel that an acceptance looks at.
constexpr int kOwnDeliveriesLimit = 1024;
// The owner's newest invite texts that the pass over arrived refreshes reads, per channel.
constexpr int kArrivedInviteScanLimit = 64;

}  // namespace

Result<ChannelInviteAccepted> ChannelsImpl::AcceptChannelInvite(const Context& ctx,
                                                                std::string_view inviteText) {
  auto verified = invites::Parse(inviteText, app_.clock_);
  if (!verified) return Fail(verified.error());
  auto accepted = exchange::AcceptInviteDetailed(channelStore(), ctx, *verified);
  if (!accepted) return Fail(accepted.error());
  auto& [channel, action] = *accepted;
  announce(channel);
  // The signer is known from here on, but trusted only once the user says so. An owner who
  // imports its own invite is no contact of itself.
  if (refuseOwnInvite(app_.Identity(), *verified)) {
    auto contact = contacts::Service(*app_.store_, app_.storageKey_, app_.clock_)
                       .StoreVerified(ctx, *verified);
    if (!contact) return Fail(contact.error());
    app_.events_->Push(ContactChanged{*contact, false});
  }
  app_.NetworkModule().importInviteBootstrapPeers(ctx, *verified);
  if (auto acked = acknowledgeAcceptedChannelTransition(ctx, action, channel, *verified); !acked) {
    app_.logger_.Warn("acknowledge accepted channel transition",
                      {{"channel_id", channel.ID}, {"error", acked.error()}});
  }
  settleOwnChannelDeliveries(ctx, channel, action);
  return ChannelInviteAccepted{std::move(action), std::move(channel), std::move(*verified)};
}

Result<void> ChannelsImpl::acknowledgeAcceptedChannelTransition(const Context& ctx,
                                                                std::string_view action,
                                                                const channels::Channel& channel,
                                                                const invites::Verified& invite) {
  const std::string kind =
      acceptedChannelAcknowledgementKind(action, app_.Identity().Fingerprint, channel, invite);
  if (kind.empty()) return {};
  auto owner = channelRefreshRecipient(ctx, channel.ID, channel.CreatedBy);
  if (!owner) return Fail(owner.error());
  if (kind == receipts::kKindChannelRefreshApplied) {
    return acknowledgeAppliedChannelRefresh(ctx, channel, invite, *owner);
  }
  return acknowledgeCurrentChannelTransition(ctx, channel, *owner);
}

Result<void> ChannelsImpl::acknowledgeAppliedChannelRefresh(const Context& ctx,
                                                            const channels::Channel& channel,
                                                            const invites::Verified& invite,
                                                            const contacts::Contact& owner) {
  auto proof =
      exchange::BuildRefreshAppliedProof(channelStore(), ctx, channel.ID, channel.KeyVersion,
                                         channel.MemberVersion, channel.MemberHash, invite.Hash);
  if (!proof) return Fail(proof.error());
  auto envelope =
      receipts::Service(*app_.store_, app_.storageKey_, app_.clock_)
          .BuildChannelRefreshAppliedEnvelope(
              app_.Identity(), owner, channel.ID, channel.KeyVersion, channel.MemberVersion,
              channel.MemberHash, channel.LastTransitionKind, channel.LastTransitionFingerprint,
              channel.LastTransitionKeyFromVersion, channel.LastTransitionMemberFromVersion,
              invite.ShortCode, invite.Hash, *proof, app_.clock_.Now());
  if (!envelope) return Fail(envelope.error());
  return deliverAcknowledgement(
      ctx, *envelope, owner.Fingerprint, channel.ID, receipts::kKindChannelRefreshApplied,
      receipts::kTargetChannelRefresh, "deliver channel refresh applied receipt");
}

Result<void> ChannelsImpl::acknowledgeCurrentChannelTransition(const Context& ctx,
                                                               const channels::Channel& channel,
                                                               const contacts::Contact& owner) {
  auto proof = exchange::BuildTransitionCurrentProof(
      channelStore(), ctx, channel.ID, channel.KeyVersion, channel.MemberVersion,
      channel.MemberHash, channel.LastTransitionKind, channel.LastTransitionFingerprint,
      channel.LastTransitionKeyFromVersion, channel.LastTransitionMemberFromVersion);
  if (!proof) return Fail(proof.error());
  auto envelope = receipts::Service(*app_.store_, app_.storageKey_, app_.clock_)
                      .BuildChannelTransitionCurrentEnvelope(
                          app_.Identity(), owner, channel.ID, channel.KeyVersion,
                          channel.MemberVersion, channel.MemberHash, channel.LastTransitionKind,
                          channel.LastTransitionFingerprint, channel.LastTransitionKeyFromVersion,
                          channel.LastTransitionMemberFromVersion, *proof, app_.clock_.Now());
  if (!envelope) return Fail(envelope.error());
  return deliverAcknowledgement(
      ctx, *envelope, owner.Fingerprint, channel.ID, receipts::kKindChannelTransitionCurrent,
      receipts::kTargetChannelTransition, "deliver channel transition current receipt");
}

Result<void> ChannelsImpl::deliverAcknowledgement(const Context& ctx,
                                                  const protocol::DirectMessageEnvelope& envelope,
                                                  std::string_view owner,
                                                  std::string_view channelID, std::string_view kind,
                                                  std::string_view targetType,
                                                  std::string_view warning) {
  std::string lastError = "connectivity service unavailable";
  if (auto connectivity = app_.Connectivity()) {
    auto delivered = connectivity->DeliverDirect(ctx, owner, envelope);
    if (delivered) return {};
    app_.logger_.Warn(warning,
                      {{"channel_id", channelID}, {"owner", owner}, {"error", delivered.error()}});
    lastError = delivered.error().Text();
  }
  // Not lost: the receipt retry job sends it later.
  const Time now = app_.clock_.Now();
  return receipts::Service(*app_.store_, app_.storageKey_, app_.clock_)
      .QueueEnvelope(ctx, owner, now, envelope, kind, targetType, channelID, channelID, "",
                     lastError);
}

Result<ChannelInviteAccepted> ChannelsImpl::AcceptLatestChannelRefresh(const Context& ctx,
                                                                       std::string_view ref) {
  auto found = channelStore().Lookup(ctx, ref);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(Errorf("unknown channel %s", ref));
  if (TrimSpace((*found)->CreatedBy).empty()) {
    return Fail(Errorf("channel #%s has no pinned owner identity", (*found)->Name));
  }
  return applyLatestStoredChannelRefresh(ctx, **found);
}

Result<ChannelInviteAccepted> ChannelsImpl::applyLatestStoredChannelRefresh(
    const Context& ctx, const channels::Channel& channel) {
  auto conversation = messages::Service(*app_.store_, app_.storageKey_, app_.clock_)
                          .ListConversation(ctx, TrimSpace(channel.CreatedBy));
  if (!conversation) return Fail(conversation.error());
  std::vector<exchange::StoredRefreshInvite> stored;
  stored.reserve(conversation->size());
  for (size_t i = 0; i < conversation->size(); ++i) {
    messages::StoredMessage& m = (*conversation)[i];
    stored.push_back({.Raw = std::move(m.BodyPlaintext),
                      .Direction = std::move(m.Direction),
                      .SenderFingerprint = std::move(m.SenderFingerprint),
                      .Order = static_cast<int64_t>(i)});
  }
  const exchange::RefreshResolutionPlan plan = exchange::BuildRefreshResolutionPlan(
      app_.Identity().Fingerprint, stored, channel, app_.clock_);
  std::optional<Error> lastError;
  for (const exchange::RefreshCandidate& candidate : plan.Candidates) {
    auto accepted = AcceptChannelInvite(ctx, candidate.Raw);
    if (accepted) {
      accepted->Verified = candidate.Verified;
      return accepted;
    }
    if (quietJobError(accepted.error())) return Fail(accepted.error());
    lastError = accepted.error();
  }
  return Fail(plan.MissingCandidateError(channel.Name, lastError));
}

Result<std::vector<RefreshApply>> ChannelsImpl::AcceptPendingChannelRefreshes(const Context& ctx) {
  auto all = ListChannels(ctx);
  if (!all) return Fail(all.error());
  sortPendingChannels(*all);
  const std::string local = app_.Identity().Fingerprint;
  std::vector<RefreshApply> out;
  for (const channels::Channel& c : *all) {
    if (c.KeyVersion >= c.PendingKeyVersion && c.MemberVersion >= c.PendingMemberVersion) continue;
    RefreshApply r{.ChannelID = c.ID,
                   .ChannelName = c.Name,
                   .PendingKeyVersion = c.PendingKeyVersion,
                   .PendingKeyAt = c.PendingKeyAt,
                   .PendingMemberVersion = c.PendingMemberVersion,
                   .PendingMemberAt = c.PendingMemberAt};
    auto applied = applyLatestStoredChannelRefresh(ctx, c);
    if (!applied) {
      r.KeyVersion = c.PendingKeyVersion != 0 ? c.PendingKeyVersion : c.KeyVersion;
      r.MemberVersion = c.PendingMemberVersion != 0 ? c.PendingMemberVersion : c.MemberVersion;
      r.Error = applied.error().Text();
      out.push_back(std::move(r));
      continue;
    }
    const channels::Channel& now = applied->Channel;
    const auto& payload = applied->Verified.Signed.Payload;
    r.ChannelID = now.ID;
    r.ChannelName = now.Name;
    r.KeyVersion = now.KeyVersion;
    r.MemberVersion = now.MemberVersion;
    r.Action = applied->Action;
    r.AcknowledgementKind =
        acceptedChannelAcknowledgementKind(applied->Action, local, now, applied->Verified);
    const std::string_view kind = TrimSpace(r.AcknowledgementKind);
    if (kind == receipts::kKindChannelRefreshApplied ||
        kind == receipts::kKindChannelTransitionCurrent) {
      r.Acknowledgement = std::string(kAcknowledgementExplicitCurrent);
    }
    r.InviteShortCode = applied->Verified.ShortCode;
    r.InviterLabel = payload.DisplayName;
    r.TransitionKind = std::string(TrimSpace(payload.ChannelTransitionKind));
    r.TransitionFingerprint = std::string(TrimSpace(payload.ChannelTransitionFingerprint));
    r.TransitionKeyFromVersion = payload.ChannelTransitionKeyFromVersion;
    r.TransitionMemberFromVersion = payload.ChannelTransitionMemberFromVersion;
    out.push_back(std::move(r));
  }
  sortRefreshApplies(out);
  return out;
}

void ChannelsImpl::settleOwnChannelDeliveries(const Context& ctx, const channels::Channel& channel,
                                              std::string_view action) {
  if (channel.Role == channels::kRoleOwner) return;
  const bool removed = action == exchange::kInviteRemoved;
  if (!removed && action != exchange::kInviteUpdated && action != exchange::kInviteRejoined) return;
  const channels::Service store = channelStore();
  auto queue = exchange::DeliveryQueue(store, ctx, channel.ID, kOwnDeliveriesLimit);
  if (!queue) return;
  const identity::LocalIdentity local = app_.Identity();
  std::string note;
  if (removed) {
    note =
        removalNote(ctx, channel.ID).value_or(Sprintf("channel #%s is not joined", channel.Name));
  }
  // The copies made again go at once, before this pass's deposit job: the retry pass would take
  // them for ones still on their way, and only the mailbox fallback would carry them.
  std::vector<exchange::Delivery> remade;
  for (const exchange::Delivery& d : queue->second) {
    if (d.Payload.SenderFingerprint != local.Fingerprint) continue;
    Result<void> settled;
    if (removed) {
      // Nobody will read them: failed with the reason, never deposited again.
      settled = exchange::CloseDeliveryFailed(store, ctx, d.DeliveryID, note);
    } else if (d.Payload.ChannelKeyVersion < channel.KeyVersion ||
               d.Payload.ChannelMemberVersion < channel.MemberVersion) {
      // The owner refuses a copy made for a generation it has left; the message itself is still
      // this member's to send, so it goes again at the generations just applied.
      auto message = exchange::lookupMessageByID(store, ctx, d.ChannelMessageID);
      if (!message || !*message) continue;
      auto prepared = exchange::PrepareTransportMessage(store, ctx, channel.ID, local, **message);
      if (!prepared) {
        app_.logger_.Warn("prepare channel transport",
                          {{"channel_id", channel.ID}, {"error", prepared.error()}});
        continue;
      }
      settled = exchange::ReplaceDeliveryPayload(store, ctx, d.DeliveryID, prepared->Message);
      if (settled) {
        if (auto row = exchange::LookupDelivery(store, ctx, d.DeliveryID); row && *row) {
          remade.push_back(std::move(**row));
        }
      }
    } else {
      continue;
    }
    if (!settled) {
      app_.logger_.Warn("settle own channel delivery",
                        {{"delivery_id", d.DeliveryID}, {"error", settled.error()}});
      continue;
    }
    app_.events_->Push(ChannelDeliveryChanged{
        channel.ID, d.DeliveryID, d.RecipientFingerprint,
        std::string(removed ? exchange::kDeliveryFailed : exchange::kDeliveryPending)});
  }
  if (auto connectivity = app_.Connectivity(); connectivity && !remade.empty()) {
    connectivity::RetryPass sent = connectivity->DeliverChannelRows(ctx, remade);
    if (sent.Err && !quietJobError(*sent.Err)) {
      app_.logger_.Warn("deliver own channel posts made again",
                        {{"channel_id", channel.ID}, {"error", *sent.Err}});
    }
  }
}

ChannelsImpl::ownerInviteTexts ChannelsImpl::arrivedInviteTexts(const Context& ctx,
                                                                const std::string& owner) {
  const messages::Service messages(*app_.store_, app_.storageKey_, app_.clock_);
  // Taken before the texts: a message stored in between is read in the next pass.
  auto last = messages.LastRowID(ctx, owner);
  if (!last) return nullptr;
  ownerInviteTexts before;
  {
    std::lock_guard lock(arrivedMu_);
    if (auto it = arrivedTexts_.find(owner); it != arrivedTexts_.end()) {
      if (it->second.first == *last) return it->second.second;
      before = it->second.second;
    }
  }
  // Texts only, newest first.
  auto inbound = messages.ListInboundTextsNewestFirst(ctx, owner);
  if (!inbound) return nullptr;
  // A stored text never changes, nor does what it says: one checked before is not checked again.
  std::map<int64_t, std::shared_ptr<const invites::Verified>> checked;
  if (before) {
    for (const ownerInviteText& t : *before) checked.emplace(t.rowID, t.verified);
  }
  auto texts = std::make_shared<std::vector<ownerInviteText>>();
  for (size_t i = 0; i < inbound->size(); ++i) {
    const messages::InboundText& msg = (*inbound)[i];
    const std::string_view body = TrimSpace(msg.BodyPlaintext);
    if (!body.starts_with(invites::kInvitePrefix) ||
        identity::NormalizeFingerprint(msg.SenderFingerprint) != owner) {
      continue;
    }
    // A refresh that matters is among the owner's newest invites; the older ones (expired,
    // or for other channels) are not read again.
    if (texts->size() >= static_cast<size_t>(kArrivedInviteScanLimit)) break;
    ownerInviteText t{.rowID = msg.ID, .order = -static_cast<int64_t>(i), .verified = nullptr};
    if (auto known = checked.find(msg.ID); known != checked.end()) {
      t.verified = known->second;
    } else if (auto verified = invites::ParseWithoutExpiry(body)) {
      t.verified = std::make_shared<const invites::Verified>(std::move(*verified));
    }
    texts->push_back(std::move(t));
  }
  std::lock_guard lock(arrivedMu_);
  arrivedTexts_[owner] = {*last, texts};
  return texts;
}

int64_t ChannelsImpl::applyArrivedChannelRefreshes(const Context& ctx) {
  auto all = ListChannels(ctx);
  if (!all) return 0;
  const bool autoRefresh = app_.Config()->Channels.AutoRefreshDm;
  const std::string local = app_.Identity().Fingerprint;
  const int64_t now = app_.clock_.Now().Unix();
  // Each owner's texts once a pass, however many of its channels the member joined.
  std::map<std::string, ownerInviteTexts, std::less<>> read;
  for (const channels::Channel& c : *all) {
    if (!c.Joined || c.Role == channels::kRoleOwner || TrimSpace(c.CreatedBy).empty()) continue;
    read.emplace(identity::NormalizeFingerprint(c.CreatedBy), nullptr);
  }
  {
    // An owner of no channel joined any more is forgotten.
    std::lock_guard lock(arrivedMu_);
    std::erase_if(arrivedTexts_, [&](const auto& kv) { return !read.contains(kv.first); });
  }
  int64_t applied = 0;
  for (channels::Channel c : *all) {
    if (ctx.Err()) break;
    if (!c.Joined || c.Role == channels::kRoleOwner || TrimSpace(c.CreatedBy).empty()) continue;
    const bool pending =
        c.KeyVersion < c.PendingKeyVersion || c.MemberVersion < c.PendingMemberVersion;
    const std::string owner = identity::NormalizeFingerprint(c.CreatedBy);
    ownerInviteTexts& texts = read[owner];
    if (!texts) texts = arrivedInviteTexts(ctx, owner);
    if (!texts) continue;
    // The owner's invites for the channel ahead of it, newest first until the first that is not
    // (the older ones it replaced are behind it too).
    struct arrived {
      std::string raw;
      int64_t key, member, order;
      bool removesLocal;
    };
    std::vector<arrived> ahead;
    for (const ownerInviteText& t : *texts) {
      if (!t.verified) continue;
      const invites::Verified& verified = *t.verified;
      const invites::InvitePayload& p = verified.Signed.Payload;
      // The test a full check of the text would end on; an expired invite counts as none.
      if (p.ExpiresAtUnix != 0 && p.ExpiresAtUnix < now) continue;
      const std::string recipient = identity::NormalizeFingerprint(p.ChannelRecipientFingerprint);
      if (p.Kind != invites::kKindChannel || TrimSpace(p.ChannelID) != c.ID ||
          identity::NormalizeFingerprint(verified.Fingerprint) != owner ||
          (!recipient.empty() && recipient != local)) {
        continue;
      }
      if (p.ChannelKeyVersion <= c.KeyVersion && p.ChannelMemberVersion <= c.MemberVersion) break;
      ahead.push_back(
          {verified.Raw, p.ChannelKeyVersion, p.ChannelMemberVersion, t.order,
           TrimSpace(p.ChannelTransitionKind) == protocol::kTransitionRemoveMember &&
               identity::NormalizeFingerprint(p.ChannelTransitionFingerprint) == local});
    }
    // Oldest generation first: each invite's transition starts where the one before it ended,
    // so a member that missed two changes takes them one after the other.
    std::ranges::sort(ahead, [](const arrived& x, const arrived& y) {
      if (x.key != y.key) return x.key < y.key;
      if (x.member != y.member) return x.member < y.member;
      return x.order > y.order;
    });
    // A post of the member's own that the owner refused and that this invite would let go
    // again shows the member behind as surely as a pending generation does.
    std::optional<std::vector<exchange::Delivery>> own;
    auto ownWaiting = [&](const arrived& a) {
      if (!own) {
        auto queue = exchange::DeliveryQueue(channelStore(), ctx, c.ID, kOwnDeliveriesLimit);
        own.emplace();
        if (queue) {
          for (exchange::Delivery& d : queue->second) {
            if (d.Payload.SenderFingerprint == local && d.State == exchange::kDeliveryFailed) {
              own->push_back(std::move(d));
            }
          }
        }
      }
      return std::ranges::any_of(*own, [&](const exchange::Delivery& d) {
        return d.Payload.ChannelKeyVersion < a.key || d.Payload.ChannelMemberVersion < a.member;
      });
    };
    for (const arrived& a : ahead) {
      // Without the switch only what the member must not miss: its own removal, and the steps
      // to a generation it already knows it is behind (noted as pending, or its own refused post).
      if (!autoRefresh && !a.removesLocal && !pending && !ownWaiting(a)) continue;
      if (a.key <= c.KeyVersion && a.member <= c.MemberVersion) continue;
      auto accepted = AcceptChannelInvite(ctx, a.raw);
      if (!accepted) {
        if (quietJobError(accepted.error())) return applied;
        // Tried again in every pass until a later invite replaces it: kept out of the warnings.
        app_.logger_.Debug("apply arrived channel refresh",
                           {{"channel", c.Name}, {"error", accepted.error()}});
        continue;
      }
      ++applied;
      c = accepted->Channel;
      if (!c.Joined) break;
    }
  }
  return applied;
}

void ChannelsImpl::autoApplyPendingChannelRefreshes(const Context& ctx) {
  // First the invites that arrived: a removal, and with channels.auto_refresh_dm every refresh,
  // is applied without waiting for a refused post, and a member behind by more than one change
  // takes the steps in order.
  const int64_t arrived = applyArrivedChannelRefreshes(ctx);
  auto applies = AcceptPendingChannelRefreshes(ctx);
  if (!applies) {
    if (!quietJobError(applies.error())) {
      app_.logger_.Warn("auto-apply pending channel refreshes", {{"error", applies.error()}});
    }
    return;
  }
  // The failed ones are tried again in the next pass.
  int64_t applied = arrived;
  for (const RefreshApply& r : *applies) {
    if (r.Error.empty()) ++applied;
  }
  if (applied > 0) {
    app_.logger_.Info("auto-applied pending channel refreshes", {{"applied", applied}});
    // The inbox ran earlier in this pass, while the copies it keeps for being ahead of the
    // channel could not be read yet: they are taken in now, not a pass later.
    if (app_.mailboxModule_) app_.mailboxModule_->processMailboxInbox(ctx);
  }
}

void ChannelsImpl::autoResendStaleChannelRefreshes(const Context& ctx) {
  const auto cfg = app_.Config();
  if (!cfg->Channels.AutoResendRefreshDm) return;
  const std::string after(TrimSpace(cfg->Channels.AutoResendRefreshAfter));
  auto threshold = parseMailboxDuration(after, kResendAfterKey);
  if (!threshold) {
    app_.logger_.Warn("auto-resend stale channel refreshes", {{"error", threshold.error()}});
    return;
  }
  auto all = ListChannels(ctx);
  if (!all) {
    if (!quietJobError(all.error())) {
      app_.logger_.Warn("list channels for auto-resend", {{"error", all.error()}});
    }
    return;
  }
  const channels::Service store = channelStore();
  const std::string local = app_.Identity().Fingerprint;
  const Time now = app_.clock_.Now();
  struct {
    int64_t channels = 0, deliveries = 0, needsIssue = 0, issued = 0, dispatched = 0,
            recipientRedispatch = 0, genericRecovery = 0;
  } n;
  for (const channels::Channel& c : *all) {
    // The plan is made without a password, so a protected channel is never resent.
    if (c.Role != channels::kRoleOwner || c.CreatedBy != local || c.PasswordProtected) continue;
    auto presence = store.PresenceReport(ctx, c.ID);
    if (!presence) {
      if (!quietJobError(presence.error())) {
        app_.logger_.Warn("build channel refresh status for auto-resend",
                          {{"channel", c.Name}, {"error", presence.error()}});
      }
      continue;
    }
    const channels::AutoResendMetrics m =
        channels::BuildRefreshStatusReport(*presence, now, true, after, *threshold).AutoResend;
    if (m.EligibleNow == 0) continue;
    n.needsIssue += m.EligibleNeedsIssue;
    n.issued += m.EligibleIssued;
    n.dispatched += m.EligibleQueued;
    std::vector<std::string> recipientBound;
    std::vector<std::string> recovery;
    for (const channels::AutoResendEligibleSummary& e : m.Eligible) {
      if (TrimSpace(e.Fingerprint).empty()) continue;
      if (e.Authority == channels::kModeRecipientBound &&
          (e.Stage == channels::kRefreshIssued || e.Stage == channels::kRefreshQueued)) {
        recipientBound.push_back(e.Fingerprint);
        ++n.recipientRedispatch;
      } else {
        recovery.push_back(e.Fingerprint);
        ++n.genericRecovery;
      }
    }
    // One group's dispatch: false ends the channel, uncounted.
    bool sent = false;
    auto resend = [&](std::string_view mode, std::vector<std::string> group) {
      if (group.empty()) return true;
      auto plan = createChannelRefreshPlan(
          ctx, c.ID, "", true, {.Mode = std::string(mode), .Recipients = std::move(group)});
      Result<std::vector<exchange::RefreshDispatch>> queued =
          plan ? queueChannelRefreshPlan(ctx, true, *plan)
               : Result<std::vector<exchange::RefreshDispatch>>(Fail(plan.error()));
      if (!queued) {
        if (!quietJobError(queued.error())) {
          app_.logger_.Warn("auto-resend stale channel refreshes",
                            {{"channel", c.Name}, {"mode", mode}, {"error", queued.error()}});
        }
        return false;
      }
      n.deliveries += static_cast<int64_t>(queued->size());
      sent = sent || !queued->empty();
      return true;
    };
    if (!resend(channels::kModeRecipientBound, std::move(recipientBound))) continue;
    const std::string_view recoveryMode =
        channels::HasChannelTransition(c) ? channels::kModeGeneric : std::string_view();
    if (!resend(recoveryMode, std::move(recovery))) continue;
    if (sent) ++n.channels;
  }
  if (n.deliveries > 0) {
    app_.logger_.Info("auto-resent stale channel refreshes",
                      {{"channels", n.channels},
                       {"deliveries", n.deliveries},
                       {"eligible_needs_issue", n.needsIssue},
                       {"eligible_issued", n.issued},
                       {"eligible_dispatched", n.dispatched},
                       {"recipient_redispatch", n.recipientRedispatch},
                       {"generic_recovery", n.genericRecovery}});
  }
}

}  // namespace norvex::app
