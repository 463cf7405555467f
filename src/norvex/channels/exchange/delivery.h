#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "norvex/channels/channel.h"
#include "norvex/channels/service.h"
#include "norvex/protocol/channel_transport_message.h"
#include "norvex/records/contact.h"

// The delivery ledger: one row of channel_delivery per recipient of every channel transport
// message this peer sends or relays, followed through the direct attempts, the mailbox fallback
// and the final acknowledgement. Every operation is one statement, or a read and one statement,
// on the service's connection; nothing is kept in memory. Counters are raised in SQL, so marks
// that race on a row lose no attempt.
namespace norvex::exchange {

// The direct states of a delivery.
inline constexpr std::string_view kDeliveryPending = "pending";
inline constexpr std::string_view kDeliveryDelivering = "delivering";
inline constexpr std::string_view kDeliveryDelivered = "delivered";
inline constexpr std::string_view kDeliveryFailed = "failed";
// The mailbox states; empty while no mailbox was tried.
inline constexpr std::string_view kMailboxWaitingDiscovery = "waiting_discovery";
inline constexpr std::string_view kMailboxFailed = "failed";
inline constexpr std::string_view kMailboxDeposited = "deposited";
inline constexpr std::string_view kMailboxImported = "imported";
// How a delivery was completed.
inline constexpr std::string_view kDeliveredViaDirectAck = "direct_ack";
inline constexpr std::string_view kDeliveredViaMailboxReceipt = "mailbox_receipt";

// One row as the operations return it. A zero time is a time never set.
struct Delivery {
  std::string DeliveryID;
  std::string ChannelMessageID;
  std::string ChannelID;
  std::string RecipientFingerprint;
  std::string TransportMessageID;
  protocol::ChannelTransportMessage Payload;
  std::string State;
  int64_t AttemptCount = 0;
  Time LastAttemptAt;
  Time AckedAt;
  std::string DeliveredVia;
  std::string LastError;
  std::string MailboxState;
  std::string MailboxFingerprint;
  int64_t MailboxAttemptCount = 0;
  Time MailboxLastAttemptAt;
  Time MailboxNextAttemptAt;
  Time MailboxDepositedAt;
  std::string MailboxHoldReason;
  std::string MailboxLastError;
  Time CreatedAt;

  bool operator==(const Delivery&) const = default;
};

// What every update returns when no row has the id; the connectivity service ignores it on its
// marks.
inline const Error ErrDeliveryNotFound = NewError("channel delivery record not found");

// The trimmed channel message id, ":" and the trimmed, lower-cased recipient fingerprint.
std::string deliveryID(std::string_view channelMessageID, std::string_view recipientFingerprint);

// Creates the missing rows, pending, and returns the row of every recipient with a fingerprint,
// in the order given; rows already there are returned unchanged.
Result<std::vector<Delivery>> TrackOutbound(const channels::Service& s, const Context& ctx,
                                            const std::vector<records::Contact>& recipients,
                                            const protocol::ChannelTransportMessage& message);

// nullopt when no row matches.
Result<std::optional<Delivery>> LookupDelivery(const channels::Service& s, const Context& ctx,
                                               std::string_view id);
// The same row with its payload left empty: the payload is the row's largest field, and decoding
// it is most of what a lookup costs.
Result<std::optional<Delivery>> LookupDeliveryState(const channels::Service& s, const Context& ctx,
                                                    std::string_view id);
Result<std::optional<Delivery>> LookupDeliveryByTransportMessageID(
    const channels::Service& s, const Context& ctx, std::string_view transportMessageID);
// The row with that id, else the one row whose id begins with the text (LIKE's wildcards and
// case folding apply); two such rows are an error. A blank text finds nothing.
Result<std::optional<Delivery>> LookupDeliveryByPrefix(const channels::Service& s,
                                                       const Context& ctx, std::string_view text);

// The channel's rows not yet delivered, oldest first; a limit below 1 means 32.
Result<std::pair<channels::Channel, std::vector<Delivery>>> DeliveryQueue(
    const channels::Service& s, const Context& ctx, std::string_view ref, int limit);
// All the channel's rows, newest first; a limit below 1 means 32.
Result<std::pair<channels::Channel, std::vector<Delivery>>> DeliveryHistory(
    const channels::Service& s, const Context& ctx, std::string_view ref, int limit);

// Rows due for a direct retry: not delivered, not deposited, not held, below the attempt limit
// (at least 1) and last tried no later than due (the zero time is now). Oldest first, at most
// batchLimit (32 below 1).
Result<std::vector<Delivery>> ListRetryableDeliveries(const channels::Service& s,
                                                      const Context& ctx, Time due,
                                                      int attemptLimit, int batchLimit);
// The failed rows to one recipient that a direct retry may take (not held, below the attempt
// limit, deposited or not), whatever their spacing: for a recipient that has just shown it can
// take them. Oldest first, at most batchLimit (32 below 1).
Result<std::vector<Delivery>> ListFailedDeliveriesTo(const channels::Service& s, const Context& ctx,
                                                     std::string_view recipientFingerprint,
                                                     int attemptLimit, int batchLimit);
// Rows due for a mailbox deposit, by their mailbox count and next mailbox attempt.
Result<std::vector<Delivery>> ListMailboxRetryableDeliveries(const channels::Service& s,
                                                             const Context& ctx, Time due,
                                                             int attemptLimit, int batchLimit);

// t, or the service clock's now when t is the zero time.
Time nowIfZero(const channels::Service& s, Time t);

// A delivered row stays delivered: a later attempt (a relay and a retry may meet on one row) does
// not count on it or mark it failed, and both calls answer it with ErrDeliveryNotFound.
Result<void> RecordDeliveryAttempt(const channels::Service& s, const Context& ctx,
                                   std::string_view id, Time at);
Result<void> SetTransportMessageID(const channels::Service& s, const Context& ctx,
                                   std::string_view id, std::string_view transportMessageID);
Result<void> MarkDeliveredVia(const channels::Service& s, const Context& ctx, std::string_view id,
                              Time ackedAt, std::string_view via);
Result<void> MarkDeliveryFailed(const channels::Service& s, const Context& ctx, std::string_view id,
                                std::string_view errorText);
// A row not yet delivered gets a new copy of its message (the sender's own, made again at the
// channel's current generations) and starts over as "pending", out of the mailbox fallback.
Result<void> ReplaceDeliveryPayload(const channels::Service& s, const Context& ctx,
                                    std::string_view id,
                                    const protocol::ChannelTransportMessage& message);
// A row not yet delivered that never can be: "failed" with the text, held as discarded so that
// neither retry list takes it again.
Result<void> CloseDeliveryFailed(const channels::Service& s, const Context& ctx,
                                 std::string_view id, std::string_view errorText);
// The mailbox marks take the zero time to mean now.
Result<void> MarkMailboxWaitingDiscovery(const channels::Service& s, const Context& ctx,
                                         std::string_view id, std::string_view errorText, Time at);
Result<void> MarkMailboxDeposited(const channels::Service& s, const Context& ctx,
                                  std::string_view id, std::string_view delegateFingerprint,
                                  Time at);
Result<void> MarkMailboxFailed(const channels::Service& s, const Context& ctx, std::string_view id,
                               std::string_view delegateFingerprint, std::string_view errorText,
                               Time at);
// Closes the row that the envelope with that id last carried.
Result<void> MarkDeliveredByTransportMessageID(const channels::Service& s, const Context& ctx,
                                               std::string_view transportMessageID, Time ackedAt,
                                               std::string_view via);

// The wait before mailbox attempt n+1 once attempt n is recorded: a minute, doubling, at most an
// hour; n below 1 counts as 1.
Duration mailboxRetryDelay(int64_t attempt);
// at plus the delay of the row's next mailbox attempt; ErrDeliveryNotFound without a row.
Result<Time> deliveryMailboxNextAttempt(const channels::Service& s, const Context& ctx,
                                        std::string_view id, Time at);

}  // namespace norvex::exchange
