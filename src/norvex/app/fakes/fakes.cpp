#include "norvex/app/fakes/fakes.h"

#include <algorithm>
#include <utility>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/channels/presence.h"
#include "norvex/channels/refresh_status.h"
#include "norvex/diagnostics/snapshot.h"
#include "norvex/discovery/dht/service.h"

namespace norvex::app::testing {

// Returns a copy made under the lock, so the caller can walk it while other threads keep
// recording. Names appear in call order, including calls that went on to fail.
std::vector<std::string> FakeCalls::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// The error stays in force for each later call of that operation until ClearFailure removes it.
// Setting a second error for the same name replaces the first. The name must match the string
// passed to enter exactly, including its case, as in "sendDirectMessageToContact".
void FakeCalls::FailOperation(std::string_view operation, Error err) {
  std::lock_guard lock(mu_);
  failures_.insert_or_assign(std::string(operation), std::move(err));
}

// Clearing an operation that has no scripted error does nothing.
void FakeCalls::ClearFailure(std::string_view operation) {
  std::lock_guard lock(mu_);
  if (auto it = failures_.find(operation); it != failures_.end()) failures_.erase(it);
}

// Takes no lock itself, so the caller must already hold mu_. It is const so that const queries can
// record themselves too, which means calls_ has to be mutable. The name is stored before the
// failure lookup, so a call that is scripted to fail still shows up in Calls.
std::optional<Error> FakeCalls::enter(std::string_view operation) const {
  calls_.emplace_back(operation);
  if (auto it = failures_.find(operation); it != failures_.end()) return it->second;
  return std::nullopt;
}

// --- Messaging ---

FakeMessaging::FakeMessaging(EventQueue* events, Clock& clock) : events_(events), clock_(clock) {}

// With a null queue the event is dropped, so a test that doesn't look at events can pass nullptr.
// Call it after releasing mu_, as the methods below do, so the queue never runs under this fake's
// lock.
void FakeMessaging::push(AppEvent event) {
  if (events_ != nullptr) events_->Push(std::move(event));
}

// Seeds the contact without recording a call or pushing an event. A contact with the same
// fingerprint is replaced.
void FakeMessaging::AddContact(contacts::Contact contact) {
  std::lock_guard lock(mu_);
  contacts_.insert_or_assign(contact.Fingerprint, std::move(contact));
}

// Stores the message exactly as given: no ID is drawn from nextID_, so a test that seeds messages
// picks its own IDs.
void FakeMessaging::AddMessage(messages::StoredMessage message) {
  std::lock_guard lock(mu_);
  messages_.push_back(std::move(message));
}

// Moves the change counter as a real request would, so ContactRequestsStamp shows the seeded
// entry, but no event is pushed.
void FakeMessaging::AddContactRequest(contactrequests::Request request) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(request));
  ++requestChanges_;
}

// Sets the pair that AcceptInvite hands out. It isn't used up by a call, so repeated accepts give
// the same result until this is called again.
void FakeMessaging::SetAcceptedInvite(contacts::Contact contact, invites::Verified invite) {
  std::lock_guard lock(mu_);
  acceptedInvite_.emplace(std::move(contact), std::move(invite));
}

// Looks the contact up and leaves the rest to sendDirectMessageToContact. A successful call
// therefore records two names, "SendDirectMessage" and then "sendDirectMessageToContact", and a
// scripted failure on either one makes the send fail.
Result<SentDirectMessage> FakeMessaging::SendDirectMessage(const Context& ctx,
                                                           std::string_view conversationID,
                                                           std::string_view text) {
  // Declared outside the block because the copy must outlive the lock. The helper below takes mu_
  // itself, so the lock has to be gone before it is called, and a reference into contacts_ would
  // no longer be protected.
  contacts::Contact contact;
  {
    std::lock_guard lock(mu_);
    if (auto failed = enter("SendDirectMessage")) return Fail(*failed);
    auto it = contacts_.find(conversationID);
    if (it == contacts_.end()) return Fail(Errorf("unknown contact %s", conversationID));
    contact = it->second;
  }
  auto sent = sendDirectMessageToContact(ctx, text, contact);
  if (!sent) return Fail(sent.error());
  return SentDirectMessage{std::move(*sent), std::move(contact)};
}

// Doesn't check that the contact is in contacts_; it files the message under whatever fingerprint
// the contact carries. The message starts as pending and stays so until RetryPendingDeliveries
// runs.
Result<messages::StoredMessage> FakeMessaging::sendDirectMessageToContact(
    const Context&, std::string_view text, const contacts::Contact& contact) {
  messages::StoredMessage message;
  {
    std::lock_guard lock(mu_);
    if (auto failed = enter("sendDirectMessageToContact")) return Fail(*failed);
    // nextID_ is shared with SendContactRequest, so numbers are unique across both but not
    // consecutive within one kind. If the counter stands at 7, this message becomes
    // "fake-message-7" and a request sent next becomes "fake-request-8".
    message.ID = nextID_++;
    message.MessageID = Sprintf("fake-message-%d", message.ID);
    message.ConversationID = contact.Fingerprint;
    message.Direction = std::string(messages::kDirectionOutbound);
    message.RecipientFingerprint = contact.Fingerprint;
    message.BodyPlaintext = std::string(text);
    message.CreatedAt = clock_.Now();
    message.DeliveryState = std::string(messages::kStatePending);
    // A copy goes into the store because the same message is still needed for the event and the
    // return value.
    messages_.push_back(message);
  }
  push(MessageStored{message.ConversationID, message, contact});
  return message;
}

// Marks every outbound message that isn't yet delivered as delivered in one pass, whatever limit
// was passed. A second call right afterwards finds nothing left and reports 0. A scripted failure
// comes back in pass.Err, since the return type is not a Result, and no message is touched.
connectivity::RetryPass FakeMessaging::RetryPendingDeliveries(const Context&, int) {
  std::vector<messages::StoredMessage> delivered;
  connectivity::RetryPass pass;
  {
    std::lock_guard lock(mu_);
    if (auto failed = enter("RetryPendingDeliveries")) {
      pass.Err = *failed;
      return pass;
    }
    for (auto& m : messages_) {
      if (m.Direction != messages::kDirectionOutbound ||
          m.DeliveryState == messages::kStateDelivered)
        continue;
      m.DeliveryState = std::string(messages::kStateDelivered);
      m.AckedAt = clock_.Now();
      // Copied after the state and ack time are set, so the event carries the delivered version of
      // the message.
      delivered.push_back(m);
    }
  }
  pass.Delivered = static_cast<int>(delivered.size());
  // Braced initialisers are evaluated left to right, so ConversationID is read before m is moved
  // from. Swapping the two, or using a plain function call with the same arguments, would lose
  // that guarantee.
  for (auto& m : delivered) push(DeliveryChanged{m.ConversationID, std::move(m)});
  return pass;
}

// An empty kind counts as a direct message invite, and any kind other than that one is refused.
// The invite string and short code are fixed, so two calls give identical bundles.
Result<invites::Bundle> FakeMessaging::CreateInvite(std::string_view kind) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("CreateInvite")) return Fail(*failed);
  if (!kind.empty() && kind != invites::kKindDirectMessage) {
    return Fail(unsupportedInviteKindError(kind));
  }
  invites::Bundle bundle;
  bundle.Kind = std::string(invites::kKindDirectMessage);
  bundle.InviteString = "fake-invite";
  bundle.ShortCode = "FAKE-CODE";
  return bundle;
}

// The invite text is ignored; the result is the pair from SetAcceptedInvite, and without one the
// call fails. On success the contact is added, or overwrites the one with the same fingerprint,
// before the event goes out, so a listener that reacts with LookupContact finds it.
Result<std::pair<contacts::Contact, invites::Verified>> FakeMessaging::AcceptInvite(
    const Context&, std::string_view) {
  std::pair<contacts::Contact, invites::Verified> accepted;
  {
    std::lock_guard lock(mu_);
    if (auto failed = enter("AcceptInvite")) return Fail(*failed);
    if (!acceptedInvite_) return Fail(NewError("fake: no invite accepted"));
    accepted = *acceptedInvite_;
    contacts_.insert_or_assign(accepted.first.Fingerprint, accepted.first);
  }
  // The second field is true only when the contact was taken away, as in RemoveContact; additions
  // and edits pass false.
  push(ContactChanged{accepted.first, false});
  return accepted;
}

Result<std::vector<contacts::Contact>> FakeMessaging::ListContacts(const Context&) const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("ListContacts")) return Fail(*failed);
  std::vector<contacts::Contact> out;
  for (const auto& [fingerprint, contact] : contacts_) out.push_back(contact);
  return out;
}

// The fingerprint must match in full. There is no prefix matching here, unlike the receipt lookup.
Result<contacts::Contact> FakeMessaging::LookupContact(const Context&,
                                                       std::string_view fingerprint) const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("LookupContact")) return Fail(*failed);
  auto it = contacts_.find(fingerprint);
  if (it == contacts_.end()) return Fail(Errorf("unknown contact %s", fingerprint));
  return it->second;
}

// Changes the stored contact and pushes an event even when the flag already had the requested
// value.
Result<contacts::Contact> FakeMessaging::SetContactVerified(const Context&,
                                                            std::string_view fingerprint,
                                                            bool verified) {
  contacts::Contact changed;
  {
    std::lock_guard lock(mu_);
    if (auto failed = enter("SetContactVerified")) return Fail(*failed);
    auto it = contacts_.find(fingerprint);
    if (it == contacts_.end()) return Fail(Errorf("unknown contact %s", fingerprint));
    it->second.Verified = verified;
    changed = it->second;
  }
  push(ContactChanged{changed, false});
  return changed;
}

void FakeMessaging::AddQueuedReceipt(receipts::QueuedEnvelope receipt) {
  std::lock_guard lock(mu_);
  receipts_.push_back(std::move(receipt));
}

// Finds a receipt by its full MessageID or by a prefix that fits only one entry, and returns its
// index. The scan ends at whichever comes first, an exact ID or a second prefix match. With
// entries "abc" and "xyz" the id "ab" gives 0; with "abc" and "abd" it is reported as ambiguous.
// The index is good only while the caller keeps holding mu_.
Result<size_t> FakeMessaging::findReceiptLocked(std::string_view id) const {
  id = TrimSpace(id);
  std::optional<size_t> match;
  // The empty test is part of the loop condition because every string starts with the empty
  // string. A blank id thus skips the loop and ends as not found instead of matching the first
  // receipt.
  for (size_t i = 0; !id.empty() && i < receipts_.size(); ++i) {
    if (receipts_[i].MessageID == id) return i;
    if (!receipts_[i].MessageID.starts_with(id)) continue;
    if (match) return Fail(Errorf("queued delivery receipt prefix %q is ambiguous", id));
    match = i;
  }
  if (!match) return Fail(receipts::ErrQueuedReceiptNotFound);
  return *match;
}

// Only rewrites the receipt's bookkeeping: the attempt count is set to 1 rather than raised, and
// the next attempt becomes due now. The receipt stays in the queue, nothing is sent and no event
// is pushed.
Result<receipts::QueuedEnvelope> FakeMessaging::RetryReceiptQueue(const Context&,
                                                                  std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("RetryReceiptQueue")) return Fail(*failed);
  auto found = findReceiptLocked(id);
  if (!found) return Fail(found.error());
  receipts::QueuedEnvelope& r = receipts_[*found];
  r.AttemptCount = 1;
  r.NextAttemptAt = clock_.Now();
  r.UpdatedAt = clock_.Now();
  return r;
}

Result<receipts::QueuedEnvelope> FakeMessaging::DiscardReceiptQueue(const Context&,
                                                                    std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("DiscardReceiptQueue")) return Fail(*failed);
  auto found = findReceiptLocked(id);
  if (!found) return Fail(found.error());
  // The entry is moved out before the erase, because erasing shifts the later receipts down and
  // the slot would then hold another one or none.
  receipts::QueuedEnvelope r = std::move(receipts_[*found]);
  receipts_.erase(receipts_.begin() + static_cast<std::ptrdiff_t>(*found));
  return r;
}

// Messages and requests that refer to the contact are kept, so ListConversation still returns the
// old conversation afterwards.
Result<void> FakeMessaging::RemoveContact(const Context&, std::string_view fingerprint) {
  contacts::Contact removed;
  {
    std::lock_guard lock(mu_);
    if (auto failed = enter("RemoveContact")) return Fail(*failed);
    auto it = contacts_.find(fingerprint);
    if (it == contacts_.end()) return Fail(Errorf("unknown contact %s", fingerprint));
    // Moved out before the erase so the event can still carry the full contact once the map entry
    // is gone.
    removed = std::move(it->second);
    contacts_.erase(it);
  }
  push(ContactChanged{removed, true});
  return {};
}

// An unknown fingerprint gives an empty list, not an error. Messages come back in the order they
// were stored; CreatedAt is not used for sorting.
Result<std::vector<messages::StoredMessage>> FakeMessaging::ListConversation(
    const Context&, std::string_view fingerprint) const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("ListConversation")) return Fail(*failed);
  std::vector<messages::StoredMessage> out;
  for (const auto& m : messages_) {
    if (m.ConversationID == fingerprint) out.push_back(m);
  }
  return out;
}

Result<std::vector<contactrequests::Request>> FakeMessaging::ListContactRequests(
    const Context&) const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("ListContactRequests")) return Fail(*failed);
  return requests_;
}

// A counter that goes up by one whenever a request is added, sent or answered. A caller can
// compare it with the value it saw last and skip ListContactRequests when they are equal. Any new
// code that changes requests_ must bump requestChanges_ too, or such a caller would keep a stale
// list.
Result<uint64_t> FakeMessaging::ContactRequestsStamp(const Context&) const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("ContactRequestsStamp")) return Fail(*failed);
  return requestChanges_;
}

// The peer must already be a contact. Sending twice to the same peer stores two separate pending
// requests, each with its own ID.
Result<ContactRequestWithContact> FakeMessaging::SendContactRequest(const Context&,
                                                                    std::string_view fingerprint,
                                                                    std::string_view note) {
  ContactRequestWithContact out;
  {
    std::lock_guard lock(mu_);
    if (auto failed = enter("SendContactRequest")) return Fail(*failed);
    auto it = contacts_.find(fingerprint);
    if (it == contacts_.end()) return Fail(Errorf("unknown contact %s", fingerprint));
    out.Contact = it->second;
    out.Request.RequestID = Sprintf("fake-request-%d", nextID_++);
    out.Request.Direction = std::string(contactrequests::kDirectionOutbound);
    out.Request.PeerFingerprint = out.Contact.Fingerprint;
    out.Request.PeerNickname = out.Contact.Nickname;
    out.Request.Note = std::string(note);
    out.Request.State = std::string(contactrequests::kStatePending);
    out.Request.CreatedAt = out.Request.UpdatedAt = clock_.Now();
    requests_.push_back(out.Request);
    ++requestChanges_;
  }
  // The contact part of the event is left empty for a request that was sent or rejected; only
  // accepting one fills it in.
  push(ContactRequestChanged{out.Request, {}});
  return out;
}

// Shared by accept and reject, and the caller must hold mu_. It records the call under the name it
// was given, then stamps the new state and moves the change counter. The request's current state
// is not looked at, so only an unknown ID or a scripted error makes it fail.
Result<contactrequests::Request> FakeMessaging::answer(std::string_view operation,
                                                       std::string_view requestID,
                                                       std::string_view state) {
  if (auto failed = enter(operation)) return Fail(*failed);
  auto it = std::ranges::find_if(
      requests_, [&](const contactrequests::Request& r) { return r.RequestID == requestID; });
  if (it == requests_.end()) return Fail(Errorf("unknown contact request %s", requestID));
  it->State = std::string(state);
  it->UpdatedAt = clock_.Now();
  it->RespondedAt = it->UpdatedAt;
  ++requestChanges_;
  return *it;
}

// Answers the request and turns its peer into a contact in one locked step, so no other caller
// sees an accepted request whose peer is still unknown.
Result<ContactRequestWithContact> FakeMessaging::AcceptContactRequest(const Context&,
                                                                      std::string_view requestID) {
  ContactRequestWithContact out;
  {
    std::lock_guard lock(mu_);
    auto answered = answer("AcceptContactRequest", requestID, contactrequests::kStateAccepted);
    if (!answered) return Fail(answered.error());
    out.Request = std::move(*answered);
    // The subscript creates an empty contact when the peer is new and returns the stored one
    // otherwise. An existing nickname is kept: if the contact is already called "Ann" and the
    // request says "A.", it stays "Ann". Other fields, such as Verified, are left alone.
    auto& contact = contacts_[out.Request.PeerFingerprint];
    contact.Fingerprint = out.Request.PeerFingerprint;
    if (contact.Nickname.empty()) contact.Nickname = out.Request.PeerNickname;
    out.Contact = contact;
  }
  // The request event goes first and the contact event second; a test that reads the queue sees
  // them in this order.
  push(ContactRequestChanged{out.Request, out.Contact});
  push(ContactChanged{out.Contact, false});
  return out;
}

Result<contactrequests::Request> FakeMessaging::RejectContactRequest(const Context&,
                                                                     std::string_view requestID) {
  // Starts with a placeholder value because the real result is assigned inside the locked block
  // and used after it. The event is pushed only if the answer succeeded.
  Result<contactrequests::Request> answered = contactrequests::Request{};
  {
    std::lock_guard lock(mu_);
    answered = answer("RejectContactRequest", requestID, contactrequests::kStateRejected);
  }
  if (answered) push(ContactRequestChanged{*answered, {}});
  return answered;
}

// --- Channels ---

FakeChannels::FakeChannels(EventQueue* events, Clock& clock) : events_(events), clock_(clock) {}

// Const because it only uses the queue pointer and changes no member. A null queue drops the
// event.
void FakeChannels::push(AppEvent event) const {
  if (events_ != nullptr) events_->Push(std::move(event));
}

// Seeds a channel together with its history and pushes no event. Duplicates aren't checked here;
// if two channels share an ID or name, findLocked returns the one added first.
void FakeChannels::AddChannel(channels::Channel channel, std::vector<channels::Message> messages) {
  std::lock_guard lock(mu_);
  channels_.emplace_back(std::move(channel), std::move(messages));
}

// Members live in one list for all channels and are tied to theirs by ChannelID. Set it to the
// channel's ID and not its name, since the queries compare it with the ID.
void FakeChannels::AddMember(channels::Member member) {
  std::lock_guard lock(mu_);
  members_.push_back(std::move(member));
}

// Like the members, deliveries sit in one list and are matched to a channel by ChannelID.
void FakeChannels::AddDelivery(exchange::Delivery delivery) {
  std::lock_guard lock(mu_);
  deliveries_.push_back(std::move(delivery));
}

// Accepts either the ID or the name, without trimming or ignoring case, and returns null when
// nothing fits. The pointer leads into channels_, so use it only under the lock held for the
// lookup and not after a channel has been added.
ChannelMessages* FakeChannels::findLocked(std::string_view ref) {
  for (auto& history : channels_) {
    if (history.first.ID == ref || history.first.Name == ref) return &history;
  }
  return nullptr;
}

const ChannelMessages* FakeChannels::findLocked(std::string_view ref) const {
  // The cast only lets both overloads share one search. The non-const version changes nothing, and
  // the result is returned as const again.
  return const_cast<FakeChannels*>(this)->findLocked(ref);
}

Result<std::vector<channels::Channel>> FakeChannels::ListChannels(const Context&) const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("ListChannels")) return Fail(*failed);
  std::vector<channels::Channel> out;
  for (const auto& [channel, messages] : channels_) out.push_back(channel);
  return out;
}

// Does the same lookup as ChannelHistory. The two differ in the name they record, so each can be
// scripted to fail on its own.
Result<ChannelMessages> FakeChannels::History(const Context&, std::string_view channelID) const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("History")) return Fail(*failed);
  if (const auto* found = findLocked(channelID)) return *found;
  return Fail(Errorf("unknown channel %s", channelID));
}

Result<ChannelMessages> FakeChannels::ChannelHistory(const Context&, std::string_view ref) const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("ChannelHistory")) return Fail(*failed);
  if (const auto* found = findLocked(ref)) return *found;
  return Fail(Errorf("unknown channel %s", ref));
}

// Common path for edits to one channel: record, look up, apply the change in place, return a copy
// of the edited channel. The callback runs with mu_ held, so it may touch members directly, as the
// add and remove calls do, but must not call a public method that takes the lock. On a scripted
// error or an unknown channel it doesn't run at all.
Result<channels::Channel> FakeChannels::changeLocked(
    std::string_view operation, std::string_view ref,
    const std::function<void(channels::Channel&)>& change) {
  if (auto failed = enter(operation)) return Fail(*failed);
  auto* found = findLocked(ref);
  if (found == nullptr) return Fail(Errorf("unknown channel %s", ref));
  change(found->first);
  return found->first;
}

// The name is used as the ID too, so a created channel can be found either way. The password
// itself isn't kept; it only decides whether the channel is marked as protected.
Result<channels::Channel> FakeChannels::CreateChannel(const Context&, std::string_view name,
                                                      std::string_view password) {
  Result<channels::Channel> made;
  {
    std::lock_guard lock(mu_);
    if (auto failed = enter("CreateChannel")) return Fail(*failed);
    // The lookup covers names and IDs, so a new channel is also refused when its name equals the
    // ID of a seeded one.
    if (findLocked(name) != nullptr) return Fail(Errorf("channel #%s already exists", name));
    channels::Channel c;
    c.ID = std::string(name);
    c.Name = std::string(name);
    c.PasswordProtected = !password.empty();
    c.CreatedBy = "local";
    c.Role = "owner";
    c.Joined = true;
    c.CreatedAt = clock_.Now();
    c.JoinedAt = c.CreatedAt;
    // The key version starts at 1, so the first rekey or member removal brings it to 2.
    c.KeyVersion = 1;
    channels_.emplace_back(c, std::vector<channels::Message>{});
    made = c;
  }
  push(ChannelChanged{*made, std::nullopt});
  return made;
}

// Only marks a known channel as joined. A name that isn't in channels_ is an error and creates
// nothing, the password isn't compared with anything, and no event is pushed.
Result<channels::Channel> FakeChannels::JoinChannel(const Context&, std::string_view name,
                                                    std::string_view) {
  std::lock_guard lock(mu_);
  return changeLocked("JoinChannel", name, [&](channels::Channel& c) {
    c.Joined = true;
    c.JoinedAt = clock_.Now();
  });
}

// Clears the joined flag only; the channel, its history and its members stay.
Result<channels::Channel> FakeChannels::PartChannel(const Context&, std::string_view ref) {
  std::lock_guard lock(mu_);
  return changeLocked("PartChannel", ref, [](channels::Channel& c) { c.Joined = false; });
}

// The given fingerprint also serves as the nickname. Adding a member raises only MemberVersion,
// whereas removing one raises KeyVersion as well.
Result<channels::Channel> FakeChannels::AddChannelMember(const Context&, std::string_view ref,
                                                         std::string_view fingerprint) {
  std::lock_guard lock(mu_);
  return changeLocked("AddChannelMember", ref, [&](channels::Channel& c) {
    channels::Member m;
    m.ChannelID = c.ID;
    m.Fingerprint = std::string(fingerprint);
    m.Nickname = std::string(fingerprint);
    members_.push_back(std::move(m));
    ++c.MemberVersion;
  });
}

Result<channels::Channel> FakeChannels::RemoveChannelMember(const Context&, std::string_view ref,
                                                            std::string_view fingerprint) {
  std::lock_guard lock(mu_);
  return changeLocked("RemoveChannelMember", ref, [&](channels::Channel& c) {
    // Both conditions are needed because members_ holds the members of all channels. Testing the
    // fingerprint alone would remove the person from every channel.
    std::erase_if(members_, [&](const channels::Member& m) {
      return m.ChannelID == c.ID && m.Fingerprint == fingerprint;
    });
    // Both versions go up whether or not a member matched. Starting from key version 1 and member
    // version 3, one call gives 2 and 4.
    ++c.MemberVersion;
    ++c.KeyVersion;
  });
}

Result<channels::Channel> FakeChannels::RekeyChannel(const Context&, std::string_view ref) {
  std::lock_guard lock(mu_);
  return changeLocked("RekeyChannel", ref, [](channels::Channel& c) { ++c.KeyVersion; });
}

// Takes no lock because RemoveChannelMember does. For the same reason the call is recorded, and
// has to be scripted to fail, under the name "RemoveChannelMember". The dispatch part of the
// result stays empty, even if members remain.
Result<ChannelRefreshSent> FakeChannels::RemoveChannelMemberAndSendRefresh(
    const Context& ctx, std::string_view ref, std::string_view fingerprint, std::string_view) {
  auto changed = RemoveChannelMember(ctx, ref, fingerprint);
  if (!changed) return Fail(changed.error());
  return ChannelRefreshSent{std::move(*changed), {}};
}

// Works like the removal variant above: recorded as "RekeyChannel", with an empty dispatch part.
Result<ChannelRefreshSent> FakeChannels::RekeyChannelAndSendRefresh(const Context& ctx,
                                                                    std::string_view ref,
                                                                    std::string_view) {
  auto changed = RekeyChannel(ctx, ref);
  if (!changed) return Fail(changed.error());
  return ChannelRefreshSent{std::move(*changed), {}};
}

// Uses an empty change so that it only records the call and checks that the channel exists. No
// version moves.
Result<channels::Channel> FakeChannels::preflightChannelRefreshInvite(const Context&,
                                                                      std::string_view ref,
                                                                      std::string_view) {
  std::lock_guard lock(mu_);
  return changeLocked("preflightChannelRefreshInvite", ref, [](channels::Channel&) {});
}

Result<ChannelMembers> FakeChannels::ListChannelMembers(const Context&,
                                                        std::string_view ref) const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("ListChannelMembers")) return Fail(*failed);
  const auto* found = findLocked(ref);
  if (found == nullptr) return Fail(Errorf("unknown channel %s", ref));
  ChannelMembers out{found->first, {}};
  for (const auto& m : members_) {
    // Compared with the ID of the channel that was found, not with ref, so the call also works
    // when ref is the name.
    if (m.ChannelID == found->first.ID) out.second.push_back(m);
  }
  return out;
}

// Appends to the channel's history with "local" as the sender. Joined isn't checked, so a channel
// that was left still accepts messages.
Result<SentChannelMessage> FakeChannels::SendChannelMessage(const Context&, std::string_view ref,
                                                            std::string_view body) {
  Result<SentChannelMessage> sent;
  {
    std::lock_guard lock(mu_);
    if (auto failed = enter("SendChannelMessage")) return Fail(*failed);
    auto* found = findLocked(ref);
    if (found == nullptr) return Fail(Errorf("unknown channel %s", ref));
    channels::Message m;
    m.ID = nextID_++;
    m.MessageID = Sprintf("cm-%d", m.ID);
    m.ChannelID = found->first.ID;
    m.Kind = "message";
    m.SenderFingerprint = "local";
    m.SenderLabel = "local";
    m.BodyPlaintext = std::string(body);
    m.CreatedAt = clock_.Now();
    found->second.push_back(m);
    sent = SentChannelMessage{m, found->first};
  }
  // The result holds the message first and the channel second, while the event takes them the
  // other way round.
  push(ChannelChanged{sent->second, sent->first});
  return sent;
}

// Builds a readable invite for a known channel; the caller must hold mu_. For a channel with ID
// "dev" the string is "fake-channel-invite:dev", and with recipient "ab" it is
// "fake-channel-invite:dev:ab", so a test can tell from the text who it was made for. Each call
// draws a number from nextID_ for the short code, which keeps the codes distinct.
Result<invites::Bundle> FakeChannels::inviteLocked(std::string_view operation, std::string_view ref,
                                                   std::string_view recipient) {
  if (auto failed = enter(operation)) return Fail(*failed);
  const auto* found = findLocked(ref);
  if (found == nullptr) return Fail(Errorf("unknown channel %s", ref));
  invites::Bundle b;
  b.Kind = std::string(invites::kKindChannel);
  b.InviteString = "fake-channel-invite:" + found->first.ID;
  if (!recipient.empty()) b.InviteString += ":" + std::string(recipient);
  b.ShortCode = Sprintf("nor-fake-%d", nextID_++);
  return b;
}

Result<invites::Bundle> FakeChannels::CreateChannelInvite(const Context&, std::string_view ref,
                                                          std::string_view) {
  std::lock_guard lock(mu_);
  // The empty recipient is what makes this an invite for nobody in particular: inviteLocked then
  // leaves out the last part.
  return inviteLocked("CreateChannelInvite", ref, "");
}

Result<invites::Bundle> FakeChannels::CreateChannelMemberInvite(const Context&,
                                                                std::string_view ref,
                                                                std::string_view recipient,
                                                                std::string_view) {
  std::lock_guard lock(mu_);
  return inviteLocked("CreateChannelMemberInvite", ref, recipient);
}

// Returns a message that carries the invite, but stores it nowhere and pushes no event, so it
// can't be found through a later query. The recipient is taken as given and doubles as the
// contact's nickname.
Result<ChannelInviteSent> FakeChannels::SendChannelInviteDirect(const Context&,
                                                                std::string_view ref,
                                                                std::string_view recipient,
                                                                std::string_view) {
  std::lock_guard lock(mu_);
  auto bundle = inviteLocked("SendChannelInviteDirect", ref, recipient);
  if (!bundle) return Fail(bundle.error());
  ChannelInviteSent sent;
  // The second number drawn in this call, as inviteLocked has already used one for the short code.
  // With the counter at 7 the bundle gets "nor-fake-7" and the message "dm-8".
  sent.Message.ID = nextID_++;
  sent.Message.MessageID = Sprintf("dm-%d", sent.Message.ID);
  sent.Message.ConversationID = std::string(recipient);
  sent.Message.Direction = "outbound";
  sent.Message.SenderFingerprint = "local";
  sent.Message.RecipientFingerprint = std::string(recipient);
  sent.Message.BodyPlaintext = bundle->InviteString;
  sent.Message.CreatedAt = clock_.Now();
  // The bundle is moved only after its invite string has been copied into the message body; the
  // other way round the body could end up empty.
  sent.Bundle = std::move(*bundle);
  sent.Contact.Fingerprint = std::string(recipient);
  sent.Contact.Nickname = std::string(recipient);
  return sent;
}

// Kept until it is replaced, so AcceptChannelInvite returns it on every call.
void FakeChannels::SetAcceptedChannelInvite(ChannelInviteAccepted accepted) {
  std::lock_guard lock(mu_);
  acceptedInvite_ = std::move(accepted);
}

// Ignores the invite text and applies the scripted result to channels_. Without one it fails and
// changes nothing.
Result<ChannelInviteAccepted> FakeChannels::AcceptChannelInvite(const Context&, std::string_view) {
  Result<ChannelInviteAccepted> accepted;
  {
    std::lock_guard lock(mu_);
    if (auto failed = enter("AcceptChannelInvite")) return Fail(*failed);
    if (!acceptedInvite_) return Fail(NewError("fake: no channel invite accepted"));
    accepted = *acceptedInvite_;
    if (auto* found = findLocked(accepted->Channel.ID)) {
      // Only the channel record is replaced. The message history beside it is kept, as when an
      // invite refreshes a channel that is already known.
      found->first = accepted->Channel;
    } else {
      channels_.emplace_back(accepted->Channel, std::vector<channels::Message>{});
    }
  }
  push(ChannelChanged{accepted->Channel, std::nullopt});
  return accepted;
}

// Always answers "current" with the channel as it is, even when newer versions are pending. Only
// AcceptPendingChannelRefreshes applies those.
Result<ChannelInviteAccepted> FakeChannels::AcceptLatestChannelRefresh(const Context&,
                                                                       std::string_view ref) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("AcceptLatestChannelRefresh")) return Fail(*failed);
  const auto* found = findLocked(ref);
  if (found == nullptr) return Fail(Errorf("unknown channel %s", ref));
  return ChannelInviteAccepted{.Action = "current", .Channel = found->first, .Verified = {}};
}

// Brings each channel that lags behind its pending versions up to them, and returns one entry per
// channel changed. The pending fields are not reset; a second call skips these channels because
// their versions have caught up.
Result<std::vector<RefreshApply>> FakeChannels::AcceptPendingChannelRefreshes(const Context&) {
  std::vector<channels::Channel> changed;
  std::vector<RefreshApply> out;
  {
    std::lock_guard lock(mu_);
    if (auto failed = enter("AcceptPendingChannelRefreshes")) return Fail(*failed);
    for (auto& [c, messages] : channels_) {
      // Skipped only if both versions are up to date. A channel that lags in just one of them is
      // still refreshed.
      if (c.KeyVersion >= c.PendingKeyVersion && c.MemberVersion >= c.PendingMemberVersion) {
        continue;
      }
      RefreshApply r{.ChannelID = c.ID,
                     .ChannelName = c.Name,
                     .PendingKeyVersion = c.PendingKeyVersion,
                     .PendingKeyAt = c.PendingKeyAt,
                     .PendingMemberVersion = c.PendingMemberVersion,
                     .PendingMemberAt = c.PendingMemberAt};
      // The maximum keeps a version from going backwards when only the other one lags. With key 2
      // and pending key 3, member 5 and pending member 4, the result is key 3 and member 5.
      c.KeyVersion = std::max(c.KeyVersion, c.PendingKeyVersion);
      c.MemberVersion = std::max(c.MemberVersion, c.PendingMemberVersion);
      // Filled in after the update, so the entry reports the new versions next to the pending ones
      // copied above.
      r.KeyVersion = c.KeyVersion;
      r.MemberVersion = c.MemberVersion;
      r.Action = "updated";
      out.push_back(std::move(r));
      changed.push_back(c);
    }
  }
  // Sent from copies after the lock is released, in channel order and without a message, since
  // only the channel record changed.
  for (const auto& c : changed) push(ChannelChanged{c, std::nullopt});
  return out;
}

// Makes one dispatch record for each member of the channel; the caller must hold mu_. A channel
// without members gives an empty list, not an error. Nothing is stored and no version changes, so
// repeated calls differ only in their numbers and times.
Result<std::vector<exchange::RefreshDispatch>> FakeChannels::dispatchLocked(
    std::string_view operation, std::string_view ref, std::string_view mode) {
  if (auto failed = enter(operation)) return Fail(*failed);
  const auto* found = findLocked(ref);
  if (found == nullptr) return Fail(Errorf("unknown channel %s", ref));
  std::vector<exchange::RefreshDispatch> out;
  for (const auto& m : members_) {
    if (m.ChannelID != found->first.ID) continue;
    // One number serves both the short code and the message ID, so a record with "nor-fake-7" also
    // has "dm-7". SendChannelInviteDirect, by contrast, draws two.
    const int64_t id = nextID_++;
    out.push_back({.ChannelID = found->first.ID,
                   .ChannelName = found->first.Name,
                   .RecipientFingerprint = m.Fingerprint,
                   .RecipientLabel = m.Nickname.empty() ? m.Fingerprint : m.Nickname,
                   .KeyVersion = found->first.KeyVersion,
                   .Mode = std::string(mode),
                   .InviteShortCode = Sprintf("nor-fake-%d", id),
                   .DirectMessageID = Sprintf("dm-%d", id),
                   .DirectMessageQueuedAt = clock_.Now()});
  }
  return out;
}

Result<std::vector<exchange::RefreshDispatch>> FakeChannels::SendChannelRefreshInvites(
    const Context&, std::string_view ref, std::string_view) {
  std::lock_guard lock(mu_);
  return dispatchLocked("SendChannelRefreshInvites", ref, "recipient_bound");
}

// Selects the same members as SendChannelRefreshInvites; no test for staleness is made. Only the
// recorded name differs.
Result<std::vector<exchange::RefreshDispatch>> FakeChannels::SendStaleChannelRefreshInvites(
    const Context&, std::string_view ref, std::string_view) {
  std::lock_guard lock(mu_);
  return dispatchLocked("SendStaleChannelRefreshInvites", ref, "recipient_bound");
}

Result<std::vector<exchange::RefreshDispatch>> FakeChannels::SendChannelGenericRefreshInvites(
    const Context&, std::string_view ref, std::string_view) {
  std::lock_guard lock(mu_);
  return dispatchLocked("SendChannelGenericRefreshInvites", ref, "generic");
}

// As with the recipient-bound pair, this reaches every member of the channel and differs from the
// plain generic call just in its recorded name.
Result<std::vector<exchange::RefreshDispatch>> FakeChannels::SendStaleChannelGenericRefreshInvites(
    const Context&, std::string_view ref, std::string_view) {
  std::lock_guard lock(mu_);
  return dispatchLocked("SendStaleChannelGenericRefreshInvites", ref, "generic");
}

// Fills in only the channel; everything else in the report keeps its default, whatever members or
// deliveries were seeded.
Result<channels::RefreshStatusReport> FakeChannels::ChannelRefreshStatusReport(
    const Context&, std::string_view ref) const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("ChannelRefreshStatusReport")) return Fail(*failed);
  const auto* found = findLocked(ref);
  if (found == nullptr) return Fail(Errorf("unknown channel %s", ref));
  channels::RefreshStatusReport r;
  r.Presence.Channel = found->first;
  return r;
}

Result<std::vector<channels::RefreshStatusReport>> FakeChannels::ListChannelRefreshStatusReports(
    const Context&) const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("ListChannelRefreshStatusReports")) return Fail(*failed);
  std::vector<channels::RefreshStatusReport> out;
  for (const auto& [channel, messages] : channels_) {
    channels::RefreshStatusReport r;
    r.Presence.Channel = channel;
    out.push_back(std::move(r));
  }
  return out;
}

// Builds on ListChannelRefreshStatusReports, which takes the lock and records the call. To make
// this one fail, script a failure under that name.
Result<channels::RefreshOverviewReport> FakeChannels::ChannelRefreshOverviewReport(
    const Context& ctx) const {
  auto reports = ListChannelRefreshStatusReports(ctx);
  if (!reports) return Fail(reports.error());
  return channels::BuildRefreshOverviewReport(*reports, 5);
}

// Lists the deliveries that are not yet delivered, whereas ChannelDeliveryHistory lists them all.
// The limit is ignored in both.
Result<ChannelDeliveries> FakeChannels::ChannelDeliveryQueue(const Context&, std::string_view ref,
                                                             int) const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("ChannelDeliveryQueue")) return Fail(*failed);
  const auto* found = findLocked(ref);
  if (found == nullptr) return Fail(Errorf("unknown channel %s", ref));
  ChannelDeliveries out{found->first, {}};
  for (const auto& d : deliveries_) {
    if (d.ChannelID == found->first.ID && d.State != exchange::kDeliveryDelivered) {
      out.second.push_back(d);
    }
  }
  return out;
}

Result<ChannelDeliveries> FakeChannels::ChannelDeliveryHistory(const Context&, std::string_view ref,
                                                               int) const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("ChannelDeliveryHistory")) return Fail(*failed);
  const auto* found = findLocked(ref);
  if (found == nullptr) return Fail(Errorf("unknown channel %s", ref));
  ChannelDeliveries out{found->first, {}};
  for (const auto& d : deliveries_) {
    if (d.ChannelID == found->first.ID) out.second.push_back(d);
  }
  return out;
}

// Shared by the four mailbox actions, with the caller holding mu_. It finds a delivery by its full
// DeliveryID and sets only its hold reason. Even a discarded, purged or pruned delivery therefore
// stays in deliveries_ and still appears in the queue and history calls.
Result<exchange::Delivery> FakeChannels::holdLocked(std::string_view operation,
                                                    std::string_view ref, std::string_view reason) {
  if (auto failed = enter(operation)) return Fail(*failed);
  for (auto& d : deliveries_) {
    if (d.DeliveryID != ref) continue;
    d.MailboxHoldReason = std::string(reason);
    return d;
  }
  return Fail(exchange::ErrDeliveryNotFound);
}

Result<exchange::Delivery> FakeChannels::RetryChannelMailbox(const Context&, std::string_view ref) {
  std::lock_guard lock(mu_);
  // The empty reason lifts an earlier hold, so a retry after a discard clears "discarded" again.
  return holdLocked("RetryChannelMailbox", ref, "");
}

Result<exchange::Delivery> FakeChannels::DiscardChannelMailbox(const Context&,
                                                               std::string_view ref) {
  std::lock_guard lock(mu_);
  return holdLocked("DiscardChannelMailbox", ref, "discarded");
}

Result<exchange::Delivery> FakeChannels::PurgeChannelMailbox(const Context&, std::string_view ref) {
  std::lock_guard lock(mu_);
  return holdLocked("PurgeChannelMailbox", ref, "purged");
}

Result<exchange::Delivery> FakeChannels::PruneChannelMailbox(const Context&, std::string_view ref) {
  std::lock_guard lock(mu_);
  return holdLocked("PruneChannelMailbox", ref, "pruned");
}

// --- Files ---

void FakeFiles::AddTransfer(files::Transfer transfer) {
  std::lock_guard lock(mu_);
  transfers_.push_back(std::move(transfer));
}

// An empty conversationID selects the transfers of all conversations. A limit of zero or less
// means no limit.
Result<std::vector<files::Transfer>> FakeFiles::ListTransfers(const Context&,
                                                              std::string_view conversationID,
                                                              int limit) const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("ListTransfers")) return Fail(*failed);
  std::vector<files::Transfer> out;
  for (const auto& t : transfers_) {
    if (conversationID.empty() || t.ConversationID == conversationID) out.push_back(t);
  }
  if (limit > 0 && out.size() > static_cast<size_t>(limit)) {
    // Drops from the front so that the transfers added last remain, in their original order. With
    // five matches and a limit of 2, the first three go. The size test above guarantees that end()
    // minus limit doesn't fall before begin().
    out.erase(out.begin(), out.end() - limit);
  }
  return out;
}

// Has no stored events to draw on, so it succeeds with an empty list for any transfer, known or
// not.
Result<std::vector<files::TransferEvent>> FakeFiles::ListTransferEvents(const Context&,
                                                                        std::string_view,
                                                                        int) const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("ListTransferEvents")) return Fail(*failed);
  return std::vector<files::TransferEvent>{};
}

namespace {
// Returned by the file operations that have no behaviour here. They still record the call and let
// a scripted error take precedence, so a test can check that they were reached or choose the
// failure it needs.
const Error errNotFaked = NewError("not faked");
}  // namespace

Result<FileTransferOutcome> FakeFiles::SendFileOffer(const Context&, std::string_view,
                                                     std::string_view) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("SendFileOffer")) return Fail(*failed);
  return Fail(errNotFaked);
}

// Accepts a prefix of the transfer ID and returns the first match in the order added. Unlike the
// receipt lookup, it doesn't report a prefix that fits several entries.
Result<files::Transfer> FakeFiles::LookupFileTransfer(const Context&,
                                                      std::string_view reference) const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("LookupFileTransfer")) return Fail(*failed);
  // Every ID starts with the empty string, so without this check an empty reference would return
  // the first transfer.
  if (reference.empty()) return Fail(files::ErrTransferNotFound);
  for (const auto& t : transfers_) {
    if (t.TransferID.starts_with(reference)) return t;
  }
  return Fail(files::ErrTransferNotFound);
}

void FakeFiles::AddHeldPayload(files::HeldPayload held) {
  std::lock_guard lock(mu_);
  held_.push_back(std::move(held));
}

// An empty conversationID selects all held payloads; the limit is ignored.
Result<std::vector<files::HeldPayload>> FakeFiles::ListHeldFilePayloads(
    const Context&, std::string_view conversationID, int) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("ListHeldFilePayloads")) return Fail(*failed);
  std::vector<files::HeldPayload> out;
  for (const auto& h : held_) {
    if (conversationID.empty() || h.ConversationID == conversationID) out.push_back(h);
  }
  return out;
}

// Removes all payloads with exactly this transfer ID and returns how many there were. No match is
// a success with 0.
Result<int64_t> FakeFiles::DiscardHeldFilePayload(const Context&, std::string_view transferID) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("DiscardHeldFilePayload")) return Fail(*failed);
  const size_t dropped =
      std::erase_if(held_, [&](const files::HeldPayload& h) { return h.TransferID == transferID; });
  return static_cast<int64_t>(dropped);
}

// The return type isn't a Result, so both the scripted error and the default one travel in the Err
// field. A caller has to look there, as the call itself has no other way to signal failure.
FileTransferOutcome FakeFiles::AcceptFileTransfer(const Context&, std::string_view,
                                                  std::string_view) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("AcceptFileTransfer"))
    return {.Transfer = {}, .Contact = {}, .Err = *failed};
  return {.Transfer = {}, .Contact = {}, .Err = errNotFaked};
}

Result<files::Transfer> FakeFiles::RetryFileMailbox(const Context&, std::string_view,
                                                    std::string_view) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("RetryFileMailbox")) return Fail(*failed);
  return Fail(errNotFaked);
}

Result<files::Transfer> FakeFiles::DiscardFileMailbox(const Context&, std::string_view,
                                                      std::string_view) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("DiscardFileMailbox")) return Fail(*failed);
  return Fail(errNotFaked);
}

Result<files::Transfer> FakeFiles::PurgeFileMailbox(const Context&, std::string_view,
                                                    std::string_view) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("PurgeFileMailbox")) return Fail(*failed);
  return Fail(errNotFaked);
}

Result<files::Transfer> FakeFiles::PruneFileMailbox(const Context&, std::string_view,
                                                    std::string_view) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("PruneFileMailbox")) return Fail(*failed);
  return Fail(errNotFaked);
}

// --- Mailbox ---

void FakeMailbox::SetDHTRunning(bool running) {
  std::lock_guard lock(mu_);
  dht_ = running;
}

// Delegates in the order they were added and in normalised form; ConfiguredMailboxDelegates
// returns the same entries sorted. Neither is recorded as a call.
std::vector<std::string> FakeMailbox::Delegates() const {
  std::lock_guard lock(mu_);
  return delegates_;
}

std::vector<std::string> FakeMailbox::ServedOwners() const {
  std::lock_guard lock(mu_);
  return servedOwners_;
}

namespace {

// Keeps the list free of duplicates by comparing normalised fingerprints, so two spellings that
// normalise alike are stored once. The position of an existing entry doesn't change.
void addOnce(std::vector<std::string>& list, std::string_view fingerprint) {
  std::string normalized = normalizeDelegateFingerprint(fingerprint);
  if (std::ranges::find(list, normalized) == list.end()) list.push_back(std::move(normalized));
}

// Normalises the same way as addOnce, so an entry can be removed with any spelling that would have
// added it. A fingerprint that isn't listed is ignored.
void removeFrom(std::vector<std::string>& list, std::string_view fingerprint) {
  std::erase(list, normalizeDelegateFingerprint(fingerprint));
}

}  // namespace

// Succeeds whenever the DHT flag is set, and keeps no trace of the publish beyond the recorded
// call.
Result<void> FakeMailbox::PublishMailboxToDHT(const Context&) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("PublishMailboxToDHT")) return Fail(*failed);
  if (!dht_) return Fail(dht::ErrServiceNotRunning);
  return {};
}

Result<PublishedMailboxRoutes> FakeMailbox::publishMailboxRoutes(const Context&) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("publishMailboxRoutes")) return Fail(*failed);
  if (!dht_) return Fail(dht::ErrServiceNotRunning);
  return PublishedMailboxRoutes{};
}

// Echoes the two fingerprints back and leaves the other fields at their defaults. No lookup or
// verification takes place, so any pair resolves while the DHT flag is set.
Result<dht::VerifiedMailboxAdvertisement> FakeMailbox::ResolveMailboxFromDHT(
    const Context&, std::string_view ownerFingerprint, std::string_view mailboxFingerprint) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("ResolveMailboxFromDHT")) return Fail(*failed);
  if (!dht_) return Fail(dht::ErrServiceNotRunning);
  dht::VerifiedMailboxAdvertisement out;
  out.OwnerFingerprint = std::string(ownerFingerprint);
  out.MailboxFingerprint = std::string(mailboxFingerprint);
  return out;
}

Result<void> FakeMailbox::AddMailboxDelegate(const Context&, std::string_view fingerprint) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("AddMailboxDelegate")) return Fail(*failed);
  // Tests the normalised form, because input that isn't empty as typed may still be reduced to
  // nothing and would otherwise be stored as an empty delegate.
  if (normalizeDelegateFingerprint(fingerprint).empty()) {
    return Fail(NewError("mailbox delegate fingerprint is required"));
  }
  addOnce(delegates_, fingerprint);
  return {};
}

Result<void> FakeMailbox::RemoveMailboxDelegate(const Context&, std::string_view fingerprint) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("RemoveMailboxDelegate")) return Fail(*failed);
  if (normalizeDelegateFingerprint(fingerprint).empty()) {
    return Fail(NewError("mailbox delegate fingerprint is required"));
  }
  // Removing a delegate that isn't listed still reports success.
  removeFrom(delegates_, fingerprint);
  return {};
}

Result<void> FakeMailbox::AddMailboxServedOwner(const Context&, std::string_view fingerprint) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("AddMailboxServedOwner")) return Fail(*failed);
  addOnce(servedOwners_, fingerprint);
  return {};
}

Result<void> FakeMailbox::RemoveMailboxServedOwner(const Context&, std::string_view fingerprint) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("RemoveMailboxServedOwner")) return Fail(*failed);
  removeFrom(servedOwners_, fingerprint);
  return {};
}

// A delegate counts as eligible simply by being on the list; no other condition is checked. A
// fingerprint that isn't listed gives false, not an error.
Result<bool> FakeMailbox::mailboxDelegateEligible(const Context&, std::string_view fingerprint) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("mailboxDelegateEligible")) return Fail(*failed);
  return std::ranges::find(delegates_, normalizeDelegateFingerprint(fingerprint)) !=
         delegates_.end();
}

Result<std::vector<std::string>> FakeMailbox::eligibleMailboxDelegates(const Context&) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("eligibleMailboxDelegates")) return Fail(*failed);
  return delegates_;
}

Result<MailboxQueueSync> FakeMailbox::SyncMailboxQueue(const Context&, int) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("SyncMailboxQueue")) return Fail(*failed);
  return MailboxQueueSync{};
}

// Reports the scripted error in the Err field of the count, as the return type is not a Result.
// Otherwise all fields keep their defaults.
connectivity::DepositCount FakeMailbox::DepositMailboxQueue(const Context&, int) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("DepositMailboxQueue")) return {.Deposited = 0, .Err = *failed};
  return {};
}

// There is no inbox to work through, so a call that isn't scripted to fail always reports 0
// processed.
Result<int> FakeMailbox::ProcessMailboxInbox(const Context&, int) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("ProcessMailboxInbox")) return Fail(*failed);
  return 0;
}

// The delegation invites are not scripted: each call is counted and fails.
const Error errFakeUnscripted = NewError("fake: not scripted");

Result<invites::Bundle> FakeMailbox::CreateMailboxDelegateInvite(const Context&, std::string_view,
                                                                 Duration) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("CreateMailboxDelegateInvite")) return Fail(*failed);
  return Fail(errFakeUnscripted);
}
Result<invites::Bundle> FakeMailbox::CreateMailboxServiceOfferInvite(Duration) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("CreateMailboxServiceOfferInvite")) return Fail(*failed);
  return Fail(errFakeUnscripted);
}
Result<invites::Bundle> FakeMailbox::CreateMailboxLeaseInvite(const Context&, std::string_view,
                                                              Duration) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("CreateMailboxLeaseInvite")) return Fail(*failed);
  return Fail(errFakeUnscripted);
}
Result<invites::Bundle> FakeMailbox::CreateMailboxLeaseRevokeInvite(const Context&,
                                                                    std::string_view, Duration) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("CreateMailboxLeaseRevokeInvite")) return Fail(*failed);
  return Fail(errFakeUnscripted);
}
Result<AcceptedMailboxDelegation> FakeMailbox::AcceptMailboxDelegateInvite(const Context&,
                                                                           std::string_view) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("AcceptMailboxDelegateInvite")) return Fail(*failed);
  return Fail(errFakeUnscripted);
}
Result<std::pair<contacts::Contact, invites::Verified>>
FakeMailbox::AcceptMailboxServiceOfferInvite(const Context&, std::string_view) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("AcceptMailboxServiceOfferInvite")) return Fail(*failed);
  return Fail(errFakeUnscripted);
}
Result<AcceptedMailboxLease> FakeMailbox::AcceptMailboxLeaseInvite(const Context&,
                                                                   std::string_view) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("AcceptMailboxLeaseInvite")) return Fail(*failed);
  return Fail(errFakeUnscripted);
}
Result<AcceptedMailboxLeaseRevoke> FakeMailbox::AcceptMailboxLeaseRevokeInvite(const Context&,
                                                                               std::string_view) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("AcceptMailboxLeaseRevokeInvite")) return Fail(*failed);
  return Fail(errFakeUnscripted);
}
// Unlike the invite calls above, this one succeeds, with an empty list meaning that no revocation
// was pending.
Result<std::vector<MailboxLeaseRevokeApply>> FakeMailbox::AcceptPendingMailboxLeaseRevokes(
    const Context&) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("AcceptPendingMailboxLeaseRevokes")) return Fail(*failed);
  return std::vector<MailboxLeaseRevokeApply>{};
}

// --- Library ---

void FakeLibrary::SetResult(protocol::SharedLibraryResult result) {
  std::lock_guard lock(mu_);
  result_ = std::move(result);
}

// A scripted result is returned untouched, including its RequestID, so a test that matches replies
// to queries has to put the expected ID into it. Without one, the reply copies the ID and kind
// from the query and is otherwise empty.
Result<protocol::SharedLibraryResult> FakeLibrary::handleSharedLibraryQuery(
    const Context&, const records::Contact&, const protocol::SharedLibraryQuery& query) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("handleSharedLibraryQuery")) return Fail(*failed);
  if (result_) return *result_;
  protocol::SharedLibraryResult out;
  out.RequestID = query.RequestID;
  out.Kind = query.Kind;
  return out;
}

// These are the figures for a single root, and every root reports the same ones. Totals are worked
// out from them, so they follow when roots are added or removed.
void FakeLibrary::SetRootCounts(int files, int directories, int64_t bytes) {
  std::lock_guard lock(mu_);
  files_ = files;
  directories_ = directories;
  bytes_ = bytes;
}

std::vector<shares::Root> FakeLibrary::Roots() const {
  std::lock_guard lock(mu_);
  return roots_;
}

// Multiplies the per-root figures by the number of roots; the caller must hold mu_. With two roots
// of 3 files and 1 directory each, it gives 6 files, 2 directories and 8 entries. Without roots
// all counts are 0.
shares::ReindexReport FakeLibrary::reportLocked() const {
  const int n = static_cast<int>(roots_.size());
  return shares::ReindexReport{.Roots = n,
                               .Entries = n * (files_ + directories_),
                               .Files = n * files_,
                               .Directories = n * directories_};
}

// Lists each root with the same figures and index time, then adds totals from reportLocked so that
// both agree. Bytes are totalled separately because the reindex report is built without them.
Result<shares::LibraryStatus> FakeLibrary::SharedLibraryStatus(const Context&) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("SharedLibraryStatus")) return Fail(*failed);
  shares::LibraryStatus status;
  for (const auto& root : roots_) {
    status.Roots.push_back(shares::RootStatus{.Root = root,
                                              .Entries = files_ + directories_,
                                              .Files = files_,
                                              .Directories = directories_,
                                              .TotalBytes = bytes_,
                                              .IndexedAt = indexedAt_});
  }
  const auto report = reportLocked();
  status.Entries = report.Entries;
  status.Files = report.Files;
  status.Directories = report.Directories;
  status.TotalBytes = static_cast<int64_t>(roots_.size()) * bytes_;
  status.IndexedAt = indexedAt_;
  status.Fresh = fresh_;
  return status;
}

// Normalises the stored paths and the new one together, so the resulting list is whatever
// NormalizeRoots makes of the whole set. On failure roots_ is left as it was.
Result<std::pair<shares::Root, shares::ReindexReport>> FakeLibrary::AddSharedRoot(
    const Context&, std::string_view path) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("AddSharedRoot")) return Fail(*failed);
  std::vector<std::string> paths;
  for (const auto& r : roots_) paths.push_back(r.Path);
  paths.emplace_back(path);
  auto roots = shares::NormalizeRoots(paths);
  if (!roots) return Fail(roots.error());
  roots_ = *roots;
  shares::Root added;
  const std::vector<std::string> alone{std::string(path)};
  // The path is normalised again on its own to find out which root it stands for, as its place in
  // the combined list isn't known. If this yields nothing, a default Root is returned while the
  // combined list stays in force.
  if (auto one = shares::NormalizeRoots(alone); one && !one->empty()) added = one->front();
  // Taken from SystemClock and not from a clock a test supplies, so compare it loosely, for
  // example as not earlier than the start of the test. Adding a root leaves fresh_ alone;
  // ReindexSharedLibrary is what sets it.
  indexedAt_ = SystemClock().Now();
  return std::pair{added, reportLocked()};
}

// Accepts the root's ID or its stored path. Only surrounding space is removed from the argument;
// it isn't normalised as in AddSharedRoot, so a path has to be given in the form that Roots
// returns.
Result<shares::ReindexReport> FakeLibrary::RemoveSharedRoot(const Context&,
                                                            std::string_view rootIDOrPath) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("RemoveSharedRoot")) return Fail(*failed);
  const std::string target(TrimSpace(rootIDOrPath));
  const size_t before = roots_.size();
  std::erase_if(roots_,
                [&](const shares::Root& r) { return r.RootID == target || r.Path == target; });
  // An unchanged size means that nothing matched. Here that is an error, unlike the removal of a
  // mailbox delegate.
  if (roots_.size() == before) return Fail(Errorf("shared root %s not found", target));
  return reportLocked();
}

// Scans nothing: it updates the index time, marks the library as fresh and returns counts derived
// from SetRootCounts.
Result<shares::ReindexReport> FakeLibrary::ReindexSharedLibrary(const Context&) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("ReindexSharedLibrary")) return Fail(*failed);
  indexedAt_ = SystemClock().Now();
  fresh_ = true;
  return reportLocked();
}

// Has no entries to search, so any query succeeds with an empty list, even after roots were added.
Result<std::pair<std::vector<shares::Entry>, bool>> FakeLibrary::SearchLocalSharedLibrary(
    const Context&, std::string_view, int) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("SearchLocalSharedLibrary")) return Fail(*failed);
  return std::pair{std::vector<shares::Entry>{}, false};
}

Result<std::pair<std::vector<shares::Entry>, bool>> FakeLibrary::BrowseLocalSharedLibrary(
    const Context&, std::string_view, std::string_view, int) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("BrowseLocalSharedLibrary")) return Fail(*failed);
  return std::pair{std::vector<shares::Entry>{}, false};
}

// The same items answer both the remote search and the remote browse, whatever contact, query or
// limit is passed.
void FakeLibrary::SetRemoteItems(std::vector<shares::SharedLibraryItem> items) {
  std::lock_guard lock(mu_);
  remoteItems_ = std::move(items);
}

void FakeLibrary::SetTrustedSearchResult(shares::TrustedSearchResult result) {
  std::lock_guard lock(mu_);
  trustedResult_ = std::move(result);
}

void FakeLibrary::SetTransferLinks(std::vector<SharedSourceTransferLink> links) {
  std::lock_guard lock(mu_);
  links_ = std::move(links);
}

Result<std::pair<std::vector<shares::SharedLibraryItem>, bool>>
FakeLibrary::SearchRemoteSharedLibrary(const Context&, std::string_view, std::string_view, int) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("SearchRemoteSharedLibrary")) return Fail(*failed);
  return std::pair{remoteItems_, false};
}

Result<std::pair<std::vector<shares::SharedLibraryItem>, bool>>
FakeLibrary::BrowseRemoteSharedLibrary(const Context&, std::string_view, std::string_view,
                                       std::string_view, int) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("BrowseRemoteSharedLibrary")) return Fail(*failed);
  return std::pair{remoteItems_, false};
}

// Success with an empty transfer list; the download calls here start nothing, and a test can only
// see them through Calls.
Result<std::vector<files::Transfer>> FakeLibrary::DownloadRemoteSharedFile(const Context&,
                                                                           std::string_view,
                                                                           std::string_view,
                                                                           std::string_view) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("DownloadRemoteSharedFile")) return Fail(*failed);
  return std::vector<files::Transfer>{};
}

Result<std::vector<files::Transfer>> FakeLibrary::DownloadRemoteSharedFolder(
    const Context&, std::string_view, std::string_view, std::string_view, std::string_view) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("DownloadRemoteSharedFolder")) return Fail(*failed);
  return std::vector<files::Transfer>{};
}

Result<shares::TrustedSearchResult> FakeLibrary::SearchTrustedSharedLibrariesWithPreference(
    const Context&, std::string_view, int, std::string_view) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("SearchTrustedSharedLibrariesWithPreference")) return Fail(*failed);
  return trustedResult_;
}

// Reports the first source of the hit as the one used and doesn't weigh the preference. The
// transfer list stays empty.
Result<std::pair<std::vector<files::Transfer>, shares::TrustedSearchSource>>
FakeLibrary::DownloadTrustedSharedHitWithPreference(const Context&, std::string_view,
                                                    std::string_view,
                                                    const shares::TrustedSearchHit& hit) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("DownloadTrustedSharedHitWithPreference")) return Fail(*failed);
  shares::TrustedSearchSource source;
  // Calling front on an empty list is undefined, so a hit without sources gives a default source
  // instead.
  if (!hit.Sources.empty()) source = hit.Sources.front();
  return std::pair{std::vector<files::Transfer>{}, source};
}

Result<std::vector<files::Transfer>> FakeLibrary::DownloadTrustedSharedSource(
    const Context&, std::string_view, const shares::TrustedSearchSource&) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("DownloadTrustedSharedSource")) return Fail(*failed);
  return std::vector<files::Transfer>{};
}

Result<std::vector<SharedSourceTransferLink>> FakeLibrary::SharedSourceTransferLinks(
    const Context&) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("SharedSourceTransferLinks")) return Fail(*failed);
  return links_;
}

// --- Network ---

FakeNetwork::FakeNetwork(Clock& clock) : clock_(clock) {}

// An empty state stands for a DHT that isn't running: publish and STUN calls then fail, and
// DHTStatus reports it as disabled. Setting a state also resets the publish count and time to
// whatever the new value holds.
void FakeNetwork::SetDHTState(std::optional<dht::State> state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
}

// Replaces whatever is left of an earlier script. PublishSelfToDHT takes one outcome per call from
// the front.
void FakeNetwork::ScriptPublishes(std::deque<Result<void>> outcomes) {
  std::lock_guard lock(mu_);
  publishes_ = std::move(outcomes);
}

// Independent of SetDiscoveredPeers: the count isn't derived from that list, so a test that reads
// both should set both to match.
void FakeNetwork::SetMDNSPeerCount(size_t n) {
  std::lock_guard lock(mu_);
  mdnsPeers_ = n;
}

void FakeNetwork::SetDiscoveredPeers(std::vector<discovery::Peer> peers) {
  std::lock_guard lock(mu_);
  discovered_ = std::move(peers);
}

void FakeNetwork::SetConnectivityPresent(bool present) {
  std::lock_guard lock(mu_);
  connectivity_ = present;
}

// Sets only what inviteBootstrapPeers returns. The list that BootstrapPeers returns is a different
// one, changed by the add, remove and import calls.
void FakeNetwork::SetInviteBootstrapPeers(std::vector<std::string> peers) {
  std::lock_guard lock(mu_);
  invitePeers_ = std::move(peers);
}

std::vector<std::string> FakeNetwork::BootstrapPeers() const {
  std::lock_guard lock(mu_);
  return bootstrapPeers_;
}

// Only the DHT state and the clock are handed to the collector; all other sections are passed as
// absent or empty, so the output can't reflect other values set on this fake.
Result<std::string> FakeNetwork::DiagnosticsJSON(const Context&) const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("DiagnosticsJSON")) return Fail(*failed);
  return diagnostics::Collect(std::nullopt, state_, std::nullopt, std::nullopt, std::nullopt, {},
                              {}, clock_)
      .JSON();
}

Result<dht::Status> FakeNetwork::DHTStatus() const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("DHTStatus")) return Fail(*failed);
  dht::Status status;
  // Derived from the state instead of a flag of its own, so Enabled and Runtime can't contradict
  // each other.
  status.Enabled = state_.has_value();
  status.BootstrapPeers = bootstrapPeers_;
  status.GeneratedAt = clock_.Now();
  status.Runtime = state_;
  return status;
}

// Not recorded and unable to fail; DHTStatus is the variant to use when a test needs a scripted
// error.
std::optional<dht::State> FakeNetwork::DHTState() const {
  std::lock_guard lock(mu_);
  return state_;
}

Result<void> FakeNetwork::AddDHTBootstrapPeer(const Context&, std::string_view address) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("AddDHTBootstrapPeer")) return Fail(*failed);
  auto normalized = normalizeDHTBootstrapPeer(address);
  if (!normalized) return Fail(normalized.error());
  // Compares the normalised address, so the same peer written in another way isn't stored twice.
  // Adding a known peer is a success. An address that can't be normalised is refused before the
  // list is touched.
  if (std::ranges::find(bootstrapPeers_, *normalized) == bootstrapPeers_.end()) {
    bootstrapPeers_.push_back(*normalized);
  }
  return {};
}

// The address is normalised as on adding, otherwise a different spelling wouldn't match the stored
// entry. A peer that isn't listed is no error, but an invalid address is.
Result<void> FakeNetwork::RemoveDHTBootstrapPeer(std::string_view address) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("RemoveDHTBootstrapPeer")) return Fail(*failed);
  auto normalized = normalizeDHTBootstrapPeer(address);
  if (!normalized) return Fail(normalized.error());
  std::erase(bootstrapPeers_, *normalized);
  return {};
}

Result<void> FakeNetwork::GatherSTUNToDHT(const Context&) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("GatherSTUNToDHT")) return Fail(*failed);
  if (!state_) return Fail(dht::ErrServiceNotRunning);
  return {};
}

// Takes its outcome from the script and falls back to success when the script is empty. Scripting
// one failure and one success makes the first call fail, the second succeed, and every later one
// succeed too, so three calls raise PublishCount by 2.
Result<void> FakeNetwork::PublishSelfToDHT(const Context&) {
  std::lock_guard lock(mu_);
  if (auto failed = enter("PublishSelfToDHT")) return Fail(*failed);
  // This check and the scripted error above come before the queue is read, so a call that stops at
  // either one leaves the next scripted outcome for a later call.
  if (!state_) return Fail(dht::ErrServiceNotRunning);
  Result<void> outcome{};
  if (!publishes_.empty()) {
    // Moved out before pop_front, which destroys the element.
    outcome = std::move(publishes_.front());
    publishes_.pop_front();
  }
  if (outcome) {
    // Written into state_ itself, so DHTState, DHTStatus and DiagnosticsJSON show the new time and
    // count. A failed publish leaves both unchanged.
    state_->LastPublishedAt = clock_.Now();
    ++state_->PublishCount;
  }
  return outcome;
}

std::vector<std::string> FakeNetwork::inviteBootstrapPeers() const {
  std::lock_guard lock(mu_);
  return invitePeers_;
}

// Adds the peers named in the invite to the bootstrap list. Since nothing is returned, an error
// scripted for this call has no effect on the import; the call is merely recorded.
void FakeNetwork::importInviteBootstrapPeers(const Context&, const invites::Verified& invite) {
  std::lock_guard lock(mu_);
  (void)enter("importInviteBootstrapPeers");  // logs its failures, never returns them
  for (const auto& text : invite.Signed.Payload.BootstrapPeers) {
    auto normalized = normalizeDHTBootstrapPeer(text);
    // One address that can't be normalised is skipped, so the remaining ones are still imported.
    if (!normalized) continue;
    if (std::ranges::find(bootstrapPeers_, *normalized) == bootstrapPeers_.end()) {
      bootstrapPeers_.push_back(*normalized);
    }
  }
}

std::vector<std::string> FakeNetwork::mdnsAddressHints(std::string_view) const { return {}; }

size_t FakeNetwork::MDNSPeerCount() const {
  std::lock_guard lock(mu_);
  return mdnsPeers_;
}

bool FakeNetwork::ConnectivityPresent() const {
  std::lock_guard lock(mu_);
  return connectivity_;
}

// Gives a default state when connectivity is switched on and none otherwise; the contents can't be
// set from a test.
std::optional<connectivity::State> FakeNetwork::ConnectivityState() const {
  std::lock_guard lock(mu_);
  if (!connectivity_) return std::nullopt;
  return connectivity::State{};
}

// Returns all queued receipts in the order added; neither the limit nor NextAttemptAt is taken
// into account.
Result<std::vector<receipts::QueuedEnvelope>> FakeMessaging::ReceiptQueue(const Context&,
                                                                          int) const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("ReceiptQueue")) return Fail(*failed);
  return receipts_;
}

// Outbound messages that still await delivery, in the order they were stored. Once
// RetryPendingDeliveries has marked a message as delivered, it drops out of this list.
Result<std::vector<messages::StoredMessage>> FakeMessaging::DeliveryQueue(const Context&) const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("DeliveryQueue")) return Fail(*failed);
  std::vector<messages::StoredMessage> out;
  for (const auto& m : messages_) {
    if (m.Direction != "outbound") continue;
    // These literals have to agree with the values of the messages constants that the sending code
    // stores, or a message just sent would not show up here.
    if (m.DeliveryState != "pending" && m.DeliveryState != "delivering" &&
        m.DeliveryState != "failed") {
      continue;
    }
    // The cap comes after the filters, so skipped messages don't use up places. When the list is
    // full the later matches are left out and the earliest stay.
    if (out.size() < static_cast<size_t>(kDeliveryQueueLimit)) out.push_back(m);
  }
  return out;
}

std::vector<std::string> FakeMailbox::ConfiguredMailboxDelegates() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out = delegates_;
  // Sorts the copy, so delegates_ keeps the order of adding that Delegates and
  // eligibleMailboxDelegates return.
  std::stable_sort(out.begin(), out.end());
  return out;
}

// SyncMailboxQueue and DepositMailboxQueue store nothing, so this queue is empty no matter which
// of them ran before.
Result<std::vector<mailbox::QueueItem>> FakeMailbox::MailboxQueue(const Context&, int) const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("MailboxQueue")) return Fail(*failed);
  return std::vector<mailbox::QueueItem>{};
}

// Touches no shared state, so it needs no lock. It isn't recorded either, and can't be made to
// fail.
std::vector<mailbox::DelegateFetchState> FakeMailbox::MailboxDelegateFetchStates(Time) const {
  return {};
}

Result<std::vector<mailbox::DelegateFetchAttempt>> FakeMailbox::MailboxDelegateFetchHistory(
    const Context&, int) const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("MailboxDelegateFetchHistory")) return Fail(*failed);
  return std::vector<mailbox::DelegateFetchAttempt>{};
}

Result<std::vector<mailbox::DelegatePublishAttempt>> FakeMailbox::MailboxDelegatePublishHistory(
    const Context&, int) const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("MailboxDelegatePublishHistory")) return Fail(*failed);
  return std::vector<mailbox::DelegatePublishAttempt>{};
}

Result<std::vector<mailbox::AutoPruneAttempt>> FakeMailbox::MailboxAutoPruneHistory(const Context&,
                                                                                    int) const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("MailboxAutoPruneHistory")) return Fail(*failed);
  return std::vector<mailbox::AutoPruneAttempt>{};
}

// Always empty on success, even after AddMailboxServedOwner. To check which owners were added, use
// ServedOwners, which returns the stored fingerprints.
Result<std::vector<mailbox::ServedOwner>> FakeMailbox::MailboxServedOwners(const Context&,
                                                                           int) const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("MailboxServedOwners")) return Fail(*failed);
  return std::vector<mailbox::ServedOwner>{};
}

Result<std::vector<mailbox::Lease>> FakeMailbox::MailboxLeases(const Context&, int) const {
  std::lock_guard lock(mu_);
  if (auto failed = enter("MailboxLeases")) return Fail(*failed);
  return std::vector<mailbox::Lease>{};
}

// Reports no state at all, whatever SetDHTRunning was given.
std::optional<mailbox::State> FakeMailbox::MailboxState() const { return std::nullopt; }

std::vector<discovery::Peer> FakeNetwork::DiscoveredPeers() const {
  std::lock_guard lock(mu_);
  return discovered_;
}

}  // namespace norvex::app::testing
