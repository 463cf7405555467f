#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"

namespace norvex::connectivity {

// What the channel store answers when no per-recipient delivery row has the id.
inline const Error ErrChannelDeliveryRecordNotFound = NewError("channel delivery record not found");

// One per-recipient delivery of a channel message, as the events show it.
struct ChannelDeliveryRecord {
  std::string DeliveryID;
  std::string ChannelID;
  std::string RecipientFingerprint;
  std::string State;
  int64_t AttemptCount = 0;
  Time AckedAt;
  std::string LastError;
};

// The per-recipient channel delivery rows as the delivery code updates them; the channel store
// implements it. Zero times given to the mailbox marks are the store's own clock, and the next
// mailbox attempt is its back-off after the given time.
class ChannelDeliveryLedger {
 public:
  virtual ~ChannelDeliveryLedger() = default;
  // Empty when no row has the id.
  virtual Result<std::optional<ChannelDeliveryRecord>> LookupDelivery(
      const Context& ctx, std::string_view deliveryID) = 0;
  virtual Result<void> RecordDeliveryAttempt(const Context& ctx, std::string_view deliveryID,
                                             Time at) = 0;
  virtual Result<void> MarkDeliveredVia(const Context& ctx, std::string_view deliveryID,
                                        Time ackedAt, std::string_view via) = 0;
  virtual Result<void> SetTransportMessageID(const Context& ctx, std::string_view deliveryID,
                                             std::string_view transportMessageID) = 0;
  virtual Result<void> MarkDeliveryFailed(const Context& ctx, std::string_view deliveryID,
                                          std::string_view errorText) = 0;
  virtual Result<void> MarkMailboxWaitingDiscovery(const Context& ctx, std::string_view deliveryID,
                                                   std::string_view errorText, Time at) = 0;
  virtual Result<void> MarkMailboxDeposited(const Context& ctx, std::string_view deliveryID,
                                            std::string_view mailboxFingerprint, Time at) = 0;
  virtual Result<void> MarkMailboxFailed(const Context& ctx, std::string_view deliveryID,
                                         std::string_view mailboxFingerprint,
                                         std::string_view errorText, Time at) = 0;
};

}  // namespace norvex::connectivity
