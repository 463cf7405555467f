// The connectivity service's events as the window's events: received messages and requests,
// delivery outcomes, channel traffic and transfer changes.

#include "norvex/app/modules_internal.h"

namespace norvex::app {

namespace {

// A message's conversation: its own id, or the peer's fingerprint for a row read without one.
std::string conversationOf(const messages::StoredMessage& message,
                           const records::Contact& contact) {
  // The stored id wins even when the contact is known, so a message keeps the conversation it was
  // filed under.
  if (!message.ConversationID.empty()) return message.ConversationID;
  if (!contact.Fingerprint.empty()) return contact.Fingerprint;
  // The peer is the other end of the message: for an outbound one that is the recipient, for an
  // inbound one the sender. Taking the same field for both would file half of a conversation under
  // this node itself.
  return message.Direction == messages::kDirectionOutbound ? message.RecipientFingerprint
                                                           : message.SenderFingerprint;
}

// Reduces the transfer to its ids, direction and state. The contact's fingerprint is preferred;
// with no contact, the peer is the recipient of an outbound transfer or the sender of an inbound
// one.
TransferChanged transferChanged(const connectivity::Event& event) {
  const auto& t = event.FileTransfer;
  std::string peer = event.Contact.Fingerprint;
  if (peer.empty()) {
    peer =
        t.Direction == messages::kDirectionOutbound ? t.RecipientFingerprint : t.SenderFingerprint;
  }
  return TransferChanged{std::move(peer), t.TransferID, t.Direction, t.State};
}

}  // namespace

void forwardConnectivityEvent(EventQueue& queue, const connectivity::Event& event) {
  const std::string_view type = event.Type;
  if (type == connectivity::kEventDirectMessageReceived) {
    queue.Push(
        MessageStored{conversationOf(event.Message, event.Contact), event.Message, event.Contact});
  } else if (type == connectivity::kEventDirectMessageDeliveryUpdated) {
    queue.Push(DeliveryChanged{conversationOf(event.Message, event.Contact), event.Message});
  } else if (type == connectivity::kEventContactRequestReceived) {
    queue.Push(ContactRequestChanged{event.ContactRequest, {}});
  } else if (type == connectivity::kEventContactRequestUpdated) {
    // The request goes first and the contact second, so a consumer reading in order sees the
    // answer before the contact it produced.
    queue.Push(ContactRequestChanged{event.ContactRequest, event.Contact});
    // An accepted request stored the peer as a contact.
    if (!event.Contact.Fingerprint.empty()) queue.Push(ContactChanged{event.Contact, false});
  } else if (type == connectivity::kEventChannelMessageReceived) {
    queue.Push(ChannelChanged{event.Channel, event.ChannelMessage});
  } else if (type == connectivity::kEventChannelDeliveryUpdated) {
    const auto& d = event.ChannelDelivery;
    // The delivery's own channel id comes first; the event's channel fills in when that is empty.
    queue.Push(ChannelDeliveryChanged{d.ChannelID.empty() ? event.Channel.ID : d.ChannelID,
                                      d.DeliveryID, d.RecipientFingerprint, d.State});
  } else if (type == connectivity::kEventFileTransferReceived ||
             type == connectivity::kEventFileTransferUpdated) {
    // A type matched by no branch queues nothing.
    queue.Push(transferChanged(event));
  }
}

}  // namespace norvex::app
