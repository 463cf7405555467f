// Two-person conversations: direct messages, the contact invite, contacts and contact requests.
// Everything is stored before anything is sent; a delivery that fails is logged and left to the
// retry jobs and to the mailbox queue.

#include "norvex/app/messaging.h"

#include <chrono>

#include "norvex/app/app.h"
#include "norvex/base/text.h"
#include "norvex/contacts/contacts.h"

namespace norvex::app {

namespace {

// Every direct-message invite this node makes, also those its contact requests carry.
constexpr Duration kInviteValidity = std::chrono::hours(24);

// Delivers a contact request or a decision on one when the network runs; a failure is only
// logged under what, since the request is stored and its resend or the peer's takes over.
void deliverRequestEnvelope(const Bootstrap& app, const Context& ctx, std::string_view what,
                            const std::string& fingerprint, const std::string& requestID,
                            const protocol::DirectMessageEnvelope& envelope) {
  auto connectivity = app.Connectivity();
  if (!connectivity) return;
  if (auto delivered = connectivity->DeliverDirect(ctx, fingerprint, envelope); !delivered) {
    app.Logger().Warn(
        what,
        {{"fingerprint", fingerprint}, {"request_id", requestID}, {"error", delivered.error()}});
  }
}

}  // namespace

Error unsupportedInviteKindError(std::string_view kind) {
  // The kind travels as the second cause, so that it reads back exactly as given.
  return WrapError("unsupported invite kind: " + std::string(kind),
                   {ErrUnsupportedInviteKind, NewError(std::string(kind))});
}

std::optional<std::string> UnsupportedInviteKindOf(const Error& err) {
  const auto causes = err.Causes();
  if (causes.size() == 2 && causes[0].SameAs(ErrUnsupportedInviteKind)) return causes[1].Text();
  for (const auto& cause : causes) {
    if (auto kind = UnsupportedInviteKindOf(cause)) return kind;
  }
  return std::nullopt;
}

Result<std::string> Bootstrap::directMessageInviteText(const identity::LocalIdentity& local) const {
  return invites::GenerateDirectMessageStringWithBootstrap(kInviteValidity, inviteBootstrapPeers(),
                                                           local, {.Clock = clock_});
}

Result<SentDirectMessage> Bootstrap::SendDirectMessage(const Context& ctx,
                                                       std::string_view conversationID,
                                                       std::string_view text) {
  auto contact = messages::GetConversationContact(ctx, *store_, storageKey_, conversationID);
  if (!contact) return Fail(contact.error());
  auto sent = sendDirectMessageToContact(ctx, text, *contact);
  if (!sent) return Fail(sent.error());
  return SentDirectMessage{std::move(*sent), std::move(*contact)};
}

Result<messages::StoredMessage> Bootstrap::sendDirectMessageToContact(
    const Context& ctx, std::string_view text, const contacts::Contact& contact) {
  auto stored =
      messages::Service(*store_, storageKey_, clock_).SendDirect(ctx, Identity(), contact, text);
  if (!stored) return Fail(stored.error());
  if (mailbox_) {
    if (auto tracked = mailbox_->TrackOutbound(ctx, *stored); !tracked) {
      logger_.Warn("track mailbox fallback candidate",
                   {{"message_id", stored->MessageID}, {"error", tracked.error()}});
    }
  }
  if (auto connectivity = Connectivity()) {
    if (auto delivered = connectivity->DeliverDirect(ctx, contact.Fingerprint, stored->Envelope);
        !delivered) {
      logger_.Warn("deliver direct message",
                   {{"fingerprint", contact.Fingerprint}, {"error", delivered.error()}});
    }
  }
  return stored;
}

Result<invites::Bundle> Bootstrap::CreateInvite(std::string_view kind) {
  // Compared as given: the interface passes the kinds it knows, nothing typed by a person.
  if (!kind.empty() && kind != invites::kKindDirectMessage) {
    return Fail(unsupportedInviteKindError(kind));
  }
  return invites::GenerateDirectMessageWithBootstrap(
      Config()->DataDir, kInviteValidity, inviteBootstrapPeers(), Identity(), {.Clock = clock_});
}

Result<std::pair<contacts::Contact, invites::Verified>> Bootstrap::AcceptInvite(
    const Context& ctx, std::string_view text) {
  auto accepted = contacts::Service(*store_, storageKey_, clock_).AcceptInvite(ctx, text);
  if (!accepted) return Fail(accepted.error());
  importInviteBootstrapPeers(ctx, accepted->second);
  return accepted;
}

Result<void> Bootstrap::RemoveContact(const Context& ctx, std::string_view fingerprint) {
  return contacts::Service(*store_, storageKey_, clock_).Delete(ctx, TrimSpace(fingerprint));
}

Result<ContactRequestWithContact> Bootstrap::SendContactRequest(const Context& ctx,
                                                                std::string_view fingerprint,
                                                                std::string_view note) {
  auto contact =
      contacts::Service(*store_, storageKey_, clock_).Lookup(ctx, TrimSpace(fingerprint));
  if (!contact) return Fail(contact.error());
  const identity::LocalIdentity local = Identity();
  auto invite = directMessageInviteText(local);
  if (!invite) return Fail(invite.error());
  auto created = contactrequests::Service(*store_, storageKey_, clock_)
                     .CreateOutbound(ctx, local, *contact, *invite, note);
  if (!created) return Fail(created.error());
  deliverRequestEnvelope(*this, ctx, "deliver contact request", contact->Fingerprint,
                         created->Stored.RequestID, created->Envelope);
  return ContactRequestWithContact{std::move(created->Stored), std::move(*contact)};
}

Result<ContactRequestWithContact> Bootstrap::AcceptContactRequest(const Context& ctx,
                                                                  std::string_view requestID) {
  auto accepted = contactrequests::Service(*store_, storageKey_, clock_)
                      .Accept(ctx, Identity(), TrimSpace(requestID));
  if (!accepted) return Fail(accepted.error());
  // The decision goes out once; a requester that misses it keeps resending its request, and the
  // duplicate is answered from what is stored.
  deliverRequestEnvelope(*this, ctx, "deliver contact request accept",
                         accepted->Contact.Fingerprint, accepted->Stored.RequestID,
                         accepted->Envelope);
  return ContactRequestWithContact{std::move(accepted->Stored), std::move(accepted->Contact)};
}

Result<contactrequests::Request> Bootstrap::RejectContactRequest(const Context& ctx,
                                                                 std::string_view requestID) {
  auto rejected = contactrequests::Service(*store_, storageKey_, clock_)
                      .Reject(ctx, Identity(), TrimSpace(requestID));
  if (!rejected) return Fail(rejected.error());
  deliverRequestEnvelope(*this, ctx, "deliver contact request reject",
                         rejected->Stored.PeerFingerprint, rejected->Stored.RequestID,
                         rejected->Envelope);
  return std::move(rejected->Stored);
}

connectivity::RetryPass Bootstrap::RetryPendingDeliveries(const Context& ctx, int batch) {
  auto connectivity = Connectivity();
  if (!connectivity) return {};
  if (batch <= 0) batch = kMessagingRetryBatch;
  return connectivity->RetryUndelivered(ctx, clock_.Now(), kDirectMessageAttemptLimit, batch);
}

}  // namespace norvex::app
