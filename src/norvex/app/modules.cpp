// The modules' operations that still run as the application object's own.

#include "norvex/app/app.h"
#include "norvex/app/modules_internal.h"
#include "norvex/channels/service.h"
#include "norvex/contacts/contacts.h"
#include "norvex/files/service.h"

namespace norvex::app {

Result<SentDirectMessage> MessagingImpl::SendDirectMessage(const Context& ctx,
                                                           std::string_view conversationID,
                                                           std::string_view text) {
  return app_.SendDirectMessage(ctx, conversationID, text);
}
Result<messages::StoredMessage> MessagingImpl::sendDirectMessageToContact(
    const Context& ctx, std::string_view text, const contacts::Contact& contact) {
  return app_.sendDirectMessageToContact(ctx, text, contact);
}
connectivity::RetryPass MessagingImpl::RetryPendingDeliveries(const Context& ctx, int batch) {
  return app_.RetryPendingDeliveries(ctx, batch);
}
Result<invites::Bundle> MessagingImpl::CreateInvite(std::string_view kind) {
  return app_.CreateInvite(kind);
}
Result<std::pair<contacts::Contact, invites::Verified>> MessagingImpl::AcceptInvite(
    const Context& ctx, std::string_view text) {
  return app_.AcceptInvite(ctx, text);
}
Result<std::vector<contacts::Contact>> MessagingImpl::ListContacts(const Context& ctx) const {
  return contacts::Service(*app_.store_, app_.storageKey_, app_.clock_).List(ctx);
}
Result<contacts::Contact> MessagingImpl::LookupContact(const Context& ctx,
                                                       std::string_view fingerprint) const {
  return contacts::Service(*app_.store_, app_.storageKey_, app_.clock_).Lookup(ctx, fingerprint);
}
Result<contacts::Contact> MessagingImpl::SetContactVerified(const Context& ctx,
                                                            std::string_view fingerprint,
                                                            bool verified) {
  return contacts::Service(*app_.store_, app_.storageKey_, app_.clock_)
      .SetVerified(ctx, fingerprint, verified);
}
Result<void> MessagingImpl::RemoveContact(const Context& ctx, std::string_view fingerprint) {
  return app_.RemoveContact(ctx, fingerprint);
}
Result<std::vector<messages::StoredMessage>> MessagingImpl::ListConversation(
    const Context& ctx, std::string_view fingerprint) const {
  return messages::Service(*app_.store_, app_.storageKey_, app_.clock_)
      .ListConversation(ctx, fingerprint);
}
Result<std::vector<contactrequests::Request>> MessagingImpl::ListContactRequests(
    const Context& ctx) const {
  return contactrequests::Service(*app_.store_, app_.storageKey_, app_.clock_).List(ctx);
}
Result<ContactRequestWithContact> MessagingImpl::SendContactRequest(const Context& ctx,
                                                                    std::string_view fingerprint,
                                                                    std::string_view note) {
  return app_.SendContactRequest(ctx, fingerprint, note);
}
Result<ContactRequestWithContact> MessagingImpl::AcceptContactRequest(const Context& ctx,
                                                                      std::string_view requestID) {
  return app_.AcceptContactRequest(ctx, requestID);
}
Result<contactrequests::Request> MessagingImpl::RejectContactRequest(const Context& ctx,
                                                                     std::string_view requestID) {
  return app_.RejectContactRequest(ctx, requestID);
}

Result<std::vector<channels::Channel>> ChannelsImpl::ListChannels(const Context& ctx) const {
  return channels::Service(*app_.store_, app_.storageKey_, app_.clock_).List(ctx);
}
Result<ChannelHistory> ChannelsImpl::History(const Context& ctx, std::string_view channelID) const {
  return channels::Service(*app_.store_, app_.storageKey_, app_.clock_).History(ctx, channelID);
}

Result<std::vector<files::Transfer>> FilesImpl::ListTransfers(const Context& ctx,
                                                              std::string_view conversationID,
                                                              int limit) const {
  return files::Service(*app_.store_, app_.storageKey_, app_.clock_)
      .ListTransfers(ctx, conversationID, limit);
}

Result<void> MailboxImpl::PublishMailboxToDHT(const Context& ctx) {
  return app_.PublishMailboxToDHT(ctx);
}
Result<PublishedMailboxRoutes> MailboxImpl::publishMailboxRoutes(const Context& ctx) {
  return app_.publishMailboxRoutes(ctx);
}
Result<dht::VerifiedMailboxAdvertisement> MailboxImpl::ResolveMailboxFromDHT(
    const Context& ctx, std::string_view ownerFingerprint, std::string_view mailboxFingerprint) {
  return app_.ResolveMailboxFromDHT(ctx, ownerFingerprint, mailboxFingerprint);
}
Result<void> MailboxImpl::AddMailboxDelegate(const Context& ctx, std::string_view fingerprint) {
  return app_.AddMailboxDelegate(ctx, fingerprint);
}
Result<void> MailboxImpl::RemoveMailboxDelegate(const Context& ctx, std::string_view fingerprint) {
  return app_.RemoveMailboxDelegate(ctx, fingerprint);
}
Result<void> MailboxImpl::AddMailboxServedOwner(const Context& ctx, std::string_view fingerprint) {
  return app_.AddMailboxServedOwner(ctx, fingerprint);
}
Result<void> MailboxImpl::RemoveMailboxServedOwner(const Context& ctx,
                                                   std::string_view fingerprint) {
  return app_.RemoveMailboxServedOwner(ctx, fingerprint);
}
Result<bool> MailboxImpl::mailboxDelegateEligible(const Context& ctx,
                                                  std::string_view fingerprint) {
  return app_.mailboxDelegateEligible(ctx, fingerprint);
}
Result<std::vector<std::string>> MailboxImpl::eligibleMailboxDelegates(const Context& ctx) {
  return app_.eligibleMailboxDelegates(ctx);
}
Result<MailboxQueueSync> MailboxImpl::SyncMailboxQueue(const Context& ctx, int limit) {
  return app_.SyncMailboxQueue(ctx, limit);
}

Result<protocol::SharedLibraryResult> LibraryImpl::handleSharedLibraryQuery(
    const Context& ctx, const records::Contact& contact,
    const protocol::SharedLibraryQuery& query) {
  return app_.handleSharedLibraryQuery(ctx, contact, query);
}

Result<dht::Status> NetworkImpl::DHTStatus() const { return app_.DHTStatus(); }
std::optional<dht::State> NetworkImpl::DHTState() const {
  auto dht = app_.DHT();
  if (!dht) return std::nullopt;
  return dht->State();
}
Result<void> NetworkImpl::AddDHTBootstrapPeer(const Context& ctx, std::string_view address) {
  return app_.AddDHTBootstrapPeer(ctx, address);
}
Result<void> NetworkImpl::RemoveDHTBootstrapPeer(std::string_view address) {
  return app_.RemoveDHTBootstrapPeer(address);
}
Result<void> NetworkImpl::GatherSTUNToDHT(const Context& ctx) { return app_.GatherSTUNToDHT(ctx); }
Result<void> NetworkImpl::PublishSelfToDHT(const Context& ctx) {
  return app_.PublishSelfToDHT(ctx);
}
std::vector<std::string> NetworkImpl::inviteBootstrapPeers() const {
  return app_.inviteBootstrapPeers();
}
void NetworkImpl::importInviteBootstrapPeers(const Context& ctx, const invites::Verified& invite) {
  app_.importInviteBootstrapPeers(ctx, invite);
}
std::vector<std::string> NetworkImpl::mdnsAddressHints(std::string_view fingerprint) const {
  return app_.mdnsAddressHints(fingerprint);
}
size_t NetworkImpl::MDNSPeerCount() const {
  auto mdns = app_.MDNS();
  return mdns ? mdns->Peers().size() : 0;
}
bool NetworkImpl::ConnectivityPresent() const { return app_.Connectivity() != nullptr; }

}  // namespace norvex::app
