/*
 * Writes the progress of deliveries to their stored rows. Direct messages go through a
 * messages::Service built for each call, while channel deliveries go to the ledger that
 * ConfigureChannelDeliveryLedger sets and channelLedgerFor hands out. Without a store, or for
 * channels without a ledger, a call succeeds and writes nothing. Results pass through
 * rowMissingIsFine, so a caller sees an error only when something other than a missing row went
 * wrong.
 */
#include "norvex/base/text.h"
#include "norvex/connectivity/notes_internal.h"
#include "norvex/connectivity/service.h"
#include "norvex/identity/identity.h"
#include "norvex/messages/messages.h"

namespace norvex::connectivity {
namespace {

// A row deleted while its delivery was in flight is simply not updated.
Result<void> rowMissingIsFine(Result<void> r) {
  // Direct and channel rows have separate not-found errors. Either one becomes success, and other
  // errors pass through unchanged.
  if (!r && (IsError(r.error(), messages::ErrDeliveryRecordNotFound) ||
             IsError(r.error(), ErrChannelDeliveryRecordNotFound))) {
    return {};
  }
  return r;
}

}  // namespace

Result<void> Service::recordDeliveryAttempt(const Context& ctx, std::string_view messageID,
                                            Time at) {
  if (store_ == nullptr) return {};
  return rowMissingIsFine(
      messages::Service(*store_, storageKey(), clock_).RecordDeliveryAttempt(ctx, messageID, at));
}

Result<void> Service::markDelivered(const Context& ctx, std::string_view messageID, Time ackedAt) {
  if (store_ == nullptr) return {};
  // The ack time is the peer's claim, so it is held against the local clock. The delivery tests
  // expect a time an hour ahead, or none at all, to be stored as about now, and one a minute old
  // to be kept.
  const Time at = clampedObservedAt(clock_.Now(), ackedAt);
  return rowMissingIsFine(
      messages::Service(*store_, storageKey(), clock_)
          .MarkDeliveredVia(ctx, messageID, at, messages::kDeliveredViaDirectAck));
}

Result<void> Service::markDeliveryFailed(const Context& ctx, std::string_view messageID,
                                         std::string_view errorText) {
  if (store_ == nullptr) return {};
  return rowMissingIsFine(messages::Service(*store_, storageKey(), clock_)
                              .MarkDeliveryFailed(ctx, messageID, errorText));
}

void Service::ConfigureChannelDeliveryLedger(ChannelDeliveryLedger* ledger) {
  // The service keeps only the raw pointer and does not own the ledger, which must outlive its use
  // here. Null turns channel writes off.
  std::lock_guard lock(mu_);
  channelLedger_ = ledger;
}

// The ledger to write a channel delivery's row to, or none when there is nothing to do.
ChannelDeliveryLedger* Service::channelLedgerFor(std::string_view deliveryID) const {
  // A blank ID, spaces included, has no row to update and is treated like a missing store.
  if (store_ == nullptr || TrimSpace(deliveryID).empty()) return nullptr;
  // The lock covers only the read of the pointer. It is released on return, so the callers do
  // their ledger writes without holding it.
  std::lock_guard lock(mu_);
  return channelLedger_;
}

Result<void> Service::recordChannelDeliveryAttempt(const Context& ctx, std::string_view deliveryID,
                                                   Time at) {
  auto* ledger = channelLedgerFor(deliveryID);
  if (ledger == nullptr) return {};
  return rowMissingIsFine(ledger->RecordDeliveryAttempt(ctx, deliveryID, at));
}

Result<void> Service::markChannelDelivered(const Context& ctx, std::string_view deliveryID,
                                           Time ackedAt) {
  auto* ledger = channelLedgerFor(deliveryID);
  if (ledger == nullptr) return {};
  // The peer's ack time is bounded as in markDelivered, so both kinds of row follow the same rule.
  return rowMissingIsFine(ledger->MarkDeliveredVia(
      ctx, deliveryID, clampedObservedAt(clock_.Now(), ackedAt), messages::kDeliveredViaDirectAck));
}

Result<void> Service::setChannelTransportMessageID(const Context& ctx, std::string_view deliveryID,
                                                   std::string_view transportMessageID) {
  auto* ledger = channelLedgerFor(deliveryID);
  // A blank transport ID is not written, so it cannot replace one already on the row.
  if (ledger == nullptr || TrimSpace(transportMessageID).empty()) return {};
  return rowMissingIsFine(ledger->SetTransportMessageID(ctx, deliveryID, transportMessageID));
}

Result<void> Service::markChannelDeliveryFailed(const Context& ctx, std::string_view deliveryID,
                                                std::string_view errorText) {
  auto* ledger = channelLedgerFor(deliveryID);
  if (ledger == nullptr) return {};
  return rowMissingIsFine(ledger->MarkDeliveryFailed(ctx, deliveryID, errorText));
}

Result<void> Service::markChannelMailboxWaitingDiscovery(const Context& ctx,
                                                         std::string_view deliveryID,
                                                         std::string_view errorText, Time at) {
  auto* ledger = channelLedgerFor(deliveryID);
  if (ledger == nullptr) return {};
  return rowMissingIsFine(ledger->MarkMailboxWaitingDiscovery(ctx, deliveryID, errorText, at));
}

Result<void> Service::markChannelMailboxDeposited(const Context& ctx, std::string_view deliveryID,
                                                  std::string_view mailboxFingerprint, Time at) {
  auto* ledger = channelLedgerFor(deliveryID);
  if (ledger == nullptr) return {};
  return rowMissingIsFine(ledger->MarkMailboxDeposited(
      ctx, deliveryID, identity::NormalizeFingerprint(mailboxFingerprint), at));
}

Result<void> Service::markChannelMailboxFailed(const Context& ctx, std::string_view deliveryID,
                                               std::string_view mailboxFingerprint,
                                               std::string_view errorText, Time at) {
  auto* ledger = channelLedgerFor(deliveryID);
  if (ledger == nullptr) return {};
  return rowMissingIsFine(
      ledger->MarkMailboxFailed(ctx, deliveryID, mailboxFingerprint, errorText, at));
}

}  // namespace norvex::connectivity
