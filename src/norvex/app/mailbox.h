#pragma once

// Mailbox delegation as the owner runs it: the configured delegates and served owners, the
// published routes, and the outbound mailbox queue. The delegation invites, leases and the
// inbox operations join this module as they are built.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvex/app/mailbox_routes.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "norvex/connectivity/mailbox/fetch_state.h"
#include "norvex/connectivity/mailbox/history.h"
#include "norvex/connectivity/mailbox/lease.h"
#include "norvex/connectivity/mailbox/queue_item.h"
#include "norvex/connectivity/mailbox/served_owner.h"
#include "norvex/connectivity/mailbox/state.h"
#include "norvex/connectivity/mailbox_client.h"
#include "norvex/contacts/contact.h"
#include "norvex/discovery/dht/advertisements.h"
#include "norvex/invites/invites.h"

namespace norvex::app {

// What one sync of the outbound mailbox queue did: messages newly queued, items dropped since
// their message was delivered, items whose mailbox was found.
struct MailboxQueueSync {
  int Tracked = 0;
  int Pruned = 0;
  int Resolved = 0;
};

// One revocation applied on its own: the lease's owner and ids, the invite that carried it,
// whether the owner's lease-backed authorisation went with it, and the lease as now stored.
struct MailboxLeaseRevokeApply {
  std::string OwnerFingerprint;
  std::string ServiceOfferID;
  std::string LeaseID;
  std::string AuthorizationID;
  std::string InviteShortCode;
  bool RemovedAuthorization = false;
  mailbox::Lease Lease;
};

struct AcceptedMailboxDelegation {
  mailbox::ServedOwner Owner;
  contacts::Contact Contact;
  invites::Verified Invite;
};

struct AcceptedMailboxLease {
  mailbox::Lease Lease;
  mailbox::ServedOwner Owner;
  contacts::Contact Contact;
  invites::Verified Invite;
};

struct AcceptedMailboxLeaseRevoke {
  mailbox::Lease Lease;
  contacts::Contact Contact;
  invites::Verified Invite;
  bool RemovedAuthorization = false;
};

// Threads: safe from any thread.
class Mailbox {
 public:
  virtual ~Mailbox() = default;

  // Publishes this node's own mailbox, one for each eligible delegate, then the index; fails
  // with dht::ErrServiceNotRunning without DHT discovery.
  virtual Result<void> PublishMailboxToDHT(const Context& ctx) = 0;
  virtual Result<PublishedMailboxRoutes> publishMailboxRoutes(const Context& ctx) = 0;
  virtual Result<dht::VerifiedMailboxAdvertisement> ResolveMailboxFromDHT(
      const Context& ctx, std::string_view ownerFingerprint,
      std::string_view mailboxFingerprint) = 0;
  virtual Result<void> AddMailboxDelegate(const Context& ctx, std::string_view fingerprint) = 0;
  virtual Result<void> RemoveMailboxDelegate(const Context& ctx, std::string_view fingerprint) = 0;
  virtual Result<void> AddMailboxServedOwner(const Context& ctx, std::string_view fingerprint) = 0;
  virtual Result<void> RemoveMailboxServedOwner(const Context& ctx,
                                                std::string_view fingerprint) = 0;
  virtual Result<bool> mailboxDelegateEligible(const Context& ctx,
                                               std::string_view fingerprint) = 0;
  // The configured delegates that may be published and fetched from, in configuration order.
  virtual Result<std::vector<std::string>> eligibleMailboxDelegates(const Context& ctx) = 0;

  // Queues the undelivered outbound direct messages (at most limit; the mailbox service's
  // default when not positive), drops the delivered ones, then, with DHT discovery, looks up
  // the mailboxes of the items waiting for one. A failure comes back with nothing else.
  virtual Result<MailboxQueueSync> SyncMailboxQueue(const Context& ctx, int limit) = 0;

  // Deposits the queue items whose mailbox is known (at most limit; the mailbox service's
  // default when not positive) and returns how many were deposited. A failed deposit is marked
  // on its item and the run goes on; any other failure ends it and comes back with the count
  // so far.
  virtual connectivity::DepositCount DepositMailboxQueue(const Context& ctx, int limit) = 0;
  // Imports the envelopes deposited at this node for itself (at most limit) and follows each
  // up; every one is followed up, and the first failure comes back (with 0).
  virtual Result<int> ProcessMailboxInbox(const Context& ctx, int limit) = 0;

  // Delegation invites and leases. Each invite is valid for validity, 24 hours when not
  // positive. The owner names its delegate by fingerprint; the delegate offers service, and
  // accepts the owner's delegation, lease and revocation.
  virtual Result<invites::Bundle> CreateMailboxDelegateInvite(const Context& ctx,
                                                              std::string_view delegate,
                                                              Duration validity) = 0;
  virtual Result<invites::Bundle> CreateMailboxServiceOfferInvite(Duration validity) = 0;
  virtual Result<invites::Bundle> CreateMailboxLeaseInvite(const Context& ctx,
                                                           std::string_view delegate,
                                                           Duration validity) = 0;
  // Also sends the revocation to the delegate as a direct message.
  virtual Result<invites::Bundle> CreateMailboxLeaseRevokeInvite(const Context& ctx,
                                                                 std::string_view delegate,
                                                                 Duration validity) = 0;
  virtual Result<AcceptedMailboxDelegation> AcceptMailboxDelegateInvite(const Context& ctx,
                                                                        std::string_view text) = 0;
  virtual Result<std::pair<contacts::Contact, invites::Verified>> AcceptMailboxServiceOfferInvite(
      const Context& ctx, std::string_view text) = 0;
  virtual Result<AcceptedMailboxLease> AcceptMailboxLeaseInvite(const Context& ctx,
                                                                std::string_view text) = 0;
  virtual Result<AcceptedMailboxLeaseRevoke> AcceptMailboxLeaseRevokeInvite(
      const Context& ctx, std::string_view text) = 0;
  // Applies the revocations that the owners of this node's accepted leases sent as messages.
  virtual Result<std::vector<MailboxLeaseRevokeApply>> AcceptPendingMailboxLeaseRevokes(
      const Context& ctx) = 0;

  // What the mailbox windows read. Every list is empty, without an error, while the mailbox
  // service does not run; a limit below 1 is the service's default.
  // The configured delegates, a copy sorted in byte order; the configuration keeps its order.
  virtual std::vector<std::string> ConfiguredMailboxDelegates() const = 0;
  // The outbound queue, last update newest first, then queue time newest first.
  virtual Result<std::vector<mailbox::QueueItem>> MailboxQueue(const Context& ctx,
                                                               int limit) const = 0;
  // One fetch state per configured delegate (in byte order), as of now.
  virtual std::vector<mailbox::DelegateFetchState> MailboxDelegateFetchStates(Time now) const = 0;
  // The histories, newest attempt first, then by id descending.
  virtual Result<std::vector<mailbox::DelegateFetchAttempt>> MailboxDelegateFetchHistory(
      const Context& ctx, int limit) const = 0;
  virtual Result<std::vector<mailbox::DelegatePublishAttempt>> MailboxDelegatePublishHistory(
      const Context& ctx, int limit) const = 0;
  virtual Result<std::vector<mailbox::AutoPruneAttempt>> MailboxAutoPruneHistory(
      const Context& ctx, int limit) const = 0;
  // The owners served whose authorisation holds, oldest first, then by owner fingerprint.
  virtual Result<std::vector<mailbox::ServedOwner>> MailboxServedOwners(const Context& ctx,
                                                                        int limit) const = 0;
  // Both sides' leases, last update newest first.
  virtual Result<std::vector<mailbox::Lease>> MailboxLeases(const Context& ctx,
                                                            int limit) const = 0;
  // A copy of the mailbox service's counters; none while it does not run.
  virtual std::optional<mailbox::State> MailboxState() const = 0;
};

}  // namespace norvex::app
