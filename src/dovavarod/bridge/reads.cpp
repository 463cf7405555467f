/*
 * Answers the bridge's queries, plus one contact update, by calling the core's modules and shaping
 * what they return into bridge records. Each Backend method first needs core_ and fails with
 * ErrNoCore without it; a module's error is passed on in place of a partial result. Channel lists
 * share one sort, and the two activity methods share one rule for unset times, so their orderings
 * agree.
 */
#include <algorithm>

#include "dovavarod/bridge/backend.h"
#include "dovavarod/bridge/bridge_internal.h"
#include "norvex/base/text.h"

namespace dovavarod::bridge {

using norvex::Context;
using norvex::Fail;
using norvex::Result;
using norvex::TrimSpace;
using norvex::channels::Channel;
using norvex::contacts::Contact;

namespace {

// Gives a view into the contact's own text, so the contact must outlive the label. A nickname of
// only white space trims to nothing and the fingerprint stands in for it.
std::string_view contactLabel(const Contact& c) {
  const std::string_view nick = TrimSpace(c.Nickname);
  return nick.empty() ? std::string_view(c.Fingerprint) : nick;
}

// Compares trimmed, lower-cased names, so " beta" and "Alpha" come out as Alpha, beta. Equal names
// are ordered by ID, which keeps the list from depending on the order the module returned.
void sortChannels(std::vector<Channel>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Channel& a, const Channel& b) {
    const std::string ka = norvex::ToLower(TrimSpace(a.Name));
    const std::string kb = norvex::ToLower(TrimSpace(b.Name));
    if (ka != kb) return ka < kb;
    return a.ID < b.ID;
  });
}

}  // namespace

// Maps an unset time to the Unix epoch, so it compares as older than a message sent after 1970 and
// needs no special case in the sorts.
norvex::Time comparableNotificationTime(norvex::Time t) {
  // Time carries no monotonic reading and is always an absolute UTC instant here.
  return t.IsZero() ? norvex::Time::FromUnix(0) : t;
}

Result<bridge::Snapshot> Backend::Snapshot(const Context& ctx) {
  if (!core_) return Fail(ErrNoCore);
  const auto local = core_->Identity();
  const auto cfg = core_->Config();
  bridge::Snapshot snap;
  // The configured peer count is only a starting value. With 3 configured peers and a live DHT
  // list of 5 the snapshot shows 5; with no DHT state or an empty live list it stays 3.
  snap.DHTBootstrapPeers = static_cast<int>(cfg->Discovery.DhtBootstrap.size());
  if (const auto st = core_->NetworkModule().DHTState()) {
    if (!st->LastPublishedAt.IsZero()) {
      // A recorded publish time shows that publishing has worked, so earlier warnings about it are
      // dropped. This read therefore changes the backend's warnings, and it must run before
      // startupWarningsSnapshot below or the snapshot would still carry them.
      removeStartupWarningsWithPrefix("publish self:");
      snap.DHTPublished = true;
    }
    if (!st->BootstrapPeers.empty())
      snap.DHTBootstrapPeers = static_cast<int>(st->BootstrapPeers.size());
    snap.DHTRoutingPeers = st->RoutingPeers;
  }
  std::tie(snap.RuntimePhase, snap.RemoteBrowseReady) = runtimeBrowseStatusSnapshot();

  auto contacts = core_->MessagingModule().ListContacts(ctx);
  if (!contacts) return Fail(contacts.error());
  // Labels are compared as written, case included, unlike channel names. Contacts with the same
  // label fall back on the fingerprint.
  std::stable_sort(contacts->begin(), contacts->end(), [](const Contact& a, const Contact& b) {
    const std::string_view la = contactLabel(a);
    const std::string_view lb = contactLabel(b);
    if (la != lb) return la < lb;
    return a.Fingerprint < b.Fingerprint;
  });
  // Only the number of channels goes into the snapshot, yet a failure to list them still fails the
  // whole call.
  auto channels = core_->ChannelsModule().ListChannels(ctx);
  if (!channels) return Fail(channels.error());

  snap.Identity = local.Fingerprint;
  snap.DisplayName = std::string(TrimSpace(local.DisplayName));
  snap.Description = std::string(TrimSpace(local.Description));
  snap.Age = local.Age;
  snap.Profile = cfg->Profile;
  snap.Contacts = std::move(*contacts);
  snap.PeerCount = static_cast<int>(core_->NetworkModule().MDNSPeerCount());
  snap.ChannelCount = static_cast<int>(channels->size());
  snap.Build = norvex::version::Current();
  snap.StartupWarnings = startupWarningsSnapshot();
  snap.DHTEnabled = cfg->Discovery.DhtEnabled;
  return snap;
}

Result<std::vector<Channel>> Backend::Channels(const Context& ctx) {
  if (!core_) return Fail(ErrNoCore);
  auto list = core_->ChannelsModule().ListChannels(ctx);
  if (!list) return Fail(list.error());
  sortChannels(*list);
  return list;
}

Result<bridge::Conversation> Backend::Conversation(const Context& ctx,
                                                   std::string_view fingerprint) {
  if (!core_) return Fail(ErrNoCore);
  auto contact = core_->MessagingModule().LookupContact(ctx, TrimSpace(fingerprint));
  if (!contact) return Fail(contact.error());
  auto messages = core_->MessagingModule().ListConversation(ctx, contact->Fingerprint);
  if (!messages) return Fail(messages.error());
  // The contact is moved only here, after its stored fingerprint has served to fetch the messages.
  return bridge::Conversation{std::move(*messages), std::move(*contact)};
}

Result<std::vector<norvex::files::Transfer>> Backend::FileTransfers(const Context& ctx,
                                                                    std::string_view conversationID,
                                                                    int limit) {
  if (!core_) return Fail(ErrNoCore);
  auto list = core_->FilesModule().ListTransfers(ctx, TrimSpace(conversationID), limit);
  if (!list) return Fail(list.error());
  // Most recently updated first, with the higher transfer ID winning a tie. The limit is handed to
  // the module, so this sort reorders only the transfers it returned.
  std::stable_sort(list->begin(), list->end(), [](const auto& a, const auto& b) {
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.TransferID > b.TransferID;
  });
  return list;
}

Result<Contact> Backend::LookupContact(const Context& ctx, std::string_view fingerprint) {
  if (!core_) return Fail(ErrNoCore);
  return core_->MessagingModule().LookupContact(ctx, TrimSpace(fingerprint));
}

Result<Contact> Backend::SetContactVerified(const Context& ctx, std::string_view fingerprint,
                                            bool verified) {
  if (!core_) return Fail(ErrNoCore);
  return core_->MessagingModule().SetContactVerified(ctx, TrimSpace(fingerprint), verified);
}

Result<bridge::ChannelConversation> Backend::ChannelConversation(const Context& ctx,
                                                                 std::string_view channelID) {
  if (!core_) return Fail(ErrNoCore);
  auto history = core_->ChannelsModule().History(ctx, TrimSpace(channelID));
  if (!history) return Fail(history.error());
  // The history pair holds the messages second, while ChannelConversation takes them first, hence
  // the swapped order.
  return bridge::ChannelConversation{std::move(history->second), std::move(history->first)};
}

// Collects, per contact, the last message for previews and times, and the last inbound message for
// notifications. One conversation that cannot be read fails the whole call.
Result<ConversationActivity> Backend::LatestConversationActivity(const Context& ctx) {
  if (!core_) return Fail(ErrNoCore);
  auto contacts = core_->MessagingModule().ListContacts(ctx);
  if (!contacts) return Fail(contacts.error());
  std::stable_sort(contacts->begin(), contacts->end(), [](const Contact& a, const Contact& b) {
    return contactLabel(a) < contactLabel(b);
  });
  ConversationActivity out;
  for (const Contact& c : *contacts) {
    auto messages = core_->MessagingModule().ListConversation(ctx, c.Fingerprint);
    if (!messages) return Fail(messages.error());
    // A contact without messages gets no entry in the maps, so readers must allow for a missing
    // fingerprint.
    if (messages->empty()) continue;
    const auto& newest = messages->back();
    // A message with a blank ID still becomes the preview but records no time.
    if (!TrimSpace(newest.MessageID).empty()) {
      out.Times[c.Fingerprint] = comparableNotificationTime(newest.CreatedAt);
    }
    out.Previews[c.Fingerprint] = newest;
    // Walks back from the end to the last inbound message with an ID. For inbound m1, inbound m2,
    // outbound m3 the preview is m3 and the notification is m2.
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
      if (it->Direction == norvex::messages::kDirectionInbound &&
          !TrimSpace(it->MessageID).empty()) {
        out.Notifications.push_back(InboundNotification{c, *it});
        break;
      }
    }
  }
  // Oldest first, unset times leading: times 50, unset, 20 become unset, 20, 50.
  std::stable_sort(out.Notifications.begin(), out.Notifications.end(),
                   [](const InboundNotification& a, const InboundNotification& b) {
                     const auto ta = comparableNotificationTime(a.Message.CreatedAt);
                     const auto tb = comparableNotificationTime(b.Message.CreatedAt);
                     if (ta != tb) return ta < tb;
                     return a.Contact.Fingerprint < b.Contact.Fingerprint;
                   });
  return out;
}

Result<ChannelActivity> Backend::LatestChannelActivity(const Context& ctx) {
  if (!core_) return Fail(ErrNoCore);
  auto channels = core_->ChannelsModule().ListChannels(ctx);
  if (!channels) return Fail(channels.error());
  sortChannels(*channels);
  ChannelActivity out;
  for (const Channel& ch : *channels) {
    auto history = core_->ChannelsModule().History(ctx, ch.ID);
    if (!history) return Fail(history.error());
    const auto& messages = history->second;
    // Here an unset time drops both the time and the preview, whereas a contact's preview is kept.
    if (messages.empty() || messages.back().CreatedAt.IsZero()) continue;
    out.Times[ch.ID] = comparableNotificationTime(messages.back().CreatedAt);
    out.Previews[ch.ID] = messages.back();
  }
  // Moved after the loop, which still reads the list. It holds every channel, including those
  // skipped above.
  out.Channels = std::move(*channels);
  return out;
}

}  // namespace dovavarod::bridge
