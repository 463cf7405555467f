// The application object's operations under the feature Parts' names, kept for their callers:
// each is a forward into its module.

#include "norvex/app/app.h"
#include "norvex/app/modules_internal.h"

namespace norvex::app {

// The conversation id is the contact's fingerprint; an unknown one fails before anything is
// stored. Without a network the call still succeeds, with the message pending and queued for the
// mailbox. As with the other forwards, the module has to do the work itself: calling the same
// method on its application object would come straight back here.
Result<SentDirectMessage> Bootstrap::SendDirectMessage(const Context& ctx,
                                                       std::string_view conversationID,
                                                       std::string_view text) {
  return messaging_->SendDirectMessage(ctx, conversationID, text);
}
// For a caller that already holds the contact, so no conversation id is passed. The module also
// offers the two halves, queueDirectMessageToContact and deliverQueuedDirectMessage, to callers
// that must record several messages before sending any.
Result<messages::StoredMessage> Bootstrap::sendDirectMessageToContact(
    const Context& ctx, std::string_view text, const contacts::Contact& contact) {
  return messaging_->sendDirectMessageToContact(ctx, text, contact);
}
// Makes direct-message invites only, for "dm" or an empty kind. Another text, even " dm", fails
// with ErrUnsupportedInviteKind and leaves no invite image.
Result<invites::Bundle> Bootstrap::CreateInvite(std::string_view kind) {
  return messaging_->CreateInvite(kind);
}
// The profile's own invites and other kinds, such as channel invites, are refused before a contact
// or a bootstrap peer is stored. The accepted contact comes back with Verified false; trust is
// granted separately.
Result<std::pair<contacts::Contact, invites::Verified>> Bootstrap::AcceptInvite(
    const Context& ctx, std::string_view text) {
  return messaging_->AcceptInvite(ctx, text);
}
// The fingerprint is trimmed, and removing a contact twice fails the second time as unknown.
// Messages already exchanged stay in the store.
Result<void> Bootstrap::RemoveContact(const Context& ctx, std::string_view fingerprint) {
  return messaging_->RemoveContact(ctx, fingerprint);
}
// The recipient must already be a contact and must not be this profile. Both checks use the
// trimmed fingerprint and come before a request is stored.
Result<ContactRequestWithContact> Bootstrap::SendContactRequest(const Context& ctx,
                                                                std::string_view fingerprint,
                                                                std::string_view note) {
  return messaging_->SendContactRequest(ctx, fingerprint, note);
}
// Works only on a request that is inbound and still pending. The id of a request this profile sent
// is refused, and its state stays as it was.
Result<ContactRequestWithContact> Bootstrap::AcceptContactRequest(const Context& ctx,
                                                                  std::string_view requestID) {
  return messaging_->AcceptContactRequest(ctx, requestID);
}
// Refuses the same requests as the acceptance, with the same texts, but returns the request alone,
// without a contact.
Result<contactrequests::Request> Bootstrap::RejectContactRequest(const Context& ctx,
                                                                 std::string_view requestID) {
  return messaging_->RejectContactRequest(ctx, requestID);
}
// A failure is reported in the pass's Err field, not through a Result. Without connectivity the
// pass delivers 0 and Err stays empty, so a caller cannot take an empty Err as proof that anything
// was sent.
connectivity::RetryPass Bootstrap::RetryPendingDeliveries(const Context& ctx, int batch) {
  return messaging_->RetryPendingDeliveries(ctx, batch);
}
Result<receipts::QueuedEnvelope> Bootstrap::RetryReceiptQueue(const Context& ctx,
                                                              std::string_view id) {
  return messaging_->RetryReceiptQueue(ctx, id);
}
Result<receipts::QueuedEnvelope> Bootstrap::DiscardReceiptQueue(const Context& ctx,
                                                                std::string_view id) {
  return messaging_->DiscardReceiptQueue(ctx, id);
}
Result<std::string> Bootstrap::directMessageInviteText(const identity::LocalIdentity& local) const {
  return messaging_->directMessageInviteText(local);
}

Result<void> Bootstrap::PublishMailboxToDHT(const Context& ctx) {
  return mailboxModule_->PublishMailboxToDHT(ctx);
}
// The same publishing area as PublishMailboxToDHT, for callers that need the published routes and
// not just success or failure.
Result<PublishedMailboxRoutes> Bootstrap::publishMailboxRoutes(const Context& ctx) {
  return mailboxModule_->publishMailboxRoutes(ctx);
}
Result<dht::VerifiedMailboxAdvertisement> Bootstrap::ResolveMailboxFromDHT(
    const Context& ctx, std::string_view ownerFingerprint, std::string_view mailboxFingerprint) {
  return mailboxModule_->ResolveMailboxFromDHT(ctx, ownerFingerprint, mailboxFingerprint);
}
Result<void> Bootstrap::AddMailboxDelegate(const Context& ctx, std::string_view fingerprint) {
  return mailboxModule_->AddMailboxDelegate(ctx, fingerprint);
}
Result<void> Bootstrap::RemoveMailboxDelegate(const Context& ctx, std::string_view fingerprint) {
  return mailboxModule_->RemoveMailboxDelegate(ctx, fingerprint);
}
Result<void> Bootstrap::AddMailboxServedOwner(const Context& ctx, std::string_view fingerprint) {
  return mailboxModule_->AddMailboxServedOwner(ctx, fingerprint);
}
Result<void> Bootstrap::RemoveMailboxServedOwner(const Context& ctx, std::string_view fingerprint) {
  return mailboxModule_->RemoveMailboxServedOwner(ctx, fingerprint);
}
Result<bool> Bootstrap::mailboxDelegateEligible(const Context& ctx, std::string_view fingerprint) {
  return mailboxModule_->mailboxDelegateEligible(ctx, fingerprint);
}
Result<std::vector<std::string>> Bootstrap::eligibleMailboxDelegates(const Context& ctx) {
  return mailboxModule_->eligibleMailboxDelegates(ctx);
}
Result<MailboxQueueSync> Bootstrap::SyncMailboxQueue(const Context& ctx, int limit) {
  return mailboxModule_->SyncMailboxQueue(ctx, limit);
}
connectivity::DepositCount Bootstrap::DepositMailboxQueue(const Context& ctx, int limit) {
  return mailboxModule_->DepositMailboxQueue(ctx, limit);
}
Result<int> Bootstrap::ProcessMailboxInbox(const Context& ctx, int limit) {
  return mailboxModule_->ProcessMailboxInbox(ctx, limit);
}
// Refuses this profile's own fingerprint and one that is no contact, before an invite image is
// written.
Result<invites::Bundle> Bootstrap::CreateMailboxDelegateInvite(const Context& ctx,
                                                               std::string_view delegate,
                                                               Duration validity) {
  return mailboxModule_->CreateMailboxDelegateInvite(ctx, delegate, validity);
}
// Takes no fingerprint, as the offer is not addressed to a particular owner. It is the first step
// of the lease exchange: a lease invite needs an accepted offer from its delegate.
Result<invites::Bundle> Bootstrap::CreateMailboxServiceOfferInvite(Duration validity) {
  return mailboxModule_->CreateMailboxServiceOfferInvite(validity);
}
// Fails unless a service offer from this delegate was accepted earlier; being a contact is not
// enough. The local fingerprint is refused as well.
Result<invites::Bundle> Bootstrap::CreateMailboxLeaseInvite(const Context& ctx,
                                                            std::string_view delegate,
                                                            Duration validity) {
  return mailboxModule_->CreateMailboxLeaseInvite(ctx, delegate, validity);
}
// The last step after offer and lease: it fails when no issued lease is recorded for the delegate,
// so a revocation cannot come before its lease.
Result<invites::Bundle> Bootstrap::CreateMailboxLeaseRevokeInvite(const Context& ctx,
                                                                  std::string_view delegate,
                                                                  Duration validity) {
  return mailboxModule_->CreateMailboxLeaseRevokeInvite(ctx, delegate, validity);
}
// Each of the four mailbox acceptances takes only its own kind. A valid "dm" invite given here is
// refused by name, with no contact or lease written.
Result<AcceptedMailboxDelegation> Bootstrap::AcceptMailboxDelegateInvite(const Context& ctx,
                                                                         std::string_view text) {
  return mailboxModule_->AcceptMailboxDelegateInvite(ctx, text);
}
// Accepting the profile's own offer fails with ErrOwnInvite and leaves the contacts and the
// configuration unchanged.
Result<std::pair<contacts::Contact, invites::Verified>> Bootstrap::AcceptMailboxServiceOfferInvite(
    const Context& ctx, std::string_view text) {
  return mailboxModule_->AcceptMailboxServiceOfferInvite(ctx, text);
}
Result<AcceptedMailboxLease> Bootstrap::AcceptMailboxLeaseInvite(const Context& ctx,
                                                                 std::string_view text) {
  return mailboxModule_->AcceptMailboxLeaseInvite(ctx, text);
}
Result<AcceptedMailboxLeaseRevoke> Bootstrap::AcceptMailboxLeaseRevokeInvite(
    const Context& ctx, std::string_view text) {
  return mailboxModule_->AcceptMailboxLeaseRevokeInvite(ctx, text);
}
// Takes no invite text, unlike AcceptMailboxLeaseRevokeInvite, which applies the one revocation it
// is given.
Result<std::vector<MailboxLeaseRevokeApply>> Bootstrap::AcceptPendingMailboxLeaseRevokes(
    const Context& ctx) {
  return mailboxModule_->AcceptPendingMailboxLeaseRevokes(ctx);
}
mailbox::Delegation* Bootstrap::delegation() const { return mailboxModule_->delegation(); }

// Passes a peer's query to the library module and filters what goes back. A store error becomes
// ErrSharedLibraryQueryFailed; answers and other errors reach the peer unchanged. A new kind of
// internal failure therefore has to match sqlite::ErrStore, or be added to the check, to stay out
// of the reply.
Result<protocol::SharedLibraryResult> Bootstrap::handleSharedLibraryQuery(
    const Context& ctx, const records::Contact& contact,
    const protocol::SharedLibraryQuery& query) {
  auto answered = library_->handleSharedLibraryQuery(ctx, contact, query);
  // The asker is told what its query got wrong, never how this profile's store failed: that
  // text stays in the log.
  if (!answered && IsError(answered.error(), sqlite::ErrStore)) {
    // Logged before the replacement, because the returned error no longer carries the cause. The
    // record names the query's kind and the peer, not what was searched for.
    logger_.Warn(
        "answer shared library query",
        {{"kind", query.Kind}, {"peer", contact.Fingerprint}, {"error", answered.error()}});
    return Fail(ErrSharedLibraryQueryFailed);
  }
  return answered;
}

Result<dht::Status> Bootstrap::DHTStatus() const { return network_->DHTStatus(); }
Result<std::string> Bootstrap::DiagnosticsJSON(const Context& ctx) const {
  return network_->DiagnosticsJSON(ctx);
}
Result<void> Bootstrap::AddDHTBootstrapPeer(const Context& ctx, std::string_view address) {
  return network_->AddDHTBootstrapPeer(ctx, address);
}
Result<void> Bootstrap::RemoveDHTBootstrapPeer(std::string_view address) {
  return network_->RemoveDHTBootstrapPeer(address);
}
Result<void> Bootstrap::GatherSTUNToDHT(const Context& ctx) {
  return network_->GatherSTUNToDHT(ctx);
}
Result<void> Bootstrap::PublishSelfToDHT(const Context& ctx) {
  return network_->PublishSelfToDHT(ctx);
}
// Supplies addresses of the kind that importInviteBootstrapPeers takes out of an invite on the
// receiving side.
std::vector<std::string> Bootstrap::inviteBootstrapPeers() const {
  return network_->inviteBootstrapPeers();
}
// Returns nothing, so a caller cannot learn from it whether a peer was added. It belongs after the
// checks on the invite: a refused one must leave the configured bootstrap peers as they were.
void Bootstrap::importInviteBootstrapPeers(const Context& ctx, const invites::Verified& invite) {
  network_->importInviteBootstrapPeers(ctx, invite);
}
// There is no error in the return type, so a fingerprint without hints can only show as an empty
// list.
std::vector<std::string> Bootstrap::mdnsAddressHints(std::string_view fingerprint) const {
  return network_->mdnsAddressHints(fingerprint);
}

}  // namespace norvex::app
