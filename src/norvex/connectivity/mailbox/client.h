#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/secret.h"
#include "norvex/connectivity/holepunch/addr_info.h"
#include "norvex/connectivity/mailbox/inbox.h"
#include "norvex/connectivity/mailbox/queue_item.h"
#include "norvex/connectivity/mailbox/resolver.h"
#include "norvex/connectivity/mailbox_client.h"
#include "norvex/connectivity/resolver.h"
#include "norvex/connectivity/service.h"
#include "norvex/storage/sqlite/store.h"
#include "p2p/host/host.h"

namespace norvex::mailbox {

class Service;

// What one fetch from a delegate gave: the envelopes imported, in the delegate's order; how
// many ids the delegate was told it may delete; and the error of the last address that failed
// before the one that answered (else the first failed follow-up), reported with the results.
struct FetchOutcome {
  std::vector<ProcessedEnvelope> Processed;
  int Acknowledged = 0;
  std::optional<Error> Err;
};

// The client side of "/norvex/mailbox/1.0.0": deposits at a recipient's delegate and fetches of
// this peer's own envelopes from its delegates. Each operation runs on the caller's thread and
// dials the delegate's addresses one after another; none holds a lock across the network.
//
// Built at composition over the running connectivity service and its host; the parts must
// outlive the client. Safe from any thread.
class Client final : public connectivity::MailboxClient {
 public:
  // The follow-up of one imported envelope, run after the delegate was told what to delete.
  using FollowUp = std::function<Result<void>(const Context&, const ProcessedEnvelope&)>;

  struct Parts {
    connectivity::Service* connectivity = nullptr;
    mailbox::Service* mailbox = nullptr;
    p2p::host::Host* host = nullptr;
    connectivity::Resolver* resolver = nullptr;  // may be null: deposits then need hints
    sqlite::Store* store = nullptr;              // may be null: no payload or channel deposits
    SecretBytes storageKey;
    Clock* clock = &SystemClock();
  };

  explicit Client(Parts parts);

  void ConfigureFollowUp(FollowUp followUp);

  Result<void> DepositEnvelopeViaMailbox(const Context& ctx, std::string_view recipientFingerprint,
                                         std::string_view mailboxFingerprint,
                                         const std::vector<std::string>& endpointHints,
                                         const protocol::DirectMessageEnvelope& envelope) override;
  connectivity::FilePayloadDeposit DepositFilePayloadViaMailbox(
      const Context& ctx, const files::Transfer& transfer, std::string_view mailboxFingerprint,
      const std::vector<std::string>& endpointHints) override;
  connectivity::DepositCount DepositUndeliveredChannelViaMailbox(const Context& ctx, Time dueAt,
                                                                 int maxMailboxAttempts,
                                                                 int limit) override;
  // Deposits a queue item's envelope at the item's mailbox with the item's hints.
  Result<void> DepositViaMailbox(const Context& ctx, const QueueItem& item,
                                 const protocol::DirectMessageEnvelope& envelope);

  // Where the owner's mailbox held by a delegate is dialled, found without the DHT: the
  // delegate's live local-network hints, else its cached hints, with the delegate's fingerprint
  // as the mailbox fingerprint; none when neither names it.
  std::optional<ResolvedMailbox> LocalDelegateMailbox(std::string_view ownerFingerprint,
                                                      std::string_view delegateFingerprint) const;
  // The owner's mailbox at the delegate: the DHT's verified advertisement, and when the DHT
  // cannot give one (a segment without DHT peers, a table not filled yet) LocalDelegateMailbox;
  // the DHT's error when that has nothing either. The fetch, the deposits and the receipts
  // through a mailbox resolve a delegate with this.
  Result<ResolvedMailbox> ResolveDelegateMailbox(const Context& ctx,
                                                 std::string_view ownerFingerprint,
                                                 std::string_view delegateFingerprint);

  // The delegates an owner's signed routes named, kept in the store (a few per owner, for a
  // bounded number of owners, client.cpp) so that a receipt for that owner still finds them
  // where the DHT has no answer, after a restart too. Without a store nothing is kept.
  void NoteOwnerDelegate(std::string_view ownerFingerprint,
                         std::string_view delegateFingerprint) override;
  std::vector<connectivity::MailboxRoad> OwnerDelegatesNearby(
      std::string_view ownerFingerprint) const override;

  // Fetches at most limit (32 when not positive) of the owner's envelopes from the delegate at
  // the hints, imports them, acknowledges what the delegate may delete, then follows each
  // imported one up.
  FetchOutcome FetchMailbox(const Context& ctx, std::string_view ownerFingerprint,
                            std::string_view mailboxFingerprint,
                            const std::vector<std::string>& endpointHints, int limit);

 private:
  // The hints' dial targets that are the mailbox itself: one address each, in hint order.
  Result<std::vector<holepunch::AddrInfo>> mailboxTargets(const std::vector<std::string>& hints,
                                                          std::string_view mailboxFingerprint,
                                                          std::string_view named) const;
  Result<void> connectTo(const Context& ctx, const holepunch::AddrInfo& target) const;
  Result<void> depositAt(const Context& ctx, const holepunch::AddrInfo& target,
                         const protocol::TransportPacket& packet, std::string_view messageID);
  // One fetch exchange at one target; the imported records come back even when the
  // acknowledgement failed, so that the caller can tell.
  Result<FetchOutcome> fetchAt(const Context& ctx, const holepunch::AddrInfo& target,
                               const protocol::MailboxFetch& request);
  FollowUp followUp() const;

  Parts parts_;
  mutable std::mutex mu_;
  FollowUp followUp_;
};

}  // namespace norvex::mailbox
