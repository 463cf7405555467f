#pragma once

// The feature modules over the application object: each builds its domain services over the
// profile's store with the storage key, reads the running services and configuration through
// the object, and announces its changes on the object's event queue.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvex/app/channel_refresh.h"
#include "norvex/app/channels.h"
#include "norvex/app/events.h"
#include "norvex/app/files.h"
#include "norvex/app/library.h"
#include "norvex/app/library_internal.h"
#include "norvex/app/mailbox.h"
#include "norvex/app/messaging.h"
#include "norvex/app/network.h"
#include "norvex/channels/exchange/invite.h"
#include "norvex/channels/refresh_status.h"
#include "norvex/channels/service.h"
#include "norvex/connectivity/event.h"
#include "norvex/connectivity/mailbox/delegation.h"
#include "norvex/connectivity/mailbox/inbox.h"
#include "norvex/contactrequests/contactrequests.h"
#include "norvex/contacts/contacts.h"
#include "norvex/files/service.h"
#include "norvex/identity/local_identity.h"
#include "norvex/invites/invites.h"

namespace norvex::app {

// Cancellations and deadlines end a job, or a step of one, without a log record.
bool quietJobError(const Error& err);

// ErrOwnInvite when local signed the invite: every accept of a contact's invite checks it before
// storing anything.
Result<void> refuseOwnInvite(const identity::LocalIdentity& local, const invites::Verified& invite);

class Bootstrap;

// Turns one of the connectivity service's events into the window's events on queue; the types
// the window does not show are left out.
void forwardConnectivityEvent(EventQueue& queue, const connectivity::Event& event);

class MessagingImpl final : public Messaging {
 public:
  explicit MessagingImpl(Bootstrap& app) : app_(app) {}

  Result<SentDirectMessage> SendDirectMessage(const Context& ctx, std::string_view conversationID,
                                              std::string_view text) override;
  Result<messages::StoredMessage> sendDirectMessageToContact(
      const Context& ctx, std::string_view text, const contacts::Contact& contact) override;
  connectivity::RetryPass RetryPendingDeliveries(const Context& ctx, int batch) override;
  Result<receipts::QueuedEnvelope> RetryReceiptQueue(const Context& ctx,
                                                     std::string_view id) override;
  Result<receipts::QueuedEnvelope> DiscardReceiptQueue(const Context& ctx,
                                                       std::string_view id) override;
  Result<std::vector<receipts::QueuedEnvelope>> ReceiptQueue(const Context& ctx,
                                                             int limit) const override;
  Result<std::vector<messages::StoredMessage>> DeliveryQueue(const Context& ctx) const override;
  Result<invites::Bundle> CreateInvite(std::string_view kind) override;
  Result<std::pair<contacts::Contact, invites::Verified>> AcceptInvite(
      const Context& ctx, std::string_view text) override;
  Result<std::vector<contacts::Contact>> ListContacts(const Context& ctx) const override;
  Result<contacts::Contact> LookupContact(const Context& ctx,
                                          std::string_view fingerprint) const override;
  Result<contacts::Contact> SetContactVerified(const Context& ctx, std::string_view fingerprint,
                                               bool verified) override;
  Result<void> RemoveContact(const Context& ctx, std::string_view fingerprint) override;
  Result<std::vector<messages::StoredMessage>> ListConversation(
      const Context& ctx, std::string_view fingerprint) const override;
  Result<std::vector<contactrequests::Request>> ListContactRequests(
      const Context& ctx) const override;
  Result<uint64_t> ContactRequestsStamp(const Context& ctx) const override;
  Result<ContactRequestWithContact> SendContactRequest(const Context& ctx,
                                                       std::string_view fingerprint,
                                                       std::string_view note) override;
  Result<ContactRequestWithContact> AcceptContactRequest(const Context& ctx,
                                                         std::string_view requestID) override;
  Result<contactrequests::Request> RejectContactRequest(const Context& ctx,
                                                        std::string_view requestID) override;

  // The job of the one-second tick and of the full pass: delivers the queued receipts that are
  // due (jobs.cpp).
  void retryPendingReceipts(const Context& ctx);

  // sendDirectMessageToContact in its two halves, for a caller that records each message before
  // any goes out: the message stored and tracked for the mailbox fallback, then one delivery
  // attempt, whose failure is only logged and left to the retries.
  Result<messages::StoredMessage> queueDirectMessageToContact(const Context& ctx,
                                                              std::string_view text,
                                                              const contacts::Contact& contact);
  void deliverQueuedDirectMessage(const Context& ctx, const messages::StoredMessage& stored,
                                  const contacts::Contact& contact);

  // A fresh direct-message invite text of this node; the contact-request resend uses it too.
  Result<std::string> directMessageInviteText(const identity::LocalIdentity& local) const;

 private:
  contacts::Service contactBook() const;
  contactrequests::Service requests() const;
  // The queued receipt named by id (exact, else the one prefix), or the not-found error.
  Result<receipts::QueuedEnvelope> lookupQueuedReceipt(const Context& ctx,
                                                       std::string_view id) const;
  void emit(AppEvent event) const;
  void deliverRequestEnvelope(const Context& ctx, std::string_view what,
                              const std::string& fingerprint, const std::string& requestID,
                              const protocol::DirectMessageEnvelope& envelope) const;

  Bootstrap& app_;
};

class ChannelsImpl final : public Channels {
 public:
  explicit ChannelsImpl(Bootstrap& app) : app_(app) {}

  Result<std::vector<channels::Channel>> ListChannels(const Context& ctx) const override;
  Result<ChannelMessages> History(const Context& ctx, std::string_view channelID) const override;
  Result<channels::Channel> CreateChannel(const Context& ctx, std::string_view name,
                                          std::string_view password) override;
  Result<channels::Channel> JoinChannel(const Context& ctx, std::string_view name,
                                        std::string_view password) override;
  Result<channels::Channel> PartChannel(const Context& ctx, std::string_view ref) override;
  Result<channels::Channel> AddChannelMember(const Context& ctx, std::string_view ref,
                                             std::string_view fingerprint) override;
  Result<channels::Channel> RemoveChannelMember(const Context& ctx, std::string_view ref,
                                                std::string_view fingerprint) override;
  Result<channels::Channel> RekeyChannel(const Context& ctx, std::string_view ref) override;
  Result<ChannelRefreshSent> RemoveChannelMemberAndSendRefresh(const Context& ctx,
                                                               std::string_view ref,
                                                               std::string_view fingerprint,
                                                               std::string_view password) override;
  Result<ChannelRefreshSent> RekeyChannelAndSendRefresh(const Context& ctx, std::string_view ref,
                                                        std::string_view password) override;
  Result<channels::Channel> preflightChannelRefreshInvite(const Context& ctx, std::string_view ref,
                                                          std::string_view password) override;
  Result<ChannelMembers> ListChannelMembers(const Context& ctx,
                                            std::string_view ref) const override;
  Result<ChannelMessages> ChannelHistory(const Context& ctx, std::string_view ref) const override;
  Result<SentChannelMessage> SendChannelMessage(const Context& ctx, std::string_view ref,
                                                std::string_view body) override;
  Result<channels::RefreshStatusReport> ChannelRefreshStatusReport(
      const Context& ctx, std::string_view ref) const override;
  Result<std::vector<channels::RefreshStatusReport>> ListChannelRefreshStatusReports(
      const Context& ctx) const override;
  Result<channels::RefreshOverviewReport> ChannelRefreshOverviewReport(
      const Context& ctx) const override;
  Result<ChannelDeliveries> ChannelDeliveryQueue(const Context& ctx, std::string_view ref,
                                                 int limit) const override;
  Result<ChannelDeliveries> ChannelDeliveryHistory(const Context& ctx, std::string_view ref,
                                                   int limit) const override;
  Result<exchange::Delivery> RetryChannelMailbox(const Context& ctx, std::string_view ref) override;
  Result<exchange::Delivery> DiscardChannelMailbox(const Context& ctx,
                                                   std::string_view ref) override;
  Result<exchange::Delivery> PurgeChannelMailbox(const Context& ctx, std::string_view ref) override;
  Result<exchange::Delivery> PruneChannelMailbox(const Context& ctx, std::string_view ref) override;
  Result<invites::Bundle> CreateChannelInvite(const Context& ctx, std::string_view ref,
                                              std::string_view password) override;
  Result<invites::Bundle> CreateChannelMemberInvite(const Context& ctx, std::string_view ref,
                                                    std::string_view recipient,
                                                    std::string_view password) override;
  Result<ChannelInviteSent> SendChannelInviteDirect(const Context& ctx, std::string_view ref,
                                                    std::string_view recipient,
                                                    std::string_view password) override;
  Result<ChannelInviteAccepted> AcceptChannelInvite(const Context& ctx,
                                                    std::string_view inviteText) override;
  Result<ChannelInviteAccepted> AcceptLatestChannelRefresh(const Context& ctx,
                                                           std::string_view ref) override;
  Result<std::vector<RefreshApply>> AcceptPendingChannelRefreshes(const Context& ctx) override;
  Result<std::vector<exchange::RefreshDispatch>> SendChannelRefreshInvites(
      const Context& ctx, std::string_view ref, std::string_view password) override;
  Result<std::vector<exchange::RefreshDispatch>> SendStaleChannelRefreshInvites(
      const Context& ctx, std::string_view ref, std::string_view password) override;
  Result<std::vector<exchange::RefreshDispatch>> SendChannelGenericRefreshInvites(
      const Context& ctx, std::string_view ref, std::string_view password) override;
  Result<std::vector<exchange::RefreshDispatch>> SendStaleChannelGenericRefreshInvites(
      const Context& ctx, std::string_view ref, std::string_view password) override;

  // The scheduler's two channel delivery jobs.
  void retryPendingChannelDeliveries(const Context& ctx);
  void depositMailboxChannelDeliveries(const Context& ctx);

  // The owner's side of invites and refreshes (channel_invites.cpp). The member as the contact
  // its direct messages and receipts are sealed to; never stored.
  Result<contacts::Contact> channelRefreshRecipient(const Context& ctx, std::string_view ref,
                                                    std::string_view fingerprint) const;
  // Chooses the members, makes their invites and records each issue; a failure part-way leaves
  // the records already written.
  Result<channelRefreshPlan> createChannelRefreshPlan(const Context& ctx, std::string_view ref,
                                                      std::string_view password, bool stale,
                                                      const channelRefreshPlanOptions& options);
  // Sends the plan's invites as direct messages and records each; automatic marks the resend.
  Result<std::vector<exchange::RefreshDispatch>> queueChannelRefreshPlan(
      const Context& ctx, bool automatic, const channelRefreshPlan& plan);

  // The member's side (channel_refresh_apply.cpp): the acknowledgement an acceptance owes.
  Result<void> acknowledgeAcceptedChannelTransition(const Context& ctx, std::string_view action,
                                                    const channels::Channel& channel,
                                                    const invites::Verified& invite);
  Result<void> acknowledgeAppliedChannelRefresh(const Context& ctx,
                                                const channels::Channel& channel,
                                                const invites::Verified& invite,
                                                const contacts::Contact& owner);
  Result<void> acknowledgeCurrentChannelTransition(const Context& ctx,
                                                   const channels::Channel& channel,
                                                   const contacts::Contact& owner);
  // Tries the owner's stored invites that reach the pending generations, best first.
  Result<ChannelInviteAccepted> applyLatestStoredChannelRefresh(const Context& ctx,
                                                                const channels::Channel& channel);
  // The newest invite from the owner that arrived by direct message for a joined channel, when
  // it is ahead of the channel and may be applied without a pending generation: any one with
  // channels.auto_refresh_dm, one that removes the local member always. Applied channels count.
  int64_t applyArrivedChannelRefreshes(const Context& ctx);
  // After an acceptance: the local member's own undelivered copies of the channel are made
  // again at the channel's generations, or, when it was removed, failed with the removal note.
  void settleOwnChannelDeliveries(const Context& ctx, const channels::Channel& channel,
                                  std::string_view action);
  // The scheduler's two refresh jobs; both need only the store.
  void autoApplyPendingChannelRefreshes(const Context& ctx);
  void autoResendStaleChannelRefreshes(const Context& ctx);

 private:
  using mailboxActionFn = Result<void> (*)(const channels::Service&, const Context&,
                                           std::string_view, Time);
  // A refresh invite stored as a direct message and not yet tried.
  struct queuedRefreshMessage {
    messages::StoredMessage message;
    contacts::Contact contact;
  };

  channels::Service channelStore() const;
  void announce(const channels::Channel& channel,
                std::optional<channels::Message> message = std::nullopt) const;
  Result<channels::Channel> announced(Result<channels::Channel> changed) const;
  // Preflight, the change on the channel's id, then the refresh invites.
  Result<ChannelRefreshSent> changeAndSendRefresh(
      const Context& ctx, std::string_view ref, std::string_view password,
      const std::function<Result<channels::Channel>(const std::string& channelID)>& change);
  // The note of the removal that ended the local membership of the channel, when it ended so.
  std::optional<std::string> removalNote(const Context& ctx, std::string_view ref) const;
  // With channels.auto_refresh_dm on, refresh invites to the members other than invitee who
  // are not current; a failure is logged only.
  std::vector<exchange::RefreshDispatch> refreshOthersAfterInvite(const Context& ctx,
                                                                  std::string_view ref,
                                                                  std::string_view invitee,
                                                                  std::string_view password);
  // Tells a removed member with the signed removal invite, the new key withheld.
  void sendChannelRemovalInvite(const Context& ctx, std::string_view channelID,
                                const contacts::Contact& removed, std::string_view password);
  // A channel invite of the prepared input; recipient empty for an open one.
  Result<invites::Bundle> generateChannelInvite(const exchange::PreparedInvite& prepared,
                                                const identity::LocalIdentity& local,
                                                std::string_view recipient, bool qrImage) const;
  Result<std::vector<exchange::RefreshDispatch>> planAndQueueRefresh(const Context& ctx,
                                                                     std::string_view ref,
                                                                     std::string_view password,
                                                                     bool stale,
                                                                     std::string_view mode);
  // The dispatch without its deliveries: the messages it stored are appended to queued.
  Result<std::vector<exchange::RefreshDispatch>> recordChannelRefreshPlan(
      const Context& ctx, bool automatic, const channelRefreshPlan& plan,
      std::vector<queuedRefreshMessage>& queued);
  // The generic half of a dispatch; its records are appended to out.
  Result<void> queueGenericRefresh(const Context& ctx, const channelRefreshPlan& plan,
                                   std::vector<exchange::RefreshDispatch>& out,
                                   std::vector<queuedRefreshMessage>& queued);
  // Delivers an acknowledgement to the owner, else queues it with the failure (or the missing
  // service) as its last error.
  Result<void> deliverAcknowledgement(const Context& ctx,
                                      const protocol::DirectMessageEnvelope& envelope,
                                      std::string_view owner, std::string_view channelID,
                                      std::string_view kind, std::string_view targetType,
                                      std::string_view warning);
  // Finds the row by id or prefix, runs the action on its id, reads it again.
  Result<exchange::Delivery> mailboxAction(const Context& ctx, std::string_view ref,
                                           mailboxActionFn action);

  // One invite text of a channel's owner as the pass over arrived refreshes reads it: checked
  // once, all but its expiry, which the pass judges each time.
  struct ownerInviteText {
    int64_t rowID = 0;
    int64_t order = 0;  // minus its place among the owner's texts, newest first
    std::shared_ptr<const invites::Verified> verified;  // null when the text is no valid invite
  };
  using ownerInviteTexts = std::shared_ptr<const std::vector<ownerInviteText>>;
  // The owner's newest invite texts, newest first: read and checked again only when a message
  // was stored in the conversation since the last read (the first pass after a start reads
  // them all). Null on a store error.
  ownerInviteTexts arrivedInviteTexts(const Context& ctx, const std::string& owner);

  Bootstrap& app_;
  // The owners' invite texts the last pass read, with the conversation's last row then.
  std::mutex arrivedMu_;
  std::map<std::string, std::pair<int64_t, ownerInviteTexts>, std::less<>> arrivedTexts_;
};

class FilesImpl final : public Files {
 public:
  explicit FilesImpl(Bootstrap& app) : app_(app) {}

  Result<std::vector<files::Transfer>> ListTransfers(const Context& ctx,
                                                     std::string_view conversationID,
                                                     int limit) const override;
  Result<std::vector<files::TransferEvent>> ListTransferEvents(const Context& ctx,
                                                               std::string_view conversationID,
                                                               int limit) const override;
  Result<FileTransferOutcome> SendFileOffer(const Context& ctx, std::string_view conversationID,
                                            std::string_view path) override;
  Result<files::Transfer> LookupFileTransfer(const Context& ctx,
                                             std::string_view reference) const override;
  Result<std::vector<files::HeldPayload>> ListHeldFilePayloads(const Context& ctx,
                                                               std::string_view conversationID,
                                                               int limit) override;
  Result<int64_t> DiscardHeldFilePayload(const Context& ctx, std::string_view transferID) override;
  FileTransferOutcome AcceptFileTransfer(const Context& ctx, std::string_view reference,
                                         std::string_view destination) override;
  Result<files::Transfer> RetryFileMailbox(const Context& ctx, std::string_view reference,
                                           std::string_view target) override;
  Result<files::Transfer> DiscardFileMailbox(const Context& ctx, std::string_view reference,
                                             std::string_view target) override;
  Result<files::Transfer> PurgeFileMailbox(const Context& ctx, std::string_view reference,
                                           std::string_view target) override;
  Result<files::Transfer> PruneFileMailbox(const Context& ctx, std::string_view reference,
                                           std::string_view target) override;

  // The scheduler's job: delivers again the offers that did not reach a recipient who is
  // reachable now, then resumes the inbound downloads that stopped, one after another.
  void retryPendingFileTransfers(const Context& ctx);
  // The mailbox fallback jobs: reconcile and prune the backlog, then deposit what is due.
  void depositMailboxFileOffers(const Context& ctx);
  void depositMailboxFilePayloads(const Context& ctx);

 private:
  files::Service service() const;
  // The offer step of retryPendingFileTransfers.
  void redeliverFileOffers(const Context& ctx, connectivity::Service& connectivity);
  // One operation of the backlog family: the offer and payload steps and their texts.
  struct backlogOperation {
    Result<void> (files::Service::*offer)(const Context&, std::string_view, Time) const;
    Result<void> (files::Service::*payload)(const Context&, std::string_view, Time) const;
    std::string_view offerRefusal, payloadRefusal, bothRefused, otherTarget;
  };
  Result<files::Transfer> fileMailboxOperation(const Context& ctx, std::string_view reference,
                                               std::string_view target, const backlogOperation& op);

  Bootstrap& app_;
};

class MailboxImpl final : public Mailbox {
 public:
  explicit MailboxImpl(Bootstrap& app) : app_(app) {}

  Result<void> PublishMailboxToDHT(const Context& ctx) override;
  Result<PublishedMailboxRoutes> publishMailboxRoutes(const Context& ctx) override;
  Result<dht::VerifiedMailboxAdvertisement> ResolveMailboxFromDHT(
      const Context& ctx, std::string_view ownerFingerprint,
      std::string_view mailboxFingerprint) override;
  Result<void> AddMailboxDelegate(const Context& ctx, std::string_view fingerprint) override;
  Result<void> RemoveMailboxDelegate(const Context& ctx, std::string_view fingerprint) override;
  Result<void> AddMailboxServedOwner(const Context& ctx, std::string_view fingerprint) override;
  Result<void> RemoveMailboxServedOwner(const Context& ctx, std::string_view fingerprint) override;
  Result<bool> mailboxDelegateEligible(const Context& ctx, std::string_view fingerprint) override;
  Result<std::vector<std::string>> eligibleMailboxDelegates(const Context& ctx) override;
  Result<MailboxQueueSync> SyncMailboxQueue(const Context& ctx, int limit) override;
  connectivity::DepositCount DepositMailboxQueue(const Context& ctx, int limit) override;
  Result<int> ProcessMailboxInbox(const Context& ctx, int limit) override;
  Result<invites::Bundle> CreateMailboxDelegateInvite(const Context& ctx, std::string_view delegate,
                                                      Duration validity) override;
  Result<invites::Bundle> CreateMailboxServiceOfferInvite(Duration validity) override;
  Result<invites::Bundle> CreateMailboxLeaseInvite(const Context& ctx, std::string_view delegate,
                                                   Duration validity) override;
  Result<invites::Bundle> CreateMailboxLeaseRevokeInvite(const Context& ctx,
                                                         std::string_view delegate,
                                                         Duration validity) override;
  Result<AcceptedMailboxDelegation> AcceptMailboxDelegateInvite(const Context& ctx,
                                                                std::string_view text) override;
  Result<std::pair<contacts::Contact, invites::Verified>> AcceptMailboxServiceOfferInvite(
      const Context& ctx, std::string_view text) override;
  Result<AcceptedMailboxLease> AcceptMailboxLeaseInvite(const Context& ctx,
                                                        std::string_view text) override;
  Result<AcceptedMailboxLeaseRevoke> AcceptMailboxLeaseRevokeInvite(const Context& ctx,
                                                                    std::string_view text) override;
  Result<std::vector<MailboxLeaseRevokeApply>> AcceptPendingMailboxLeaseRevokes(
      const Context& ctx) override;
  std::vector<std::string> ConfiguredMailboxDelegates() const override;
  Result<std::vector<mailbox::QueueItem>> MailboxQueue(const Context& ctx,
                                                       int limit) const override;
  std::vector<mailbox::DelegateFetchState> MailboxDelegateFetchStates(Time now) const override;
  Result<std::vector<mailbox::DelegateFetchAttempt>> MailboxDelegateFetchHistory(
      const Context& ctx, int limit) const override;
  Result<std::vector<mailbox::DelegatePublishAttempt>> MailboxDelegatePublishHistory(
      const Context& ctx, int limit) const override;
  Result<std::vector<mailbox::AutoPruneAttempt>> MailboxAutoPruneHistory(const Context& ctx,
                                                                         int limit) const override;
  Result<std::vector<mailbox::ServedOwner>> MailboxServedOwners(const Context& ctx,
                                                                int limit) const override;
  Result<std::vector<mailbox::Lease>> MailboxLeases(const Context& ctx, int limit) const override;
  std::optional<mailbox::State> MailboxState() const override;

  // The revocation of the lease among the owner's direct messages, newest first; an empty text
  // when there is none (mailbox_leases.cpp).
  Result<std::pair<std::string, invites::Verified>> latestStoredMailboxLeaseRevoke(
      const Context& ctx, const mailbox::Lease& lease);
  void reconcileMailboxLeaseAuthorizations(const Context& ctx);
  void autoApplyPendingMailboxLeaseRevokes(const Context& ctx);

  // The follow-up of one envelope imported from a mailbox (mailbox_inbox.cpp): the
  // "mailbox_imported" receipt of a direct or channel message, then, unless it is a duplicate,
  // its event and counters, the relay of a channel message this peer owns, and the
  // "file_downloaded" receipt of a payload that completed its file.
  Result<void> HandleProcessedMailboxEnvelope(const Context& ctx,
                                              const mailbox::ProcessedEnvelope& processed);
  // The scheduler's jobs (mailbox_inbox.cpp, mailbox_fetch.cpp).
  void processMailboxInbox(const Context& ctx);
  // The one log line each of a run's stranger-row expiry and unreadable rows.
  void logInboxHousekeeping(const mailbox::ProcessedRun& run);
  void depositMailboxQueue(const Context& ctx);
  void fetchMailboxDelegates(const Context& ctx);

  // The lease and served-owner calls: the test double when set, else the mailbox service.
  mailbox::Delegation* delegation() const;

 private:
  Bootstrap& app_;
  std::mutex publishMu_;
};

class LibraryImpl final : public Library {
 public:
  explicit LibraryImpl(Bootstrap& app) : app_(app) {}

  Result<shares::LibraryStatus> SharedLibraryStatus(const Context& ctx) override;
  Result<std::pair<shares::Root, shares::ReindexReport>> AddSharedRoot(
      const Context& ctx, std::string_view path) override;
  Result<shares::ReindexReport> RemoveSharedRoot(const Context& ctx,
                                                 std::string_view rootIDOrPath) override;
  Result<shares::ReindexReport> ReindexSharedLibrary(const Context& ctx) override;
  Result<std::pair<std::vector<shares::Entry>, bool>> SearchLocalSharedLibrary(
      const Context& ctx, std::string_view query, int limit) override;
  Result<std::pair<std::vector<shares::Entry>, bool>> BrowseLocalSharedLibrary(
      const Context& ctx, std::string_view rootID, std::string_view folderPath, int limit) override;
  Result<protocol::SharedLibraryResult> handleSharedLibraryQuery(
      const Context& ctx, const records::Contact& contact,
      const protocol::SharedLibraryQuery& query) override;

  Result<std::pair<std::vector<shares::SharedLibraryItem>, bool>> SearchRemoteSharedLibrary(
      const Context& ctx, std::string_view fingerprint, std::string_view query, int limit) override;
  Result<std::pair<std::vector<shares::SharedLibraryItem>, bool>> BrowseRemoteSharedLibrary(
      const Context& ctx, std::string_view fingerprint, std::string_view rootID,
      std::string_view folderPath, int limit) override;
  Result<std::vector<files::Transfer>> DownloadRemoteSharedFile(
      const Context& ctx, std::string_view fingerprint, std::string_view itemID,
      std::string_view destination) override;
  Result<std::vector<files::Transfer>> DownloadRemoteSharedFolder(
      const Context& ctx, std::string_view fingerprint, std::string_view rootID,
      std::string_view folderPath, std::string_view destination) override;
  Result<shares::TrustedSearchResult> SearchTrustedSharedLibrariesWithPreference(
      const Context& ctx, std::string_view query, int limit, std::string_view preference) override;
  Result<std::pair<std::vector<files::Transfer>, shares::TrustedSearchSource>>
  DownloadTrustedSharedHitWithPreference(const Context& ctx, std::string_view destination,
                                         std::string_view preference,
                                         const shares::TrustedSearchHit& hit) override;
  Result<std::vector<files::Transfer>> DownloadTrustedSharedSource(
      const Context& ctx, std::string_view destination,
      const shares::TrustedSearchSource& source) override;
  Result<std::vector<SharedSourceTransferLink>> SharedSourceTransferLinks(
      const Context& ctx) override;

  // The scheduler's reconciliation of the tracked downloads; failures are logged.
  void reconcileSharedSourceTransfersJob(const Context& ctx);

  // The source statistics and tracked downloads (library_sources.cpp); the ...Locked ones
  // expect sharedSourceMu_ held.
  Result<sharedSourceQualityMap> loadSharedSourceQuality(const Context& ctx);
  Result<void> recordSharedSourceOutcome(const Context& ctx, std::string_view fingerprint,
                                         bool success, Time at);
  Result<sharedSourceTransferMap> loadSharedSourceTransfers(const Context& ctx);
  Result<void> trackSharedSourceTransfers(const Context& ctx,
                                          const std::vector<files::Transfer>& transfers,
                                          Time queuedAt, const shares::TrustedSearchSource& source);
  Result<void> reconcileTrackedSharedSourceTransfers(const Context& ctx);

 private:
  // The configured roots changed into a new list, all within one hold of the configuration's
  // lock; the paths applied.
  using RootsChange =
      std::function<Result<std::vector<shares::Root>>(const std::vector<std::string>& configured)>;
  Result<std::vector<std::string>> changeRoots(const RootsChange& change);

  Result<sharedSourceQualityMap> loadSharedSourceQualityLocked(const Context& ctx);
  Result<void> saveSharedSourceQualityLocked(const Context& ctx, const sharedSourceQualityMap& map);
  Result<sharedSourceTransferMap> loadSharedSourceTransfersLocked(const Context& ctx);
  Result<void> saveSharedSourceTransfersLocked(const Context& ctx,
                                               const sharedSourceTransferMap& map);

  // The asking side (library_remote.cpp).
  Result<protocol::SharedLibraryResult> roundTripSharedLibraryQuery(
      const Context& ctx, std::string_view fingerprint, const protocol::SharedLibraryQuery& query);
  Result<std::vector<files::Transfer>> importAndDownloadSharedOffers(
      const Context& ctx, std::string_view fingerprint,
      const std::vector<nlohmann::ordered_json>& offers, std::string_view destination);
  Result<std::vector<files::Transfer>> downloadTrustedSharedSource(
      const Context& ctx, std::string_view destination, const shares::TrustedSearchSource& source);

  Bootstrap& app_;
  // Every read-modify-write of the source statistics and of the tracked downloads.
  std::mutex sharedSourceMu_;
};

class NetworkImpl final : public Network {
 public:
  explicit NetworkImpl(Bootstrap& app) : app_(app) {}

  Result<dht::Status> DHTStatus() const override;
  std::optional<dht::State> DHTState() const override;
  Result<void> AddDHTBootstrapPeer(const Context& ctx, std::string_view address) override;
  Result<void> RemoveDHTBootstrapPeer(std::string_view address) override;
  Result<void> GatherSTUNToDHT(const Context& ctx) override;
  Result<void> PublishSelfToDHT(const Context& ctx) override;
  std::vector<std::string> inviteBootstrapPeers() const override;
  void importInviteBootstrapPeers(const Context& ctx, const invites::Verified& invite) override;
  std::vector<std::string> mdnsAddressHints(std::string_view fingerprint) const override;
  std::vector<discovery::Peer> DiscoveredPeers() const override;
  size_t MDNSPeerCount() const override;
  bool ConnectivityPresent() const override;
  std::optional<connectivity::State> ConnectivityState() const override;
  Result<std::string> DiagnosticsJSON(const Context& ctx) const override;

 private:
  // The channel refresh overview for the diagnostics; none while nothing builds one.
  Result<std::optional<channels::RefreshOverviewReport>> refreshOverview(const Context& ctx) const;

  Bootstrap& app_;
};

}  // namespace norvex::app
