// The reads behind the status windows: the mailbox queue, delegates, histories, served owners and
// leases; the receipt and delivery queues; the peers found on the local network. They read the
// services directly and add only the orders the windows rely on.

#include <algorithm>

#include "norvex/app/app.h"
#include "norvex/app/modules_internal.h"
#include "norvex/base/text.h"
#include "norvex/messages/messages.h"
#include "norvex/receipts/service.h"

namespace norvex::app {

// Sorts a copy, so the configuration keeps the order the user gave. The comparison is by bytes,
// which puts capitals first: "Ccc" comes before "aaa".
std::vector<std::string> MailboxImpl::ConfiguredMailboxDelegates() const {
  std::vector<std::string> out = app_.Config()->Mailbox.Delegates;
  std::stable_sort(out.begin(), out.end());
  return out;
}

// A profile without the mailbox service answers with an empty list and no error, and the other
// mailbox lists below do the same. Once the service exists, its errors reach the caller unchanged.
Result<std::vector<mailbox::QueueItem>> MailboxImpl::MailboxQueue(const Context& ctx,
                                                                  int limit) const {
  if (!app_.mailbox_) return std::vector<mailbox::QueueItem>{};
  return app_.mailbox_->ListQueue(ctx, limit);
}

// Asks only about the delegates configured now, in the order of ConfiguredMailboxDelegates. The
// caller supplies the time against which the states are given.
std::vector<mailbox::DelegateFetchState> MailboxImpl::MailboxDelegateFetchStates(Time now) const {
  if (!app_.mailbox_) return {};
  const std::vector<std::string> delegates = ConfiguredMailboxDelegates();
  return app_.mailbox_->DelegateFetchStates(delegates, now);
}

Result<std::vector<mailbox::DelegateFetchAttempt>> MailboxImpl::MailboxDelegateFetchHistory(
    const Context& ctx, int limit) const {
  if (!app_.mailbox_) return std::vector<mailbox::DelegateFetchAttempt>{};
  return app_.mailbox_->ListDelegateFetchHistory(ctx, limit);
}

Result<std::vector<mailbox::DelegatePublishAttempt>> MailboxImpl::MailboxDelegatePublishHistory(
    const Context& ctx, int limit) const {
  if (!app_.mailbox_) return std::vector<mailbox::DelegatePublishAttempt>{};
  return app_.mailbox_->ListDelegatePublishHistory(ctx, limit);
}

Result<std::vector<mailbox::AutoPruneAttempt>> MailboxImpl::MailboxAutoPruneHistory(
    const Context& ctx, int limit) const {
  if (!app_.mailbox_) return std::vector<mailbox::AutoPruneAttempt>{};
  return app_.mailbox_->ListAutoPruneHistory(ctx, limit);
}

Result<std::vector<mailbox::ServedOwner>> MailboxImpl::MailboxServedOwners(const Context& ctx,
                                                                           int limit) const {
  if (!app_.mailbox_) return std::vector<mailbox::ServedOwner>{};
  return app_.mailbox_->ListServedOwners(ctx, limit);
}

Result<std::vector<mailbox::Lease>> MailboxImpl::MailboxLeases(const Context& ctx,
                                                               int limit) const {
  if (!app_.mailbox_) return std::vector<mailbox::Lease>{};
  return app_.mailbox_->ListLeases(ctx, limit);
}

// An empty optional means that there is no mailbox service, which a caller can tell from a running
// service whose counts are zero.
std::optional<mailbox::State> MailboxImpl::MailboxState() const {
  if (!app_.mailbox_) return std::nullopt;
  return app_.mailbox_->State();
}

// The service is built for this one call from the store, key and clock, so the queue can be read
// without the mailbox service.
Result<std::vector<receipts::QueuedEnvelope>> MessagingImpl::ReceiptQueue(const Context& ctx,
                                                                          int limit) const {
  return receipts::Service(*app_.store_, app_.storageKey_, app_.clock_).ListQueued(ctx, limit);
}

// The caller has no say in the size: kDeliveryQueueLimit bounds the list, and the oldest
// undelivered messages are the ones kept.
Result<std::vector<messages::StoredMessage>> MessagingImpl::DeliveryQueue(
    const Context& ctx) const {
  return messages::Service(*app_.store_, app_.storageKey_, app_.clock_)
      .ListUndeliveredOutbound(ctx, kDeliveryQueueLimit);
}

void sortDiscoveredPeers(std::vector<discovery::Peer>& peers) {
  const auto label = [](const discovery::Peer& p) {
    // The name is trimmed before the test for emptiness, so a name of blanks alone falls back to
    // the fingerprint. " Amy " is compared as "amy".
    std::string_view name = TrimSpace(p.DisplayName);
    return std::string(TrimSpace(ToLower(name.empty() ? std::string_view(p.Fingerprint) : name)));
  };
  std::stable_sort(peers.begin(), peers.end(),
                   [&label](const discovery::Peer& a, const discovery::Peer& b) {
                     // The operands are swapped to put the latest first. Labels are built only for
                     // peers seen at the same instant.
                     if (a.LastSeen != b.LastSeen) return b.LastSeen < a.LastSeen;
                     const std::string la = label(a), lb = label(b);
                     if (la != lb) return la < lb;
                     // Equal labels fall back to the fingerprint, so two peers of one name keep
                     // their places whatever order discovery lists them in.
                     return a.Fingerprint < b.Fingerprint;
                   });
}

std::vector<discovery::Peer> NetworkImpl::DiscoveredPeers() const {
  // No service means that discovery is not running, and the list is then empty.
  auto mdns = app_.MDNS();
  if (!mdns) return {};
  // A copy: the service's own list keeps its order for its other readers.
  std::vector<discovery::Peer> peers = mdns->Peers();
  sortDiscoveredPeers(peers);
  return peers;
}

}  // namespace norvex::app
