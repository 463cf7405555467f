// Two-person conversations: direct messages, the contact invite, contacts and contact requests.
// Everything is stored before anything is sent; a delivery that fails is logged and left to the
// retry jobs and to the mailbox queue. What is stored is announced on the event queue before
// the delivery starts, so the window shows it at once.

#include "norvex/app/messaging.h"

#include <chrono>

#include "norvex/app/app.h"
#include "norvex/app/modules_internal.h"
#include "norvex/base/text.h"
#include "norvex/contacts/contacts.h"
#include "norvex/identity/identity.h"
#include "norvex/receipts/service.h"

namespace norvex::app {

namespace {

// Every direct-message invite this node makes, also those its contact requests carry.
constexpr Duration kInviteValidity = std::chrono::hours(24);

}  // namespace

// For "group" the text is "unsupported invite kind: group" and the causes are the marker
// ErrUnsupportedInviteKind followed by "group". UnsupportedInviteKindOf depends on this number and
// order of causes, so the two functions have to change together.
Error unsupportedInviteKindError(std::string_view kind) {
  // The kind travels as the second cause, so that it reads back exactly as given.
  return WrapError("unsupported invite kind: " + std::string(kind),
                   {ErrUnsupportedInviteKind, NewError(std::string(kind))});
}

// Searches the tree of causes depth first. An error without causes ends the recursion with
// nullopt, and so does the bare marker, because it carries no kind.
std::optional<std::string> UnsupportedInviteKindOf(const Error& err) {
  const auto causes = err.Causes();
  // The pair is recognised by its shape: exactly two causes, the marker first. A third cause added
  // to the error would make its kind unreadable here.
  if (causes.size() == 2 && causes[0].SameAs(ErrUnsupportedInviteKind)) return causes[1].Text();
  for (const auto& cause : causes) {
    // Wrapped errors are searched in the order of their causes, and the first kind found is
    // returned.
    if (auto kind = UnsupportedInviteKindOf(cause)) return kind;
  }
  return std::nullopt;
}

// Delivers a contact request or a decision on one when the network runs; a failure is only
// logged under what, since the request is stored and its resend or the peer's takes over.
void MessagingImpl::deliverRequestEnvelope(const Context& ctx, std::string_view what,
                                           const std::string& fingerprint,
                                           const std::string& requestID,
                                           const protocol::DirectMessageEnvelope& envelope) const {
  // Without a running network this returns without a log line, as nothing has failed: the request
  // is already stored.
  auto connectivity = app_.Connectivity();
  if (!connectivity) return;
  if (auto delivered = connectivity->DeliverDirect(ctx, fingerprint, envelope); !delivered) {
    app_.logger_.Warn(
        what,
        {{"fingerprint", fingerprint}, {"request_id", requestID}, {"error", delivered.error()}});
  }
}

// Makes the text form of the contact invite for SendContactRequest. The identity is a parameter,
// so that the invite and the request around it are made from the same copy.
Result<std::string> MessagingImpl::directMessageInviteText(
    const identity::LocalIdentity& local) const {
  return invites::GenerateDirectMessageStringWithBootstrap(
      kInviteValidity, app_.NetworkModule().inviteBootstrapPeers(), local, {.Clock = app_.clock_});
}

contacts::Service MessagingImpl::contactBook() const {
  return contacts::Service(*app_.store_, app_.storageKey_, app_.clock_);
}

contactrequests::Service MessagingImpl::requests() const {
  return contactrequests::Service(*app_.store_, app_.storageKey_, app_.clock_);
}

// Takes the event by value and moves it into the queue. Callers that still need the stored record
// afterwards therefore pass a copy of it and keep their own.
void MessagingImpl::emit(AppEvent event) const { app_.Events().Push(std::move(event)); }

// Resolves the conversation to its contact first, so an unknown conversation fails before anything
// is stored. Success means that the message is stored; it does not say that it was delivered.
Result<SentDirectMessage> MessagingImpl::SendDirectMessage(const Context& ctx,
                                                           std::string_view conversationID,
                                                           std::string_view text) {
  auto contact =
      messages::GetConversationContact(ctx, *app_.store_, app_.storageKey_, conversationID);
  if (!contact) return Fail(contact.error());
  auto sent = sendDirectMessageToContact(ctx, text, *contact);
  if (!sent) return Fail(sent.error());
  // Both values are moved out last, since sendDirectMessageToContact still reads the contact by
  // reference.
  return SentDirectMessage{std::move(*sent), std::move(*contact)};
}

// Queues, then delivers in the same call, so the caller waits for the delivery attempt. The
// message returned is the copy made when it was stored: whoever wants the outcome has to read its
// state from the store again.
Result<messages::StoredMessage> MessagingImpl::sendDirectMessageToContact(
    const Context& ctx, std::string_view text, const contacts::Contact& contact) {
  auto stored = queueDirectMessageToContact(ctx, text, contact);
  if (!stored) return Fail(stored.error());
  deliverQueuedDirectMessage(ctx, *stored, contact);
  return stored;
}

// The half of a send that can fail: it stores the message, announces it and registers it with the
// mailbox, but does not touch the connection. deliverQueuedDirectMessage is the other half and
// takes the message returned here.
Result<messages::StoredMessage> MessagingImpl::queueDirectMessageToContact(
    const Context& ctx, std::string_view text, const contacts::Contact& contact) {
  auto stored = messages::Service(*app_.store_, app_.storageKey_, app_.clock_)
                    .SendDirect(ctx, app_.Identity(), contact, text);
  if (!stored) return Fail(stored.error());
  emit(MessageStored{stored->ConversationID, *stored, contact});
  if (app_.mailbox_) {
    // A tracking failure is logged and not returned. The message is stored and announced by now,
    // and an error would tell the caller that nothing was sent and invite a second copy.
    if (auto tracked = app_.mailbox_->TrackOutbound(ctx, *stored); !tracked) {
      app_.logger_.Warn("track mailbox fallback candidate",
                        {{"message_id", stored->MessageID}, {"error", tracked.error()}});
    }
  }
  return stored;
}

// Sends the envelope that was stored with the message, so a later attempt can carry the same one.
// It returns nothing: a failure shows in the log and not in the caller's result.
void MessagingImpl::deliverQueuedDirectMessage(const Context& ctx,
                                               const messages::StoredMessage& stored,
                                               const contacts::Contact& contact) {
  auto connectivity = app_.Connectivity();
  if (!connectivity) return;
  if (auto delivered = connectivity->DeliverDirect(ctx, contact.Fingerprint, stored.Envelope);
      !delivered) {
    app_.logger_.Warn("deliver direct message",
                      {{"fingerprint", contact.Fingerprint}, {"error", delivered.error()}});
  }
}

// An empty kind and the direct-message kind give the same invite. The match is exact, so "DM" or "
// dm" is refused, and the refusal comes before the generator is called.
Result<invites::Bundle> MessagingImpl::CreateInvite(std::string_view kind) {
  // Compared as given: the interface passes the kinds it knows, nothing typed by a person.
  if (!kind.empty() && kind != invites::kKindDirectMessage) {
    return Fail(unsupportedInviteKindError(kind));
  }
  return invites::GenerateDirectMessageWithBootstrap(app_.Config()->DataDir, kInviteValidity,
                                                     app_.NetworkModule().inviteBootstrapPeers(),
                                                     app_.Identity(), {.Clock = app_.clock_});
}

// Needs an invite that has already been parsed, since it compares the signer's fingerprint with
// this node's. Both sides are normalized, so a different spelling of the same fingerprint still
// counts as the node's own.
Result<void> refuseOwnInvite(const identity::LocalIdentity& local,
                             const invites::Verified& invite) {
  if (identity::NormalizeFingerprint(invite.Fingerprint) ==
      identity::NormalizeFingerprint(local.Fingerprint)) {
    return Fail(ErrOwnInvite);
  }
  return {};
}

Result<std::pair<contacts::Contact, invites::Verified>> MessagingImpl::AcceptInvite(
    const Context& ctx, std::string_view text) {
  // Checked before anything is stored; the contact book parses the text again.
  auto verified = invites::Parse(text, app_.clock_);
  if (!verified) return Fail(verified.error());
  if (auto own = refuseOwnInvite(app_.Identity(), *verified); !own) return Fail(own.error());
  // The book is given the text and not the parsed invite, so it does its own checks with the same
  // clock. If it fails, neither the event nor the peer import below takes place.
  auto accepted = contactBook().AcceptInvite(ctx, text);
  if (!accepted) return Fail(accepted.error());
  // The flag tells whether the contact was removed: false here and for a changed trust mark, true
  // in RemoveContact.
  emit(ContactChanged{accepted->first, false});
  // Comes after the contact is stored, so bootstrap peers are not adopted from an invite that was
  // refused. Its outcome does not change what is returned.
  app_.NetworkModule().importInviteBootstrapPeers(ctx, accepted->second);
  return accepted;
}

Result<std::vector<contacts::Contact>> MessagingImpl::ListContacts(const Context& ctx) const {
  return contactBook().List(ctx);
}

Result<contacts::Contact> MessagingImpl::LookupContact(const Context& ctx,
                                                       std::string_view fingerprint) const {
  return contactBook().Lookup(ctx, fingerprint);
}

Result<contacts::Contact> MessagingImpl::SetContactVerified(const Context& ctx,
                                                            std::string_view fingerprint,
                                                            bool verified) {
  auto changed = contactBook().SetVerified(ctx, fingerprint, verified);
  if (!changed) return Fail(changed.error());
  emit(ContactChanged{*changed, false});
  return changed;
}

Result<void> MessagingImpl::RemoveContact(const Context& ctx, std::string_view fingerprint) {
  // A view into the caller's string, used for the deletion and for the event, so that both name
  // the same contact.
  const std::string_view trimmed = TrimSpace(fingerprint);
  if (auto removed = contactBook().Delete(ctx, trimmed); !removed) return removed;
  // The contact is already deleted, so the event carries one with nothing but its fingerprint
  // filled in. A receiver of a removal must not read the other fields.
  contacts::Contact gone;
  gone.Fingerprint = std::string(trimmed);
  emit(ContactChanged{std::move(gone), true});
  return {};
}

Result<std::vector<messages::StoredMessage>> MessagingImpl::ListConversation(
    const Context& ctx, std::string_view fingerprint) const {
  return messages::Service(*app_.store_, app_.storageKey_, app_.clock_)
      .ListConversation(ctx, fingerprint);
}

Result<std::vector<contactrequests::Request>> MessagingImpl::ListContactRequests(
    const Context& ctx) const {
  return requests().List(ctx);
}

Result<uint64_t> MessagingImpl::ContactRequestsStamp(const Context& ctx) const {
  return requests().ListStamp(ctx);
}

Result<ContactRequestWithContact> MessagingImpl::SendContactRequest(const Context& ctx,
                                                                    std::string_view fingerprint,
                                                                    std::string_view note) {
  // One copy of the identity serves the self check, the invite and the request, so the three agree
  // with each other.
  const identity::LocalIdentity local = app_.Identity();
  // Runs before the lookup, so a request to oneself gets its own error whether or not such a
  // contact exists. Trimming and normalizing keep blanks or another spelling from slipping past
  // the comparison.
  if (identity::NormalizeFingerprint(TrimSpace(fingerprint)) ==
      identity::NormalizeFingerprint(local.Fingerprint)) {
    return Fail(ErrRequestToSelf);
  }
  // A request can be sent just to somebody in the contact book: a fingerprint that is not found
  // there ends here, with no invite made.
  auto contact = contactBook().Lookup(ctx, TrimSpace(fingerprint));
  if (!contact) return Fail(contact.error());
  // Made anew for each request, so its 24 hours start with this request and not with an earlier
  // invite.
  auto invite = directMessageInviteText(local);
  if (!invite) return Fail(invite.error());
  auto created = requests().CreateOutbound(ctx, local, *contact, *invite, note);
  if (!created) return Fail(created.error());
  // The event gets copies, because the delivery below still reads the request and the contact;
  // they are moved out in the return.
  emit(ContactRequestChanged{created->Stored, *contact});
  deliverRequestEnvelope(ctx, "deliver contact request", contact->Fingerprint,
                         created->Stored.RequestID, created->Envelope);
  return ContactRequestWithContact{std::move(created->Stored), std::move(*contact)};
}

// Accepting yields a contact besides the stored decision, hence two events, the request's first. A
// failed delivery does not undo the acceptance, and the caller still gets the request and the
// contact.
Result<ContactRequestWithContact> MessagingImpl::AcceptContactRequest(const Context& ctx,
                                                                      std::string_view requestID) {
  auto accepted = requests().Accept(ctx, app_.Identity(), TrimSpace(requestID));
  if (!accepted) return Fail(accepted.error());
  emit(ContactRequestChanged{accepted->Stored, accepted->Contact});
  emit(ContactChanged{accepted->Contact, false});
  // The decision goes out once; a requester that misses it keeps resending its request, and the
  // duplicate is answered from what is stored.
  deliverRequestEnvelope(ctx, "deliver contact request accept", accepted->Contact.Fingerprint,
                         accepted->Stored.RequestID, accepted->Envelope);
  return ContactRequestWithContact{std::move(accepted->Stored), std::move(accepted->Contact)};
}

Result<contactrequests::Request> MessagingImpl::RejectContactRequest(const Context& ctx,
                                                                     std::string_view requestID) {
  auto rejected = requests().Reject(ctx, app_.Identity(), TrimSpace(requestID));
  if (!rejected) return Fail(rejected.error());
  // The contact in this event is empty. Receivers find the peer in the request's PeerFingerprint,
  // which is also where the decision is sent.
  emit(ContactRequestChanged{rejected->Stored, {}});
  deliverRequestEnvelope(ctx, "deliver contact request reject", rejected->Stored.PeerFingerprint,
                         rejected->Stored.RequestID, rejected->Envelope);
  // The move has to be written out: a member of a local object is not moved implicitly on return.
  return std::move(rejected->Stored);
}

connectivity::RetryPass MessagingImpl::RetryPendingDeliveries(const Context& ctx, int batch) {
  auto connectivity = app_.Connectivity();
  if (!connectivity) return {};
  // A batch of 0 or -1 becomes 16, while 128, the size of the outbox, passes through unchanged.
  if (batch <= 0) batch = kMessagingRetryBatch;
  return connectivity->RetryUndelivered(ctx, app_.clock_.Now(), kDirectMessageAttemptLimit, batch);
}

// Tells two outcomes apart: the lookup failed, whose error is passed on, or it worked and found
// nothing, which becomes ErrQueuedReceiptNotFound. Callers thus have one error path and a receipt
// that is there.
Result<receipts::QueuedEnvelope> MessagingImpl::lookupQueuedReceipt(const Context& ctx,
                                                                    std::string_view id) const {
  auto found =
      receipts::Service(*app_.store_, app_.storageKey_, app_.clock_).LookupByMessagePrefix(ctx, id);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(receipts::ErrQueuedReceiptNotFound);
  // The first star opens the Result, the second the optional inside it; both were checked above.
  return std::move(**found);
}

// Finds the receipt, makes it due and reads it again, so the caller sees the new schedule. It can
// end in ErrQueuedReceiptNotFound although the change succeeded, when the receipt has left the
// queue in between.
Result<receipts::QueuedEnvelope> MessagingImpl::RetryReceiptQueue(const Context& ctx,
                                                                  std::string_view id) {
  auto found = lookupQueuedReceipt(ctx, id);
  if (!found) return found;
  const receipts::Service queue(*app_.store_, app_.storageKey_, app_.clock_);
  // Uses the full message id from the lookup. If "ab1" found "ab12cd", a second receipt beginning
  // with "ab1" that arrives now can neither be changed instead nor make the prefix ambiguous.
  if (auto forced = queue.ForceRetryNow(ctx, found->MessageID, app_.clock_.Now()); !forced) {
    return Fail(forced.error());
  }
  // A retry pass may have delivered and deleted it meanwhile.
  return lookupQueuedReceipt(ctx, found->MessageID);
}

// The receipt returned is the copy read before the deletion, since afterwards there is nothing
// left to read. As in RetryReceiptQueue, the prefix is resolved once and the full id is used from
// then on.
Result<receipts::QueuedEnvelope> MessagingImpl::DiscardReceiptQueue(const Context& ctx,
                                                                    std::string_view id) {
  auto found = lookupQueuedReceipt(ctx, id);
  if (!found) return found;
  auto deleted = receipts::Service(*app_.store_, app_.storageKey_, app_.clock_)
                     .DeleteQueued(ctx, found->MessageID);
  if (!deleted) return Fail(deleted.error());
  return found;
}

}  // namespace norvex::app
