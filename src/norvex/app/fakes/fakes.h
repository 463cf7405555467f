#pragma once

// In-memory stand-ins for the feature modules, for the tests of the window and the bridge. Each
// keeps what its test seeds or what its own operations stored, logs the calls it got, fails an
// operation with the error a test scripts for it, and announces its changes on an event queue
// when given one. Never linked into a program.
//
// Threads: every call takes the fake's lock; event pushes happen after it is released.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/app/channels.h"
#include "norvex/app/events.h"
#include "norvex/app/files.h"
#include "norvex/app/library.h"
#include "norvex/app/mailbox.h"
#include "norvex/app/messaging.h"
#include "norvex/app/network.h"
#include "norvex/base/clock.h"

namespace norvex::app::testing {

// The call log and the scripted failures every fake shares.
class FakeCalls {
 public:
  // Names the operation's calls were logged under, in order: the operation's name as declared.
  std::vector<std::string> Calls() const;
  // Every later call of the operation fails with err, until cleared.
  void FailOperation(std::string_view operation, Error err);
  void ClearFailure(std::string_view operation);

 protected:
  // Logs the call; the scripted failure, if there is one. With mu_ held.
  std::optional<Error> enter(std::string_view operation) const;

  mutable std::mutex mu_;

 private:
  mutable std::vector<std::string> calls_;
  std::map<std::string, Error, std::less<>> failures_;
};

class FakeMessaging : public Messaging, public FakeCalls {
 public:
  explicit FakeMessaging(EventQueue* events = nullptr, Clock& clock = SystemClock());

  // Seeds, announced on nothing.
  void AddContact(contacts::Contact contact);
  void AddMessage(messages::StoredMessage message);
  void AddContactRequest(contactrequests::Request request);
  void AddQueuedReceipt(receipts::QueuedEnvelope receipt);
  // What AcceptInvite answers (it fails as for an invite that does not parse until set).
  void SetAcceptedInvite(contacts::Contact contact, invites::Verified invite);

  // Sends store an outbound pending message to a known contact; an unknown one fails with
  // "unknown contact <fingerprint>", as the contact book does.
  Result<SentDirectMessage> SendDirectMessage(const Context& ctx, std::string_view conversationID,
                                              std::string_view text) override;
  Result<messages::StoredMessage> sendDirectMessageToContact(
      const Context& ctx, std::string_view text, const contacts::Contact& contact) override;
  // Marks every pending outbound message delivered.
  connectivity::RetryPass RetryPendingDeliveries(const Context& ctx, int batch) override;
  // The exact id, else the one id it begins, as the receipt queue finds them; a retry makes
  // the receipt due now with one attempt counted.
  Result<receipts::QueuedEnvelope> RetryReceiptQueue(const Context& ctx,
                                                     std::string_view id) override;
  Result<receipts::QueuedEnvelope> DiscardReceiptQueue(const Context& ctx,
                                                       std::string_view id) override;
  // The seeded receipts as seeded; the seeded outbound messages not delivered, oldest first.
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

 private:
  // With mu_ held: the index of the named receipt, or the queue's error.
  Result<size_t> findReceiptLocked(std::string_view id) const;
  Result<contactrequests::Request> answer(std::string_view operation, std::string_view requestID,
                                          std::string_view state);
  void push(AppEvent event);

  EventQueue* const events_;
  Clock& clock_;
  std::map<std::string, contacts::Contact, std::less<>> contacts_;
  std::vector<messages::StoredMessage> messages_;
  std::vector<contactrequests::Request> requests_;
  // Counts the changes to requests_: the stamp.
  uint64_t requestChanges_ = 0;
  std::vector<receipts::QueuedEnvelope> receipts_;
  std::optional<std::pair<contacts::Contact, invites::Verified>> acceptedInvite_;
  int64_t nextID_ = 1;
};

class FakeChannels : public Channels, public FakeCalls {
 public:
  explicit FakeChannels(EventQueue* events = nullptr, Clock& clock = SystemClock());

  void AddChannel(channels::Channel channel, std::vector<channels::Message> messages = {});
  void AddMember(channels::Member member);
  void AddDelivery(exchange::Delivery delivery);

  Result<std::vector<channels::Channel>> ListChannels(const Context& ctx) const override;
  // An unknown id or name fails with "unknown channel <ref>", as every channel call here.
  Result<ChannelMessages> History(const Context& ctx, std::string_view channelID) const override;
  // Creates an owned channel whose id is its name; a second one of that name fails.
  Result<channels::Channel> CreateChannel(const Context& ctx, std::string_view name,
                                          std::string_view password) override;
  Result<channels::Channel> JoinChannel(const Context& ctx, std::string_view name,
                                        std::string_view password) override;
  Result<channels::Channel> PartChannel(const Context& ctx, std::string_view ref) override;
  Result<channels::Channel> AddChannelMember(const Context& ctx, std::string_view ref,
                                             std::string_view fingerprint) override;
  Result<channels::Channel> RemoveChannelMember(const Context& ctx, std::string_view ref,
                                                std::string_view fingerprint) override;
  // Each change adds one to the key version.
  Result<channels::Channel> RekeyChannel(const Context& ctx, std::string_view ref) override;
  // The change with no dispatch records.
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
  // Appends a message of "local" to the history.
  Result<SentChannelMessage> SendChannelMessage(const Context& ctx, std::string_view ref,
                                                std::string_view body) override;
  // The reports are empty ones of the channel.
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
  // The seeded row by exact id, with its hold reason set ("" for a retry); else
  // exchange::ErrDeliveryNotFound.
  Result<exchange::Delivery> RetryChannelMailbox(const Context& ctx, std::string_view ref) override;
  Result<exchange::Delivery> DiscardChannelMailbox(const Context& ctx,
                                                   std::string_view ref) override;
  Result<exchange::Delivery> PurgeChannelMailbox(const Context& ctx, std::string_view ref) override;
  Result<exchange::Delivery> PruneChannelMailbox(const Context& ctx, std::string_view ref) override;
  // Invites of a known channel whose text is "fake-channel-invite:<id>", and ":<recipient>" for
  // a member invite; the direct one is a stored message of that text to the recipient.
  Result<invites::Bundle> CreateChannelInvite(const Context& ctx, std::string_view ref,
                                              std::string_view password) override;
  Result<invites::Bundle> CreateChannelMemberInvite(const Context& ctx, std::string_view ref,
                                                    std::string_view recipient,
                                                    std::string_view password) override;
  Result<ChannelInviteSent> SendChannelInviteDirect(const Context& ctx, std::string_view ref,
                                                    std::string_view recipient,
                                                    std::string_view password) override;
  // What SetAcceptedChannelInvite scripted, its channel added or replaced; until then it fails
  // as for a text that is no invite.
  Result<ChannelInviteAccepted> AcceptChannelInvite(const Context& ctx,
                                                    std::string_view inviteText) override;
  // "current" and the channel as it stands.
  Result<ChannelInviteAccepted> AcceptLatestChannelRefresh(const Context& ctx,
                                                           std::string_view ref) override;
  // Every channel below its pending generations brought up to them, action "updated".
  Result<std::vector<RefreshApply>> AcceptPendingChannelRefreshes(const Context& ctx) override;
  // One "recipient_bound" record (the generic ones "generic") per seeded member of the channel.
  Result<std::vector<exchange::RefreshDispatch>> SendChannelRefreshInvites(
      const Context& ctx, std::string_view ref, std::string_view password) override;
  Result<std::vector<exchange::RefreshDispatch>> SendStaleChannelRefreshInvites(
      const Context& ctx, std::string_view ref, std::string_view password) override;
  Result<std::vector<exchange::RefreshDispatch>> SendChannelGenericRefreshInvites(
      const Context& ctx, std::string_view ref, std::string_view password) override;
  Result<std::vector<exchange::RefreshDispatch>> SendStaleChannelGenericRefreshInvites(
      const Context& ctx, std::string_view ref, std::string_view password) override;

  void SetAcceptedChannelInvite(ChannelInviteAccepted accepted);

 private:
  // With mu_ held.
  Result<invites::Bundle> inviteLocked(std::string_view operation, std::string_view ref,
                                       std::string_view recipient);
  Result<std::vector<exchange::RefreshDispatch>> dispatchLocked(std::string_view operation,
                                                                std::string_view ref,
                                                                std::string_view mode);
  ChannelMessages* findLocked(std::string_view ref);
  const ChannelMessages* findLocked(std::string_view ref) const;
  Result<channels::Channel> changeLocked(std::string_view operation, std::string_view ref,
                                         const std::function<void(channels::Channel&)>& change);
  Result<exchange::Delivery> holdLocked(std::string_view operation, std::string_view ref,
                                        std::string_view reason);
  void push(AppEvent event) const;

  EventQueue* events_;
  Clock& clock_;
  std::vector<ChannelMessages> channels_;
  std::vector<channels::Member> members_;
  std::vector<exchange::Delivery> deliveries_;
  std::optional<ChannelInviteAccepted> acceptedInvite_;
  int64_t nextID_ = 1;
};

class FakeFiles : public Files, public FakeCalls {
 public:
  // Kept in the order added, which the listing takes as oldest first.
  void AddTransfer(files::Transfer transfer);
  // Listed by conversation (every one for an empty id); a discard drops the transfer's and
  // counts them.
  void AddHeldPayload(files::HeldPayload held);

  Result<std::vector<files::Transfer>> ListTransfers(const Context& ctx,
                                                     std::string_view conversationID,
                                                     int limit) const override;
  // Empty unless a failure is scripted.
  Result<std::vector<files::TransferEvent>> ListTransferEvents(const Context& ctx,
                                                               std::string_view conversationID,
                                                               int limit) const override;
  // The operations below fail with "not faked" unless a failure is scripted; the lookup finds
  // an added transfer by id or prefix.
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

 private:
  std::vector<files::Transfer> transfers_;
  std::vector<files::HeldPayload> held_;
};

// Delegates and served owners as lists; the DHT operations fail with dht::ErrServiceNotRunning
// unless SetDHTRunning(true).
class FakeMailbox : public Mailbox, public FakeCalls {
 public:
  void SetDHTRunning(bool running);
  std::vector<std::string> Delegates() const;
  std::vector<std::string> ServedOwners() const;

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
  // The delegates sorted; every other read is empty, as without the mailbox service.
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

 private:
  bool dht_ = false;
  std::vector<std::string> delegates_;
  std::vector<std::string> servedOwners_;
};

// Answers every query with the scripted result (an empty one of the query's id and kind until
// set).
//
// The local operations keep a list of roots (normalized as the configuration would be) and a
// scripted status whose Roots follow the list; a reindex marks it fresh and dates it.
class FakeLibrary : public Library, public FakeCalls {
 public:
  void SetResult(protocol::SharedLibraryResult result);
  // The counts every root reports, and the totals.
  void SetRootCounts(int files, int directories, int64_t bytes);
  std::vector<shares::Root> Roots() const;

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

  // What a contact's browse and search answer, the trusted search's result and the transfer
  // links, as scripted (empty until set); downloads return no transfers.
  void SetRemoteItems(std::vector<shares::SharedLibraryItem> items);
  void SetTrustedSearchResult(shares::TrustedSearchResult result);
  void SetTransferLinks(std::vector<SharedSourceTransferLink> links);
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

  Result<protocol::SharedLibraryResult> handleSharedLibraryQuery(
      const Context& ctx, const records::Contact& contact,
      const protocol::SharedLibraryQuery& query) override;

 private:
  shares::ReindexReport reportLocked() const;

  std::optional<protocol::SharedLibraryResult> result_;
  std::vector<shares::SharedLibraryItem> remoteItems_;
  shares::TrustedSearchResult trustedResult_;
  std::vector<SharedSourceTransferLink> links_;
  std::vector<shares::Root> roots_;
  int files_ = 0;
  int directories_ = 0;
  int64_t bytes_ = 0;
  Time indexedAt_;
  bool fresh_ = true;
};

// The DHT runs while a state is set; the publishes take their outcomes from the script in turn
// (success when it runs out), and a successful one dates the state's last publish.
class FakeNetwork : public Network, public FakeCalls {
 public:
  explicit FakeNetwork(Clock& clock = SystemClock());

  void SetDHTState(std::optional<dht::State> state);
  void ScriptPublishes(std::deque<Result<void>> outcomes);
  void SetMDNSPeerCount(size_t n);
  void SetDiscoveredPeers(std::vector<discovery::Peer> peers);
  void SetConnectivityPresent(bool present);
  void SetInviteBootstrapPeers(std::vector<std::string> peers);
  std::vector<std::string> BootstrapPeers() const;

  Result<dht::Status> DHTStatus() const override;
  std::optional<dht::State> DHTState() const override;
  Result<void> AddDHTBootstrapPeer(const Context& ctx, std::string_view address) override;
  Result<void> RemoveDHTBootstrapPeer(std::string_view address) override;
  Result<void> GatherSTUNToDHT(const Context& ctx) override;
  Result<void> PublishSelfToDHT(const Context& ctx) override;
  std::vector<std::string> inviteBootstrapPeers() const override;
  void importInviteBootstrapPeers(const Context& ctx, const invites::Verified& invite) override;
  std::vector<std::string> mdnsAddressHints(std::string_view fingerprint) const override;
  // The peers set, in their order; none until set.
  std::vector<discovery::Peer> DiscoveredPeers() const override;
  size_t MDNSPeerCount() const override;
  bool ConnectivityPresent() const override;
  // An empty state while the connectivity service is said to run.
  std::optional<connectivity::State> ConnectivityState() const override;
  // The header fields alone, with the DHT state when one is set.
  Result<std::string> DiagnosticsJSON(const Context& ctx) const override;

 private:
  Clock& clock_;
  std::optional<dht::State> state_;
  std::deque<Result<void>> publishes_;
  size_t mdnsPeers_ = 0;
  std::vector<discovery::Peer> discovered_;
  bool connectivity_ = false;
  std::vector<std::string> invitePeers_;
  std::vector<std::string> bootstrapPeers_;
};

}  // namespace norvex::app::testing
