#include "norvex/connectivity/service.h"
#include "norvex/messages/messages.h"

namespace norvex::connectivity {

Result<void> Service::DeliverChannel(const Context& ctx, std::string_view recipientFingerprint,
                                     const protocol::DirectMessageEnvelope& envelope) {
  return deliverChannel(ctx, "", recipientFingerprint, false, envelope);
}

Result<void> Service::DeliverChannelTracked(const Context& ctx, std::string_view deliveryID,
                                            std::string_view recipientFingerprint,
                                            const protocol::DirectMessageEnvelope& envelope) {
  return deliverChannel(ctx, deliveryID, recipientFingerprint, true, envelope);
}

Result<void> Service::deliverChannel(const Context& ctx, std::string_view deliveryID,
                                     std::string_view recipientFingerprint, bool tracked,
                                     const protocol::DirectMessageEnvelope& envelope) {
  auto messageID = messages::MessageID(envelope);
  if (!messageID) {
    if (tracked) noteChannelDeliveryFailure(messageID.error());
    return Fail(messageID.error());
  }
  if (tracked) {
    noteChannelDeliveryAttempt(recipientFingerprint);
    if (auto r = recordChannelDeliveryAttempt(ctx, deliveryID, clock_.Now()); !r) {
      noteChannelDeliveryFailure(r.error());
      return Fail(r.error());
    }
    // A receipt for this copy names the envelope, so the row learns its id before it leaves.
    if (auto r = setChannelTransportMessageID(ctx, deliveryID, *messageID); !r) {
      noteChannelDeliveryFailure(r.error());
      return Fail(r.error());
    }
  }
  // The row keeps the failure for the retry pass; its own write error changes nothing.
  auto fail = [&](const Error& err) -> Result<void> {
    (void)markChannelDeliveryFailed(Context::Background(), deliveryID, err.Text());
    emitChannelDeliveryUpdate(Context::Background(), deliveryID);
    return Fail(err);
  };
  protocol::TransportPacket packet;
  packet.Version = protocol::kTransportPacketVersion;
  packet.Kind = std::string(protocol::kPacketKindDirectMessage);
  packet.DirectMessage = envelope;
  auto candidates = resolvePeerAddrInfos(ctx, recipientFingerprint);
  if (!candidates) {
    if (!tracked) return Fail(candidates.error());
    noteChannelDeliveryFailure(candidates.error());
    return fail(candidates.error());
  }
  auto delivered =
      deliverEnvelope(ctx, recipientFingerprint, kOutcomeKindChannel, packet, *candidates);
  if (!tracked) {
    if (!delivered) return Fail(delivered.error());
    return {};
  }
  if (!delivered) {
    // The punch noted its own failure; this outcome is the relay rung's.
    noteChannelDeliveryFailureWithHolePunch(delivered.error(), false);
    return fail(delivered.error());
  }
  if (auto r = markChannelDelivered(ctx, deliveryID, delivered->At); !r) {
    noteChannelDeliveryFailure(r.error());
    return fail(r.error());
  }
  emitChannelDeliveryUpdate(ctx, deliveryID);
  noteChannelDeliverySuccessAt(delivered->PeerID, delivered->Via, delivered->At);
  return {};
}

}  // namespace norvex::connectivity
