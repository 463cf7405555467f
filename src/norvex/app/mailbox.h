#pragma once

// Mailbox delegation as the owner runs it: the configured delegates and served owners, the
// published routes, and the outbound mailbox queue. The delegation invites, leases and the
// inbox operations join this module as they are built.

#include <string>
#include <string_view>
#include <vector>

#include "norvex/app/mailbox_routes.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/discovery/dht/advertisements.h"

namespace norvex::app {

// What one sync of the outbound mailbox queue did: messages newly queued, items dropped since
// their message was delivered, items whose mailbox was found.
struct MailboxQueueSync {
  int Tracked = 0;
  int Pruned = 0;
  int Resolved = 0;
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
};

}  // namespace norvex::app
