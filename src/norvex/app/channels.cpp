// The channel operations over the profile's store: most pass the channel service's result
// through unchanged; the sends store first and leave the copies to connectivity's worker.

#include "norvex/app/channels.h"

#include <algorithm>
#include <functional>

#include "norvex/app/app.h"
#include "norvex/app/modules_internal.h"
#include "norvex/app/policy.h"
#include "norvex/base/text.h"
#include "norvex/channels/exchange/backlog.h"
#include "norvex/channels/exchange/invite.h"
#include "norvex/channels/exchange/outbound.h"
#include "norvex/channels/members.h"
#include "norvex/channels/service.h"
#include "norvex/contacts/contacts.h"
#include "norvex/protocol/channel_transition_kind.h"

namespace norvex::app {

namespace {

// Each operation builds a channel service over the profile's store, key and clock, and passes it
// the local identity where the call needs one. A change that the service accepts is pushed to the
// app's events as ChannelChanged; plain reads push nothing. The two operations that change a
// channel and then send refresh invites go in three steps: prove that invites can be made, change,
// dispatch. Their last step can therefore fail with the change already stored. The mailbox actions
// share one helper, which resolves a prefix to a full row id, acts on it and reads the row again.
constexpr int64_t kOverviewUrgentChannels = 5;

}  // namespace

// Built anew for each call and returned by value, so no service object is shared between
// operations. The store pointer is dereferenced here, so the store must exist before any channel
// operation runs.
channels::Service ChannelsImpl::channelStore() const {
  return channels::Service(*app_.store_, app_.storageKey_, app_.clock_);
}

// SendChannelMessage hands over the message it stored; announced() gives the channel alone, and
// the event's message is then empty.
void ChannelsImpl::announce(const channels::Channel& channel,
                            std::optional<channels::Message> message) const {
  app_.events_->Push(ChannelChanged{channel, std::move(message)});
}

// Takes and returns the whole result, so that a service call can be wrapped in one expression. A
// failed change passes through with its error and pushes no event.
Result<channels::Channel> ChannelsImpl::announced(Result<channels::Channel> changed) const {
  if (changed) announce(*changed);
  return changed;
}

Result<std::vector<channels::Channel>> ChannelsImpl::ListChannels(const Context& ctx) const {
  return channelStore().List(ctx);
}

Result<ChannelMessages> ChannelsImpl::History(const Context& ctx,
                                              std::string_view channelID) const {
  return channelStore().History(ctx, channelID);
}

// The same read as History under a second name; the reference goes on as given, and the service
// resolves it.
Result<ChannelMessages> ChannelsImpl::ChannelHistory(const Context& ctx,
                                                     std::string_view ref) const {
  return History(ctx, ref);
}

Result<channels::Channel> ChannelsImpl::CreateChannel(const Context& ctx, std::string_view name,
                                                      std::string_view password) {
  return announced(channelStore().Create(ctx, name, password, app_.Identity()));
}

Result<channels::Channel> ChannelsImpl::JoinChannel(const Context& ctx, std::string_view name,
                                                    std::string_view password) {
  return announced(channelStore().Join(ctx, name, password, app_.Identity()));
}

Result<channels::Channel> ChannelsImpl::PartChannel(const Context& ctx, std::string_view ref) {
  return announced(channelStore().Part(ctx, ref, app_.Identity()));
}

// The contact is looked up before the channel is touched: a fingerprint missing from the contact
// book ends with the contact service's own error, the roster as it was and no event.
Result<channels::Channel> ChannelsImpl::AddChannelMember(const Context& ctx, std::string_view ref,
                                                         std::string_view fingerprint) {
  auto contact =
      contacts::Service(*app_.store_, app_.storageKey_, app_.clock_).Lookup(ctx, fingerprint);
  if (!contact) return Fail(contact.error());
  return announced(channelStore().AddMember(ctx, ref, app_.Identity(), *contact));
}

Result<channels::Channel> ChannelsImpl::RemoveChannelMember(const Context& ctx,
                                                            std::string_view ref,
                                                            std::string_view fingerprint) {
  return announced(channelStore().RemoveMember(ctx, ref, fingerprint, app_.Identity()));
}

// Finds the system note that explains why the local user can no longer post, or nothing if she was
// not removed. It reads stored state only, and SendChannelMessage calls it after a send has
// failed.
std::optional<std::string> ChannelsImpl::removalNote(const Context& ctx,
                                                     std::string_view ref) const {
  auto found = channelStore().Lookup(ctx, ref);
  // Two ways to have no channel: the lookup failed, or it succeeded and found nothing. Both mean
  // no note, and the caller then reports its own error.
  if (!found || !*found) return std::nullopt;
  const channels::Channel& c = **found;
  // The conditions must all hold: not joined, not the owner, and a last transition that is a
  // removal naming this very profile. The removal of somebody else therefore gives no note. The
  // stored fingerprint is trimmed and lower-cased before the comparison, the local one is taken as
  // it is.
  if (c.Joined || c.Role == channels::kRoleOwner ||
      TrimSpace(c.LastTransitionKind) != protocol::kTransitionRemoveMember ||
      ToLower(TrimSpace(c.LastTransitionFingerprint)) != app_.Identity().Fingerprint) {
    return std::nullopt;
  }
  auto history = History(ctx, c.ID);
  if (!history) return std::nullopt;
  const auto& messages = history->second;
  // Messages are in time order, so walking from the end finds the newest note: a member removed,
  // taken back and removed again gets the words of the second removal.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // The kind is checked as well as the text, because a user message could begin with the same
    // words. The prefix must stay in step with the wording the note is stored under; otherwise
    // nothing matches and the sender sees the plain send error.
    if (it->Kind == channels::kMessageKindSystem &&
        it->BodyPlaintext.starts_with("removed local membership from #")) {
      return it->BodyPlaintext;
    }
  }
  return std::nullopt;
}

Result<channels::Channel> ChannelsImpl::RekeyChannel(const Context& ctx, std::string_view ref) {
  return announced(channelStore().Rekey(ctx, ref, app_.Identity()));
}

// Runs the same preparation as a real invite and keeps only the channel, dropping the invite
// material. Callers use the ID of that channel, which settles a reference given by name.
Result<channels::Channel> ChannelsImpl::preflightChannelRefreshInvite(const Context& ctx,
                                                                      std::string_view ref,
                                                                      std::string_view password) {
  auto prepared = exchange::PrepareInvite(channelStore(), ctx, ref, password);
  if (!prepared) return Fail(prepared.error());
  return std::move(prepared->second);
}

// The steps are preflight, change, dispatch. The change receives the id found by the preflight
// instead of the caller's reference, so that the check and the change concern the same channel.
Result<ChannelRefreshSent> ChannelsImpl::changeAndSendRefresh(
    const Context& ctx, std::string_view ref, std::string_view password,
    const std::function<Result<channels::Channel>(const std::string& channelID)>& change) {
  // Nothing changes whose refresh invites could not be made.
  auto preflight = preflightChannelRefreshInvite(ctx, ref, password);
  if (!preflight) return Fail(preflight.error());
  auto changed = change(preflight->ID);
  if (!changed) return Fail(changed.error());
  // By now the change is stored and its event pushed. An error from the dispatch is returned to
  // the caller but takes nothing back, so a caller must not read a failure as "nothing happened".
  auto sent = SendChannelRefreshInvites(ctx, changed->ID, password);
  if (!sent) return Fail(sent.error());
  return ChannelRefreshSent{std::move(*changed), std::move(*sent)};
}

Result<ChannelRefreshSent> ChannelsImpl::RemoveChannelMemberAndSendRefresh(
    const Context& ctx, std::string_view ref, std::string_view fingerprint,
    std::string_view password) {
  // The removed member is told as well: otherwise her channel reads joined, and her posts show
  // as sent while the owner refuses every one of them. She is looked up while still a member.
  std::optional<contacts::Contact> removed;
  // A lookup that fails here is not reported: changeAndSendRefresh resolves the same reference
  // again and returns the error itself.
  if (auto channel = channelStore().Lookup(ctx, ref); channel && *channel) {
    // Normalised for this lookup, so that " AB12 " finds the member stored as "ab12"; the removal
    // below gets the fingerprint as the caller wrote it.
    auto member = channels::lookupMember(channelStore(), ctx, (*channel)->ID,
                                         ToLower(TrimSpace(fingerprint)));
    if (member && *member) {
      // The notice is a direct message and needs a contact to be sent to. A member who is not in
      // the contact book leaves the optional empty: she is still removed, only without a notice.
      auto contact = contacts::Service(*app_.store_, app_.storageKey_, app_.clock_)
                         .Lookup(ctx, (*member)->Fingerprint);
      if (contact) removed = std::move(*contact);
    }
  }
  auto sent = changeAndSendRefresh(ctx, ref, password, [&](const std::string& channelID) {
    return RemoveChannelMember(ctx, channelID, fingerprint);
  });
  // Comes after the removal, so that the invite is prepared from the channel as the removal left
  // it. If the change or the dispatch failed, no notice is sent. A notice that fails does not
  // alter the result returned here.
  if (sent && removed) sendChannelRemovalInvite(ctx, sent->first.ID, *removed, password);
  return sent;
}

// Returns nothing because the removal is already done: whatever goes wrong here is logged and the
// caller's result stands.
void ChannelsImpl::sendChannelRemovalInvite(const Context& ctx, std::string_view channelID,
                                            const contacts::Contact& removed,
                                            std::string_view password) {
  auto prepared = exchange::PrepareInvite(channelStore(), ctx, channelID, password);
  // The invite is generated only if the preparation succeeded; otherwise its error is carried
  // along as the bundle's error, and the next step does the same for the stored message.
  Result<invites::Bundle> bundle = prepared ? [&]() -> Result<invites::Bundle> {
    exchange::PreparedInvite p = std::move(prepared->first);
    // The rekey that came with the removal is what keeps her out: the invite carries a key of
    // no use in its place (the format requires one), and her acceptance of a removal stores none.
    p.SharedKey = channels::freshKeySeed();
    return generateChannelInvite(p, app_.Identity(), "", false);
  }()
      : Result<invites::Bundle>(Fail(prepared.error()));
  Result<messages::StoredMessage> queued =
      bundle ? app_.messaging_->queueDirectMessageToContact(ctx, bundle->InviteString, removed)
             : Result<messages::StoredMessage>(Fail(bundle.error()));
  // One check covers all three failures, to prepare, to generate and to store, since each hands
  // its error on to here.
  if (!queued) {
    app_.logger_.Warn(
        "send channel removal invite",
        {{"channel_id", channelID}, {"member", removed.Fingerprint}, {"error", queued.error()}});
    return;
  }
  // Stored first, so that the direct-message retries deliver it while she is away.
  app_.messaging_->deliverQueuedDirectMessage(ctx, *queued, removed);
}

Result<ChannelRefreshSent> ChannelsImpl::RekeyChannelAndSendRefresh(const Context& ctx,
                                                                    std::string_view ref,
                                                                    std::string_view password) {
  // The reference is used for the preflight alone; the rekey works on the id that came out of it.
  // Nobody leaves the roster, so there is no removal notice to send.
  return changeAndSendRefresh(ctx, ref, password, [&](const std::string& channelID) {
    return RekeyChannel(ctx, channelID);
  });
}

Result<ChannelMembers> ChannelsImpl::ListChannelMembers(const Context& ctx,
                                                        std::string_view ref) const {
  return channels::ListMembers(channelStore(), ctx, ref);
}

// The steps are store, announce, prepare, queue. Only a failure to store is an error for the
// caller; once the message is in the history, later failures are logged and the send counts as
// done.
Result<SentChannelMessage> ChannelsImpl::SendChannelMessage(const Context& ctx,
                                                            std::string_view ref,
                                                            std::string_view body) {
  // Taken once, so that the stored message and its transport form are made with the same identity.
  const identity::LocalIdentity local = app_.Identity();
  const channels::Service store = channelStore();
  auto sent = store.SendMessage(ctx, ref, body, local);
  if (!sent) {
    // A member the owner removed is told why, in the words of her channel's own note.
    if (auto note = removalNote(ctx, ref); note) return Fail(NewError(*note));
    return Fail(sent.error());
  }
  // Announced before any delivery work, so the message appears at once, with or without
  // connectivity.
  announce(sent->second, sent->first);
  auto connectivity = app_.Connectivity();
  if (!connectivity) return std::move(*sent);
  // A reference into the result, so it is valid only until the result is moved out; the log calls
  // below use it before the return.
  const std::string& channelID = sent->second.ID;
  auto prepared = exchange::PrepareTransportMessage(store, ctx, channelID, local, sent->first);
  if (!prepared) {
    app_.logger_.Warn("prepare channel transport",
                      {{"channel_id", channelID}, {"error", prepared.error()}});
    return std::move(*sent);
  }
  // The rows are stored before this returns; the copies go out on connectivity's worker.
  if (auto queued = connectivity->QueueChannelPayload(ctx, prepared->Recipients, prepared->Message);
      !queued) {
    // The message is already stored and announced, so an error returned here would make it look
    // unsent and lead the user to send it twice.
    app_.logger_.Warn("deliver channel transport", {{"channel_id", channelID},
                                                    {"message_id", sent->first.MessageID},
                                                    {"error", queued.error()}});
  }
  return std::move(*sent);
}

Result<channels::RefreshStatusReport> ChannelsImpl::ChannelRefreshStatusReport(
    const Context& ctx, std::string_view ref) const {
  auto presence = channelStore().PresenceReport(ctx, ref);
  if (!presence) return Fail(presence.error());
  const auto cfg = app_.Config();
  // An own copy, since the default may replace it. The report shows this text: "  90m " becomes
  // "90m", an empty value becomes "24h", and "soon" stays "soon" with a delay of zero.
  std::string after(TrimSpace(cfg->Channels.AutoResendRefreshAfter));
  if (after.empty()) after = "24h";
  // A value that does not parse shows as configured, with no delay.
  auto delay = parseMailboxDuration(after, kResendAfterKey);
  return channels::BuildRefreshStatusReport(*presence, app_.clock_.Now(),
                                            cfg->Channels.AutoResendRefreshDm, after,
                                            delay ? *delay : Duration::zero());
}

Result<std::vector<channels::RefreshStatusReport>> ChannelsImpl::ListChannelRefreshStatusReports(
    const Context& ctx) const {
  auto all = ListChannels(ctx);
  if (!all) return Fail(all.error());
  std::vector<channels::RefreshStatusReport> out;
  out.reserve(all->size());
  for (const auto& channel : *all) {
    auto report = ChannelRefreshStatusReport(ctx, channel.ID);
    // One channel whose report fails ends the whole list with its error; no partial list is
    // returned.
    if (!report) return Fail(report.error());
    out.push_back(std::move(*report));
  }
  // Stable, so that channels of equal urgency keep the order of ListChannels, oldest first and
  // then by name.
  std::ranges::stable_sort(out, channels::LessRefreshStatusReport);
  return out;
}

Result<channels::RefreshOverviewReport> ChannelsImpl::ChannelRefreshOverviewReport(
    const Context& ctx) const {
  auto reports = ListChannelRefreshStatusReports(ctx);
  if (!reports) return Fail(reports.error());
  // The limit bounds the channels named, not those counted: with seven channels the total is seven
  // and five are named.
  return channels::BuildRefreshOverviewReport(*reports, kOverviewUrgentChannels);
}

Result<ChannelDeliveries> ChannelsImpl::ChannelDeliveryQueue(const Context& ctx,
                                                             std::string_view ref,
                                                             int limit) const {
  return exchange::DeliveryQueue(channelStore(), ctx, ref, limit);
}

Result<ChannelDeliveries> ChannelsImpl::ChannelDeliveryHistory(const Context& ctx,
                                                               std::string_view ref,
                                                               int limit) const {
  return exchange::DeliveryHistory(channelStore(), ctx, ref, limit);
}

// Carries out one action on one delivery row. The action is a plain function taking the store, the
// context, the full row id and the current time, and it decides itself whether the row's state
// allows it.
Result<exchange::Delivery> ChannelsImpl::mailboxAction(const Context& ctx, std::string_view ref,
                                                       mailboxActionFn action) {
  const channels::Service store = channelStore();
  auto found = exchange::LookupDeliveryByPrefix(store, ctx, ref);
  if (!found) return Fail(found.error());
  // The shared error value itself is returned, so that callers can recognise it by comparison. An
  // ambiguous prefix is a different case and has already come back as the lookup's own error.
  if (!*found) return Fail(exchange::ErrDeliveryNotFound);
  // From here on the full id is used: a prefix that was unique a moment ago may match a second row
  // once another message is tracked.
  const std::string id = (*found)->DeliveryID;
  if (auto done = action(store, ctx, id, app_.clock_.Now()); !done) return Fail(done.error());
  // Read again because the copy found above dates from before the action; the caller is to see the
  // new hold reason and payload.
  auto now = exchange::LookupDelivery(store, ctx, id);
  if (!now) return Fail(now.error());
  // The row may have gone between the action and this read, which is reported like a reference
  // that matches nothing.
  if (!*now) return Fail(exchange::ErrDeliveryNotFound);
  return std::move(**now);
}

Result<exchange::Delivery> ChannelsImpl::RetryChannelMailbox(const Context& ctx,
                                                             std::string_view ref) {
  return mailboxAction(ctx, ref, exchange::ForceMailboxRetryNow);
}

Result<exchange::Delivery> ChannelsImpl::DiscardChannelMailbox(const Context& ctx,
                                                               std::string_view ref) {
  return mailboxAction(ctx, ref, exchange::DiscardMailboxRetry);
}

// Accepts a row that was discarded, but refuses one already pruned, with the exchange function's
// error passed on unchanged.
Result<exchange::Delivery> ChannelsImpl::PurgeChannelMailbox(const Context& ctx,
                                                             std::string_view ref) {
  return mailboxAction(ctx, ref, exchange::PurgeMailboxRetry);
}

// Leaves the row in place with its payload emptied, so the message can no longer be sent from it.
Result<exchange::Delivery> ChannelsImpl::PruneChannelMailbox(const Context& ctx,
                                                             std::string_view ref) {
  return mailboxAction(ctx, ref, exchange::PruneMailboxRetry);
}

}  // namespace norvex::app
