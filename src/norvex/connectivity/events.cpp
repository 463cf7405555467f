/*
 * Builds the events that tell of a changed delivery, file transfer or receipt and passes them to
 * appendEvent. The emit functions for messages and channels start from an ID and read the record
 * from the store, whereas the file transfer and receipt functions are handed records by their
 * caller. A missing main record means no event and no error, but a missing contact or channel is
 * replaced by a stub that holds just its fingerprint or ID.
 */
#include <utility>

#include "norvex/channels/service.h"
#include "norvex/connectivity/service.h"
#include "norvex/contacts/contacts.h"
#include "norvex/messages/messages.h"

namespace norvex::connectivity {
namespace {

constexpr std::string_view kReceiptTargetFileOffer = "file_offer";
constexpr std::string_view kReceiptTargetDirectMessage = "direct_message";
constexpr std::string_view kReceiptTargetChannelTransport = "channel_transport";

records::Contact contactWithFingerprint(std::string fingerprint) {
  records::Contact c;
  c.Fingerprint = std::move(fingerprint);
  return c;
}

}  // namespace

// The lookups run before the lock is taken, so an event carries the records as they were read.
void Service::emitDeliveryUpdate(const Context& ctx, std::string_view fingerprint,
                                 std::string_view messageID) {
  if (store_ == nullptr) return;
  const SecretBytes key = storageKey();
  auto message = messages::Service(*store_, key, clock_).LookupMessageByID(ctx, messageID);
  // Covers both a failed lookup and one that found no row; either way the update is dropped.
  if (!message || !*message) return;
  auto contact = messages::GetConversationContact(ctx, *store_, key, fingerprint);
  Event event;
  event.Type = std::string(kEventDirectMessageDeliveryUpdated);
  event.Contact = contact ? std::move(*contact) : contactWithFingerprint(std::string(fingerprint));
  event.Message = std::move(**message);
  appendEvent(std::move(event));
}

void Service::emitChannelDeliveryUpdate(const Context& ctx, std::string_view deliveryID) {
  if (store_ == nullptr) return;
  ChannelDeliveryLedger* ledger = nullptr;
  {
    // The lock covers just the copying of the pointer, so the ledger lookup below does not hold up
    // other users of mu_.
    std::lock_guard lock(mu_);
    ledger = channelLedger_;
  }
  if (ledger == nullptr) return;
  auto delivery = ledger->LookupDelivery(ctx, deliveryID);
  if (!delivery || !*delivery) return;
  auto channel =
      channels::Service(*store_, storageKey(), clock_).Lookup(ctx, (*delivery)->ChannelID);
  Event event;
  event.Type = std::string(kEventChannelDeliveryUpdated);
  if (channel && *channel) {
    event.Channel = std::move(**channel);
  } else {
    // The delivery is still worth reporting when its channel cannot be read, so the event names
    // the channel by ID alone.
    event.Channel.ID = (*delivery)->ChannelID;
  }
  event.ChannelDelivery = std::move(**delivery);
  appendEvent(std::move(event));
}

void Service::emitFileTransferUpdate(const Context& ctx, const records::Contact& contact,
                                     const FileTransferRecord& transfer) {
  if (store_ == nullptr) return;
  records::Contact peer = contact;
  // An empty fingerprint is how a caller says it has no contact at hand. The peer is then the
  // other end of the transfer: the recipient if it is outbound, otherwise the sender.
  if (peer.Fingerprint.empty()) {
    const std::string& other = transfer.Direction == messages::kDirectionOutbound
                                   ? transfer.RecipientFingerprint
                                   : transfer.SenderFingerprint;
    auto found = contacts::Service(*store_, storageKey(), clock_).Lookup(ctx, other);
    peer = found ? std::move(*found) : contactWithFingerprint(other);
  }
  Event event;
  event.Type = std::string(kEventFileTransferUpdated);
  event.Contact = std::move(peer);
  event.FileTransfer = transfer;
  appendEvent(std::move(event));
}

// For callers that know only the message that carried the offer. It finds the transfer through the
// file receiver and passes an empty contact, which makes emitFileTransferUpdate look the peer up.
void Service::NotifyFileTransferUpdateByOfferMessageID(const Context& ctx,
                                                       std::string_view offerMessageID) {
  if (store_ == nullptr) return;
  FileOfferReceiver* files = nullptr;
  {
    std::lock_guard lock(mu_);
    files = receivers_.Files;
  }
  if (files == nullptr) return;
  auto transfer = files->LookupByOfferMessageID(ctx, offerMessageID);
  if (!transfer || !*transfer) return;
  emitFileTransferUpdate(ctx, records::Contact{}, **transfer);
}

// Reads nothing from the store: the records come with the receipt, and an empty contact becomes a
// fingerprint stub instead of a lookup.
void Service::emitReceiptAppliedEvent(const AppliedReceipt& applied,
                                      const records::Contact& contact) {
  Event event;
  if (applied.TargetType == kReceiptTargetFileOffer) {
    // An empty ID means the receipt brought no transfer record, so there is nothing to report. The
    // other two branches test their own record in the same way.
    if (applied.Transfer.TransferID.empty()) return;
    event.Type = std::string(kEventFileTransferUpdated);
    event.Contact =
        contact.Fingerprint.empty()
            ? contactWithFingerprint(applied.Transfer.Direction == messages::kDirectionInbound
                                         ? applied.Transfer.SenderFingerprint
                                         : applied.Transfer.RecipientFingerprint)
            : contact;
    event.FileTransfer = applied.Transfer;
  } else if (applied.TargetType == kReceiptTargetDirectMessage) {
    if (applied.Message.MessageID.empty()) return;
    event.Type = std::string(kEventDirectMessageDeliveryUpdated);
    // The peer of a direct message receipt is the message's recipient, so no direction is tested
    // here as it is for files.
    event.Contact = contact.Fingerprint.empty()
                        ? contactWithFingerprint(applied.Message.RecipientFingerprint)
                        : contact;
    event.Message = applied.Message;
  } else if (applied.TargetType == kReceiptTargetChannelTransport) {
    if (applied.ChannelDelivery.DeliveryID.empty()) return;
    event.Type = std::string(kEventChannelDeliveryUpdated);
    event.Channel = applied.Channel;
    event.ChannelDelivery = applied.ChannelDelivery;
  } else {
    // A receipt for some other target type produces no event.
    return;
  }
  appendEvent(std::move(event));
}

}  // namespace norvex::connectivity
