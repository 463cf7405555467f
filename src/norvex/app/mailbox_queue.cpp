// The outbound mailbox queue kept in step with the undelivered direct messages, on request.

#include "norvex/app/app.h"
#include "norvex/app/dht_mailbox_resolver.h"
#include "norvex/app/modules_internal.h"

namespace norvex::app {

Result<MailboxQueueSync> MailboxImpl::SyncMailboxQueue(const Context& ctx, int limit) {
  MailboxQueueSync out;
  if (!app_.mailbox_) return out;
  auto synced = app_.mailbox_->SyncUndelivered(ctx, limit);
  if (!synced) return Fail(synced.error());
  out.Tracked = synced->Added;
  out.Pruned = synced->Pruned;
  auto dht = app_.DHT();
  if (!dht) return out;
  DHTMailboxResolver resolver(*dht, app_.MailboxClient());
  auto resolved = app_.mailbox_->ResolveQueued(ctx, &resolver, limit);
  if (!resolved) return Fail(resolved.error());
  out.Resolved = *resolved;
  return out;
}

}  // namespace norvex::app
