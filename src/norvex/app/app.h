#pragma once

// The application object: one open profile (configuration, log, store, identity, mailbox
// service) and the network services it starts, restarts and closes in a fixed order. It builds
// one module per feature (messaging, channels, files, mailbox, library, network) and the event
// queue they announce their changes on, and hands out references to them; the operations it
// still declares under the feature Parts' names are forwards into the modules.
//
// Threads: the interface's tasks call the operations; the scheduler runs every periodic job on
// one task of its own; the connectivity service's stream handlers call the hint provider. The
// service references and the running configuration are published under one mutex: a reader
// copies a std::shared_ptr and sees no service or a fully started one, and a configuration
// snapshot never changes once published. A second mutex serialises every change of the
// configuration. The start operations, RestartNetwork and Close run one at a time (their own
// lock), never against each other.

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/app/channels.h"
#include "norvex/app/dht_handle.h"
#include "norvex/app/events.h"
#include "norvex/app/files.h"
#include "norvex/app/job_registry.h"
#include "norvex/app/library.h"
#include "norvex/app/mailbox.h"
#include "norvex/app/mailbox_routes.h"
#include "norvex/app/messaging.h"
#include "norvex/app/network.h"
#include "norvex/app/profile_lock.h"
#include "norvex/app/scheduler_options.h"
#include "norvex/base/cancel_scope.h"
#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/task_group.h"
#include "norvex/channels/refresh_status.h"
#include "norvex/config/config.h"
#include "norvex/connectivity/mailbox/client.h"
#include "norvex/connectivity/mailbox/delegation.h"
#include "norvex/connectivity/mailbox/service.h"
#include "norvex/connectivity/service.h"
#include "norvex/discovery/mdns/service.h"
#include "norvex/identity/local_identity.h"
#include "norvex/invites/invites.h"
#include "norvex/logging/logging.h"
#include "norvex/protocol/shared_library.h"
#include "norvex/records/contact.h"
#include "norvex/storage/sqlite/store.h"

namespace norvex::library {
class Exchange;
}  // namespace norvex::library

namespace norvex::filestream {
class FileStream;
}  // namespace norvex::filestream

namespace norvex::app {

class ChannelDeliveryRows;
class InboundChannels;
class InboundFiles;
class InboundReceipts;

// A shared-library answer's items and offers stay below this many bytes of JSON, so that the
// sealed result (its ciphertext in base64 and the packet around it) fits the peer's 1 MiB read
// bound.
inline constexpr size_t kLibraryAnswerBytes = 700 * 1024;

// How BootstrapCore builds the object beyond what the profile's configuration says.
struct Options {
  // The environment the configuration load reads (which profile, which data directory).
  config::Environment env = config::Environment::FromProcess();
  // The clock of the identity, the services and the scheduler; must outlive the object.
  Clock* clock = &SystemClock();
  // Starts DHT discovery; ServiceDHTStarter() when not set.
  DHTStarter startDHT{};
  // Handed to the mDNS service.
  mdns::Options mdns{};
  SchedulerOptions scheduler{};
  // When set, builds the channel refresh overview that the diagnostics snapshot carries in place
  // of the channels module's report (a test's failing or fixed overview).
  std::function<Result<channels::RefreshOverviewReport>(const Context&)> refreshOverview{};
  // When set, answers the lease, served-owner and fetch-schedule calls in place of the mailbox
  // service: tests arrange leases and failures with it.
  std::shared_ptr<mailbox::Delegation> mailboxDelegation{};
  // The bounds of what one owner may hold in this peer's mailbox and of one fetch response it
  // hands over; tests lower them.
  mailbox::Options mailboxLimits{};
  // The most bytes of JSON one shared-library answer carries (never more than the default, which
  // a peer's read bound takes sealed); tests lower it.
  size_t libraryAnswerBytes = kLibraryAnswerBytes;
};

class Bootstrap;
class MessagingImpl;
class ChannelsImpl;
class FilesImpl;
class MailboxImpl;
class LibraryImpl;
class NetworkImpl;

// Opens the profile env names: steps that fail close what they opened and return the cause
// wrapped ("load config: %w", "init logging: %w", "open storage: %w", "bootstrap identity: %w",
// "bootstrap mailbox: %w") or a policy's own text. created is true when this opening made the
// local identity.
struct Opened {
  std::unique_ptr<Bootstrap> app;
  bool created = false;
};
Result<Opened> BootstrapCore(const Context& ctx, Options options = {});

class Bootstrap {
 public:
  ~Bootstrap();
  Bootstrap(const Bootstrap&) = delete;
  Bootstrap& operator=(const Bootstrap&) = delete;

  // Starts DHT discovery and the scheduler; nothing when it runs or discovery.dht_enabled is
  // off. Fails with "start DHT discovery: %w", having changed nothing.
  Result<void> StartDHT(const Context& ctx);
  // Starts the connectivity service on the DHT host; nothing without DHT discovery or when it
  // runs.
  Result<void> StartConnectivity();
  // Starts local-network discovery; nothing when it runs or discovery.mdns_enabled is off.
  // Fails with "start mdns discovery: %w", having changed nothing.
  Result<void> StartMDNS(const Context& ctx);
  // Stops the scheduler, closes connectivity and DHT discovery, then starts both again.
  Result<void> RestartNetwork(const Context& ctx);
  // Ends everything in order; every step runs and the first close error is returned.
  Result<void> Close();

  // Replaces the whole configuration after validating it (profile, data_dir and paths stay)
  // and hands the new policies to the running services. A failure changes nothing.
  Result<void> UpdateConfig(config::Config next);
  // Changes the profile texts of the configuration and the stored identity.
  Result<void> UpdateLocalProfile(const Context& ctx, std::string_view displayName,
                                  std::string_view description, int64_t age,
                                  std::string_view deviceLabel);
  Result<std::string> LoadUISetting(const Context& ctx, std::string_view key);
  Result<void> SaveUISetting(const Context& ctx, std::string_view key, std::string_view value);

  // The DHT bootstrap peers of the configuration (and of the running DHT discovery).
  Result<void> AddDHTBootstrapPeer(const Context& ctx, std::string_view address);
  Result<void> RemoveDHTBootstrapPeer(std::string_view address);

  // Queues the undelivered outbound direct messages (at most limit; the mailbox service's
  // default when not positive), drops the delivered ones, then, with DHT discovery, looks up
  // the mailboxes of the items waiting for one. A failure comes back with nothing else.
  Result<MailboxQueueSync> SyncMailboxQueue(const Context& ctx, int limit);
  connectivity::DepositCount DepositMailboxQueue(const Context& ctx, int limit);
  Result<int> ProcessMailboxInbox(const Context& ctx, int limit);
  Result<invites::Bundle> CreateMailboxDelegateInvite(const Context& ctx, std::string_view delegate,
                                                      Duration validity);
  Result<invites::Bundle> CreateMailboxServiceOfferInvite(Duration validity);
  Result<invites::Bundle> CreateMailboxLeaseInvite(const Context& ctx, std::string_view delegate,
                                                   Duration validity);
  Result<invites::Bundle> CreateMailboxLeaseRevokeInvite(const Context& ctx,
                                                         std::string_view delegate,
                                                         Duration validity);
  Result<AcceptedMailboxDelegation> AcceptMailboxDelegateInvite(const Context& ctx,
                                                                std::string_view text);
  Result<std::pair<contacts::Contact, invites::Verified>> AcceptMailboxServiceOfferInvite(
      const Context& ctx, std::string_view text);
  Result<AcceptedMailboxLease> AcceptMailboxLeaseInvite(const Context& ctx, std::string_view text);
  Result<AcceptedMailboxLeaseRevoke> AcceptMailboxLeaseRevokeInvite(const Context& ctx,
                                                                    std::string_view text);
  Result<std::vector<MailboxLeaseRevokeApply>> AcceptPendingMailboxLeaseRevokes(const Context& ctx);

  // One STUN gathering, and one publish of the signed peer advertisement, by the running DHT
  // discovery; without one, dht::ErrServiceNotRunning.
  Result<void> GatherSTUNToDHT(const Context& ctx);
  Result<void> PublishSelfToDHT(const Context& ctx);

  // The status of the running DHT discovery; without one, the report built from the running
  // configuration and identity alone.
  Result<dht::Status> DHTStatus() const;
  // The diagnostics snapshot as indented JSON (the Network module).
  Result<std::string> DiagnosticsJSON(const Context& ctx) const;

  // The node's own addresses for the invites it makes: advertised hints, then listen
  // addresses, each once; empty without DHT discovery.
  std::vector<std::string> inviteBootstrapPeers() const;
  // Adopts the bootstrap peers a verified invite carries; failures are logged, never returned.
  void importInviteBootstrapPeers(const Context& ctx, const invites::Verified& invite);

  // Direct messages, the contact invite, contacts and contact requests (the Messaging module). A
  // failure before anything is stored is returned unchanged; a delivery failure after it is
  // logged, and the stored message or request is returned.
  Result<SentDirectMessage> SendDirectMessage(const Context& ctx, std::string_view conversationID,
                                              std::string_view text);
  Result<messages::StoredMessage> sendDirectMessageToContact(const Context& ctx,
                                                             std::string_view text,
                                                             const contacts::Contact& contact);
  // Kind "" or "dm"; any other fails with ErrUnsupportedInviteKind and writes nothing.
  Result<invites::Bundle> CreateInvite(std::string_view kind);
  // Stores the inviter (its trust mark as it was) and adopts the invite's bootstrap peers.
  Result<std::pair<contacts::Contact, invites::Verified>> AcceptInvite(const Context& ctx,
                                                                       std::string_view text);
  Result<void> RemoveContact(const Context& ctx, std::string_view fingerprint);
  Result<ContactRequestWithContact> SendContactRequest(const Context& ctx,
                                                       std::string_view fingerprint,
                                                       std::string_view note);
  Result<ContactRequestWithContact> AcceptContactRequest(const Context& ctx,
                                                         std::string_view requestID);
  Result<contactrequests::Request> RejectContactRequest(const Context& ctx,
                                                        std::string_view requestID);
  // Delivers now what is still undelivered (batch 16 when not positive), without the spacing of
  // the retry job; nothing without the connectivity service.
  connectivity::RetryPass RetryPendingDeliveries(const Context& ctx, int batch);
  // The queued delivery receipts (the Messaging module).
  Result<receipts::QueuedEnvelope> RetryReceiptQueue(const Context& ctx, std::string_view id);
  Result<receipts::QueuedEnvelope> DiscardReceiptQueue(const Context& ctx, std::string_view id);

  // Mailbox delegates and the published routes (the Mailbox module).
  // Publishes this node's own mailbox, one for each eligible delegate, then the index; fails
  // with dht::ErrServiceNotRunning without DHT discovery.
  Result<void> PublishMailboxToDHT(const Context& ctx);
  Result<PublishedMailboxRoutes> publishMailboxRoutes(const Context& ctx);
  Result<dht::VerifiedMailboxAdvertisement> ResolveMailboxFromDHT(
      const Context& ctx, std::string_view ownerFingerprint, std::string_view mailboxFingerprint);
  Result<void> AddMailboxDelegate(const Context& ctx, std::string_view fingerprint);
  Result<void> RemoveMailboxDelegate(const Context& ctx, std::string_view fingerprint);
  Result<void> AddMailboxServedOwner(const Context& ctx, std::string_view fingerprint);
  Result<void> RemoveMailboxServedOwner(const Context& ctx, std::string_view fingerprint);
  Result<bool> mailboxDelegateEligible(const Context& ctx, std::string_view fingerprint);
  // The configured delegates that may be published and fetched from, in configuration order.
  Result<std::vector<std::string>> eligibleMailboxDelegates(const Context& ctx);

  // The feature modules; they live as long as the object.
  Messaging& MessagingModule() const;
  Channels& ChannelsModule() const;
  Files& FilesModule() const;
  Mailbox& MailboxModule() const;
  Library& LibraryModule() const;
  Network& NetworkModule() const;
  // Where the modules and the connectivity service announce what changed; the window drains it.
  EventQueue& Events() const { return *events_; }

  // The running configuration and identity, as snapshots.
  std::shared_ptr<const config::Config> Config() const;
  identity::LocalIdentity Identity() const;
  const logging::Logger& Logger() const { return logger_; }
  sqlite::Store& Store() const { return *store_; }
  mailbox::Service& MailboxService() const { return *mailbox_; }

  // The running services, or null.
  std::shared_ptr<DHTHandle> DHT() const;
  std::shared_ptr<connectivity::Service> Connectivity() const;
  // The mailbox client of the running connectivity service, or null.
  std::shared_ptr<mailbox::Client> MailboxClient() const;
  std::shared_ptr<mdns::Service> MDNS() const;
  // The shared-library query exchange of the running connectivity service, or null.
  std::shared_ptr<library::Exchange> LibraryExchange() const;
  // The file stream of the running connectivity service; null while none runs.
  std::shared_ptr<filestream::FileStream> FileStream() const;

  // The live local-network hints of the peer with this fingerprint.
  std::vector<std::string> mdnsAddressHints(std::string_view fingerprint) const;
  // Answers a trusted contact's browse, search, manifest or download query from the shared
  // folders' index (shares_handler.cpp); the connectivity service sends the result back.
  Result<protocol::SharedLibraryResult> handleSharedLibraryQuery(
      const Context& ctx, const records::Contact& contact,
      const protocol::SharedLibraryQuery& query);

 private:
  friend Result<Opened> BootstrapCore(const Context& ctx, Options options);
  friend struct BootstrapTesting;
  friend class MessagingImpl;
  friend class ChannelsImpl;
  friend class FilesImpl;
  friend class MailboxImpl;
  friend class LibraryImpl;
  friend class NetworkImpl;

  Bootstrap(Options options, std::shared_ptr<const config::Config> cfg, logging::Logger logger,
            logging::Closer logCloser, std::unique_ptr<sqlite::Store> store,
            identity::LocalIdentity identity, std::shared_ptr<mailbox::Service> mailbox,
            SecretBytes storageKey);

  Result<void> startDHTLocked(const Context& ctx);
  void startConnectivityLocked();
  // The port local-network discovery announces: network.listen_port, else the host's bound one.
  int mdnsPortLocked() const;
  Result<void> startMDNSLocked(const Context& ctx);
  // Registers the announcement again when the host now listens on another port.
  void reannounceMDNSLocked();
  void publishConfig(std::shared_ptr<const config::Config> cfg);
  // UpdateConfig with configMu_ held by the caller, who read the configuration it changes
  // under the same hold.
  Result<void> updateConfigLocked(config::Config next);
  Result<void> saveBootstrapList(std::vector<std::string> list);

  // The scheduler (scheduler.cpp): it runs the jobs of jobs_ where the registry places them.
  void startBackgroundLoops();
  void stopBackgroundLoops();
  void runBackgroundLoops(const Context& ctx);
  void runJobs(const Context& ctx, const std::vector<const Job*>& jobs);
  void runJob(const Context& ctx, const Job& job);
  bool gateOpen(const JobGate& gate) const;
  // Runs the full pass as soon as the scheduler's task is free, for something that arrived and
  // that the pass acts on; asks while one waits add none, and nothing runs once the task ended.
  void askPass();

  // The jobs built so far (jobs.cpp), registered at composition; each one's gate and limit are
  // its registration's.
  Result<void> registerJobs();
  void updateDHTHintPolicy();
  void republishDHT(const Context& ctx);
  void maintainSharedLibrary(const Context& ctx);
  void retryPendingContactRequests(const Context& ctx);
  void retryPendingDeliveries(const Context& ctx);
  void syncMailboxQueue(const Context& ctx);

  // A fresh direct-message invite text of this node (the Messaging module's).
  Result<std::string> directMessageInviteText(const identity::LocalIdentity& local) const;
  // The lease and served-owner calls: the test double when set, else the mailbox service.
  mailbox::Delegation* delegation() const;

  Options options_;
  Clock& clock_;
  logging::Logger logger_;
  // Declared before everything of the profile, so it is given up after all of it.
  ProfileLock profileLock_;
  logging::Closer logCloser_;
  std::unique_ptr<sqlite::Store> store_;
  // The profile storage key: the contact book keeps the peers' invite texts sealed under it.
  const SecretBytes storageKey_;
  std::shared_ptr<mailbox::Service> mailbox_;
  // Shared with the connectivity service's event sink: a stream still served after Close may
  // call it.
  std::shared_ptr<EventQueue> events_;
  // The owners of the inbound channel, file-offer and receipt envelopes and the channel delivery
  // rows, made at the first connectivity start and kept for the object's
  // life: every connectivity service, and the streams it still serves, reach them by pointer.
  std::unique_ptr<InboundChannels> inboundChannels_;
  std::unique_ptr<InboundFiles> inboundFiles_;
  std::unique_ptr<InboundReceipts> inboundReceipts_;
  std::unique_ptr<ChannelDeliveryRows> channelDeliveryRows_;

  // Guards the references below; held only to copy or replace them.
  mutable std::mutex mu_;
  std::shared_ptr<const config::Config> config_;
  identity::LocalIdentity identity_;
  std::shared_ptr<DHTHandle> dht_;
  std::shared_ptr<connectivity::Service> connectivity_;
  // The client installed on connectivity_, made with it. The ones of earlier services stay, as
  // streams those still serve may deposit through them.
  std::shared_ptr<mailbox::Client> mailboxClient_;
  std::vector<std::shared_ptr<mailbox::Client>> retiredMailboxClients_;
  std::shared_ptr<library::Exchange> libraryExchange_;
  std::shared_ptr<filestream::FileStream> fileStream_;
  std::shared_ptr<mdns::Service> mdns_;
  // What local-network discovery was started with: its browse's context and the port announced.
  Context mdnsContext_;
  int mdnsPort_ = 0;

  // Serialises configuration changes, from validation to publication.
  std::mutex configMu_;
  // Runs the start operations, RestartNetwork and Close one at a time.
  std::mutex lifecycleMu_;

  // The scheduler: one task on its own group, ended by its scope, running the jobs registered
  // at composition.
  JobRegistry jobs_;
  std::unique_ptr<CancelScope> backgroundCancel_;
  std::shared_ptr<std::promise<void>> backgroundDonePromise_;
  std::shared_future<void> backgroundDone_;
  TaskGroup backgroundTask_{TaskGroupOptions{.MaxThreads = 1}};
  // The running task's ask for a full pass, empty while none runs. Shared with the
  // connectivity service's event sink, which a stream still served after Close may call.
  struct PassAsk {
    std::mutex mu;
    std::function<void()> ask;
    void Set(std::function<void()> next) {
      std::lock_guard lock(mu);
      ask = std::move(next);
    }
    void operator()() {
      std::lock_guard lock(mu);
      if (ask) ask();
    }
  };
  const std::shared_ptr<PassAsk> passAsk_ = std::make_shared<PassAsk>();
  bool closed_ = false;

  // Built last and ended first: they reach every member above.
  std::unique_ptr<MessagingImpl> messaging_;
  std::unique_ptr<ChannelsImpl> channels_;
  std::unique_ptr<FilesImpl> files_;
  std::unique_ptr<MailboxImpl> mailboxModule_;
  std::unique_ptr<LibraryImpl> library_;
  std::unique_ptr<NetworkImpl> network_;
};

}  // namespace norvex::app
