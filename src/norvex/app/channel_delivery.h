/*
 * Declares the adapter through which the connectivity service reads and marks channel delivery
 * rows kept by the channel exchange. The object holds only what it takes to reach the rows, and
 * each override opens the channel service anew from that. A mark changes one row named by its
 * delivery ID, while the lookup returns a copy in connectivity's own record type.
 */
#pragma once

#include <optional>
#include <string_view>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/secret.h"
#include "norvex/base/time.h"
#include "norvex/channels/exchange/delivery.h"
#include "norvex/connectivity/channel_delivery_ledger.h"
#include "norvex/storage/sqlite/store.h"

namespace norvex::app {

// The delivery row as the connectivity events show it.
connectivity::ChannelDeliveryRecord channelDeliveryRecordOf(const exchange::Delivery& d);

// The per-recipient channel delivery rows, as the connectivity service marks them: the channel
// exchange's ledger. A row that is gone is reported as connectivity's not-found value, which its
// marks ignore.
class ChannelDeliveryRows final : public connectivity::ChannelDeliveryLedger {
 public:
  // The store and clock are borrowed and must outlive this object; the storage key is taken by
  // value and owned.
  ChannelDeliveryRows(sqlite::Store& store, SecretBytes storageKey, Clock& clock)
      : store_(store), storageKey_(std::move(storageKey)), clock_(clock) {}

  // An empty optional means no such row; an error means the lookup itself failed.
  Result<std::optional<connectivity::ChannelDeliveryRecord>> LookupDelivery(
      const Context& ctx, std::string_view deliveryID) override;
  Result<void> RecordDeliveryAttempt(const Context& ctx, std::string_view deliveryID,
                                     Time at) override;
  // ackedAt is stored as given by the caller, not read from the clock.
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
  // Accepts an empty mailboxFingerprint when no mailbox can be named.
  Result<void> MarkMailboxFailed(const Context& ctx, std::string_view deliveryID,
                                 std::string_view mailboxFingerprint, std::string_view errorText,
                                 Time at) override;

 private:
  sqlite::Store& store_;
  // Const, so every call of one object opens the rows with the same key.
  const SecretBytes storageKey_;
  Clock& clock_;
};

}  // namespace norvex::app
