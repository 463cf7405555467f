#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/secret.h"
#include "norvex/base/time.h"
#include "norvex/channels/exchange/delivery.h"
#include "norvex/connectivity/channel_delivery_ledger.h"
#include "norvex/connectivity/inbound_receivers.h"
#include "norvex/connectivity/service.h"
#include "norvex/logging/logging.h"
#include "norvex/protocol/channel_transport_message.h"
#include "norvex/records/contact.h"
#include "norvex/records/local_identity.h"
#include "norvex/storage/sqlite/store.h"

namespace norvex::app {

// The delivery row as the connectivity events show it.
connectivity::ChannelDeliveryRecord channelDeliveryRecordOf(const exchange::Delivery& d);

// The per-recipient channel delivery rows, as the connectivity service marks them: the channel
// exchange's ledger. A row that is gone is reported as connectivity's not-found value, which its
// marks ignore.
class ChannelDeliveryRows final : public connectivity::ChannelDeliveryLedger {
 public:
  ChannelDeliveryRows(sqlite::Store& store, SecretBytes storageKey, Clock& clock)
      : store_(store), storageKey_(std::move(storageKey)), clock_(clock) {}

  Result<std::optional<connectivity::ChannelDeliveryRecord>> LookupDelivery(
      const Context& ctx, std::string_view deliveryID) override;
  Result<void> RecordDeliveryAttempt(const Context& ctx, std::string_view deliveryID,
                                     Time at) override;
  Result<void> MarkDeliveredVia(const Context& ctx, std::string_view deliveryID, Time ackedAt,
                                std::string_view via) override;
  Result<void> SetTransportMessageID(const Context& ctx, std::string_view deliveryID,
                                     std::string_view transportMessageID) override;
  Result<void> MarkDeliveryFailed(const Context& ctx, std::string_view deliveryID,
                                  std::string_view errorText) override;
  Result<void> MarkMailboxWaitingDiscovery(const Context& ctx, std::string_view deliveryID,
                                           std::string_view errorText, Time at) override;
  Result<void> MarkMailboxDeposited(const Context& ctx, std::string_view deliveryID,
                                    std::string_view mailboxFingerprint, Time at) override;
  Result<void> MarkMailboxFailed(const Context& ctx, std::string_view deliveryID,
                                 std::string_view mailboxFingerprint, std::string_view errorText,
                                 Time at) override;

 private:
  sqlite::Store& store_;
  const SecretBytes storageKey_;
  Clock& clock_;
};

// Sends a channel message to members: one ledger row per recipient, one envelope sealed for
// each, delivered one after another through connectivity. It also relays, on the channel's
// owner, what a member sent to the other members.
class ChannelRelay {
 public:
  ChannelRelay(sqlite::Store& store, SecretBytes storageKey, Clock& clock, logging::Logger logger)
      : store_(store), storageKey_(std::move(storageKey)), clock_(clock), logger_(logger) {}

  // Tracks a row for every recipient (when that fails, each is still served, untracked), seals
  // the message for each and delivers it; every recipient is tried, and the first error met is
  // returned.
  Result<void> DeliverChannelPayload(const Context& ctx, connectivity::Service& connectivity,
                                     const records::LocalIdentity& local,
                                     const std::vector<records::Contact>& recipients,
                                     const protocol::ChannelTransportMessage& message) const;

  // The forwarder of the inbound channel handler: the record as received goes unchanged to the
  // members it names, each sealed to the keys the roster holds for it now; a member that left
  // meanwhile is not served. Failures go to the log, for the retry pass to take over.
  void Forward(const Context& ctx, connectivity::Service& connectivity,
               const connectivity::ReceivedChannelEnvelope& received) const;

 private:
  // The named members of the channel as recipients, in the order named.
  Result<std::vector<records::Contact>> rebroadcastContacts(
      const Context& ctx, const connectivity::ReceivedChannelEnvelope& received) const;

  sqlite::Store& store_;
  const SecretBytes storageKey_;
  Clock& clock_;
  logging::Logger logger_;
};

}  // namespace norvex::app
