/*
 * Carries the marks and lookups of the connectivity service over to the exchange functions that
 * keep the channel delivery rows. Each call builds a short-lived channels::Service from the store,
 * storage key and clock held by the object, so nothing is cached between calls and the rows
 * themselves are the only state. The marks pass their result through connectivityNotFound, which
 * makes a missing row recognisable on the connectivity side. The lookup instead reports a missing
 * row as an empty optional and a found one through channelDeliveryRecordOf.
 */
#include "norvex/app/channel_delivery.h"

#include <optional>

#include "norvex/channels/service.h"

namespace norvex::app {
namespace {

// The exchange and connectivity each name the missing row with a value of their own; the
// connectivity marks ignore only theirs.
template <class T>
Result<T> connectivityNotFound(Result<T> r) {
  // Only the missing row is translated; success and every other error go through unchanged, so a
  // storage failure still reaches the caller as itself.
  if (!r && IsError(r.error(), exchange::ErrDeliveryNotFound)) {
    // The new error keeps the original text and wraps both values, so IsError matches it as the
    // exchange's not-found and as connectivity's.
    return Fail(
        WrapError(r.error().Text(), {r.error(), connectivity::ErrChannelDeliveryRecordNotFound}));
  }
  return r;
}

}  // namespace

connectivity::ChannelDeliveryRecord channelDeliveryRecordOf(const exchange::Delivery& d) {
  return connectivity::ChannelDeliveryRecord{
      .DeliveryID = d.DeliveryID,
      .ChannelID = d.ChannelID,
      .RecipientFingerprint = d.RecipientFingerprint,
      .State = d.State,
      .AttemptCount = d.AttemptCount,
      .AckedAt = d.AckedAt,
      .LastError = d.LastError,
  };
}

// There are three outcomes: an error when the read failed, an empty optional when there is no such
// row, and the record otherwise. Callers have to test the result first and then the optional.
Result<std::optional<connectivity::ChannelDeliveryRecord>> ChannelDeliveryRows::LookupDelivery(
    const Context& ctx, std::string_view deliveryID) {
  // The record the events carry has no payload.
  auto found = exchange::LookupDeliveryState(channels::Service(store_, storageKey_, clock_), ctx,
                                             deliveryID);
  if (!found) return Fail(found.error());
  // An absent row is a successful answer here, unlike in the marks, so connectivityNotFound is not
  // applied.
  if (!*found) return std::optional<connectivity::ChannelDeliveryRecord>();
  // The first dereference opens the result, the second the optional; both were checked above.
  return std::optional<connectivity::ChannelDeliveryRecord>(channelDeliveryRecordOf(**found));
}

Result<void> ChannelDeliveryRows::RecordDeliveryAttempt(const Context& ctx,
                                                        std::string_view deliveryID, Time at) {
  return connectivityNotFound(exchange::RecordDeliveryAttempt(
      channels::Service(store_, storageKey_, clock_), ctx, deliveryID, at));
}

// The acknowledgement time comes from the caller and is what AckedAt later shows; via names the
// path that delivered.
Result<void> ChannelDeliveryRows::MarkDeliveredVia(const Context& ctx, std::string_view deliveryID,
                                                   Time ackedAt, std::string_view via) {
  return connectivityNotFound(exchange::MarkDeliveredVia(
      channels::Service(store_, storageKey_, clock_), ctx, deliveryID, ackedAt, via));
}

Result<void> ChannelDeliveryRows::SetTransportMessageID(const Context& ctx,
                                                        std::string_view deliveryID,
                                                        std::string_view transportMessageID) {
  return connectivityNotFound(exchange::SetTransportMessageID(
      channels::Service(store_, storageKey_, clock_), ctx, deliveryID, transportMessageID));
}

Result<void> ChannelDeliveryRows::MarkDeliveryFailed(const Context& ctx,
                                                     std::string_view deliveryID,
                                                     std::string_view errorText) {
  return connectivityNotFound(exchange::MarkDeliveryFailed(
      channels::Service(store_, storageKey_, clock_), ctx, deliveryID, errorText));
}

Result<void> ChannelDeliveryRows::MarkMailboxWaitingDiscovery(const Context& ctx,
                                                              std::string_view deliveryID,
                                                              std::string_view errorText, Time at) {
  return connectivityNotFound(exchange::MarkMailboxWaitingDiscovery(
      channels::Service(store_, storageKey_, clock_), ctx, deliveryID, errorText, at));
}

Result<void> ChannelDeliveryRows::MarkMailboxDeposited(const Context& ctx,
                                                       std::string_view deliveryID,
                                                       std::string_view mailboxFingerprint,
                                                       Time at) {
  return connectivityNotFound(exchange::MarkMailboxDeposited(
      channels::Service(store_, storageKey_, clock_), ctx, deliveryID, mailboxFingerprint, at));
}

// The mailbox fingerprint may be empty, for a failure that belongs to no particular mailbox.
Result<void> ChannelDeliveryRows::MarkMailboxFailed(const Context& ctx, std::string_view deliveryID,
                                                    std::string_view mailboxFingerprint,
                                                    std::string_view errorText, Time at) {
  return connectivityNotFound(
      exchange::MarkMailboxFailed(channels::Service(store_, storageKey_, clock_), ctx, deliveryID,
                                  mailboxFingerprint, errorText, at));
}

}  // namespace norvex::app
