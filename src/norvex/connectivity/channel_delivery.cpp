// Channel messages to members: one ledger row and one sealed envelope per recipient, delivered
// one after another over the ladder; the owner's relay and the sends go through one bounded
// worker, and the retry pass takes over whatever did not get through.

#include <map>
#include <optional>
#include <string>

#include "norvex/channels/exchange/delivery.h"
#include "norvex/channels/exchange/outbound.h"
#include "norvex/connectivity/service.h"
#include "norvex/contacts/contacts.h"
#include "norvex/identity/identity.h"
#include "norvex/messages/messages.h"

namespace norvex::connectivity {

namespace {

const Error errChannelTransportNotConfigured =
    NewError("channel delivery transport is not configured");

// The first failure of a pass; later ones are only counted by their rows.
struct firstError {
  std::optional<Error> err;
  void note(const Error& e) {
    if (!err) err = e;
  }
  Result<void> result() const {
    if (err) return Fail(*err);
    return {};
  }
};

}  // namespace

Result<Service::channelRows> Service::trackChannelRecipients(
    const Context& ctx, const std::vector<records::Contact>& recipients,
    const protocol::ChannelTransportMessage& message) {
  channelRows rowOf;
  if (store_ == nullptr) return rowOf;
  auto rows = exchange::TrackOutbound(channels::Service(*store_, storageKey(), clock_), ctx,
                                      recipients, message);
  if (!rows) return Fail(rows.error());
  for (const auto& row : *rows) {
    rowOf.emplace(identity::NormalizeFingerprint(row.RecipientFingerprint), row.DeliveryID);
  }
  return rowOf;
}

Result<void> Service::deliverChannelCopies(const Context& ctx,
                                           const std::vector<records::Contact>& recipients,
                                           const protocol::ChannelTransportMessage& message,
                                           const channelRows& rowOf) {
  firstError first;
  const records::LocalIdentity local = localIdentity();
  for (const auto& recipient : recipients) {
    const std::string fingerprint = identity::NormalizeFingerprint(recipient.Fingerprint);
    if (fingerprint.empty()) continue;
    auto sealed = exchange::SealTransportEnvelope(local, recipient, message, clock_);
    if (!sealed) {
      first.note(sealed.error());
      continue;
    }
    const auto row = rowOf.find(fingerprint);
    auto delivered = row != rowOf.end()
                         ? deliverChannel(ctx, row->second, recipient.Fingerprint, true, *sealed)
                         : deliverChannel(ctx, "", recipient.Fingerprint, false, *sealed);
    if (!delivered) first.note(delivered.error());
  }
  return first.result();
}

Result<void> Service::DeliverChannelPayload(const Context& ctx,
                                            const std::vector<records::Contact>& recipients,
                                            const protocol::ChannelTransportMessage& message) {
  if (recipients.empty()) return {};
  firstError first;
  // Without rows every recipient is still served, untracked.
  auto rows = trackChannelRecipients(ctx, recipients, message);
  if (!rows) first.note(rows.error());
  if (auto delivered = deliverChannelCopies(ctx, recipients, message, rows ? *rows : channelRows{});
      !delivered) {
    first.note(delivered.error());
  }
  return first.result();
}

Result<void> Service::QueueChannelPayload(const Context& ctx,
                                          const std::vector<records::Contact>& recipients,
                                          const protocol::ChannelTransportMessage& message) {
  if (recipients.empty()) return {};
  // The rows come first, so that nothing queued is lost by a close: the retry pass finds them.
  auto rows = trackChannelRecipients(ctx, recipients, message);
  std::optional<Error> trackErr;
  if (!rows) trackErr = rows.error();
  auto queued = channelWorker_.Go([this, recipients, message,
                                   rowOf = rows ? std::move(*rows)
                                                : channelRows{}](const Context& workerCtx) {
    if (auto delivered = deliverChannelCopies(workerCtx, recipients, message, rowOf); !delivered) {
      logger().Warn("deliver channel transport", {{"channel_id", message.ChannelID},
                                                  {"message_id", message.MessageID},
                                                  {"error", delivered.error()}});
    }
  });
  if (trackErr) return Fail(*trackErr);
  if (!queued) {
    // A full queue only defers: the rows wait for the retry pass.
    if (IsError(queued.error(), ErrTaskGroupFull)) {
      logger().Info("channel delivery deferred to the retry pass",
                    {{"channel_id", message.ChannelID}, {"message_id", message.MessageID}});
      return {};
    }
    return Fail(queued.error());
  }
  return {};
}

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
                                     const protocol::DirectMessageEnvelope& envelope,
                                     bool keepTransportID) {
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
    if (auto r = keepTransportID ? Result<void>{}
                                 : setChannelTransportMessageID(ctx, deliveryID, *messageID);
        !r) {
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
  // Copies go out one after another, so a member still connected is not looked up again.
  auto candidates = connectedPeerAddrInfos(ctx, recipientFingerprint);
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

RetryPass Service::RetryUndeliveredChannel(const Context& ctx, Time cutoff, int maxAttempts,
                                           int batchSize) {
  if (store_ == nullptr) return {};
  if (resolver_ == nullptr || host_ == nullptr) {
    return {.Delivered = 0, .Err = errChannelTransportNotConfigured};
  }
  const channels::Service channelStore(*store_, storageKey(), clock_);
  auto due = exchange::ListRetryableDeliveries(channelStore, ctx, cutoff, maxAttempts, batchSize);
  if (!due) return {.Delivered = 0, .Err = due.error()};
  return retryChannelRows(ctx, *due, cutoff);
}

RetryPass Service::RetryFailedChannelTo(const Context& ctx, std::string_view recipientFingerprint,
                                        int maxAttempts, int batchSize) {
  if (store_ == nullptr) return {};
  if (resolver_ == nullptr || host_ == nullptr) {
    return {.Delivered = 0, .Err = errChannelTransportNotConfigured};
  }
  const channels::Service channelStore(*store_, storageKey(), clock_);
  auto due = exchange::ListFailedDeliveriesTo(channelStore, ctx, recipientFingerprint, maxAttempts,
                                              batchSize);
  if (!due) return {.Delivered = 0, .Err = due.error()};
  // Failed rows were all tried: none is still with the worker that recorded it.
  return retryChannelRows(ctx, *due, clock_.Now());
}

RetryPass Service::DeliverChannelRows(const Context& ctx,
                                      const std::vector<exchange::Delivery>& rows) {
  if (rows.empty() || store_ == nullptr) return {};
  if (resolver_ == nullptr || host_ == nullptr) {
    return {.Delivered = 0, .Err = errChannelTransportNotConfigured};
  }
  return retryChannelRows(ctx, rows, std::nullopt);
}

std::vector<std::string> Service::TakeRefreshedChannelMembers() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out(refreshedChannelMembers_.begin(), refreshedChannelMembers_.end());
  refreshedChannelMembers_.clear();
  return out;
}

void Service::ConfigureChannelMemberRefreshed(std::function<void()> notify) {
  std::lock_guard lock(mu_);
  channelMemberRefreshed_ = std::move(notify);
}

RetryPass Service::retryChannelRows(const Context& ctx, const std::vector<exchange::Delivery>& due,
                                    std::optional<Time> cutoff) {
  RetryPass out;
  const SecretBytes key = storageKey();
  const records::LocalIdentity local = localIdentity();
  const contacts::Service contactBook(*store_, key, clock_);
  // A row that cannot be tried is failed with the reason and told, and the pass goes on.
  auto skip = [&](const exchange::Delivery& row, const Error& err) {
    (void)markChannelDeliveryFailed(Context::Background(), row.DeliveryID, err.Text());
    emitChannelDeliveryUpdate(Context::Background(), row.DeliveryID);
    if (!out.Err) out.Err = err;
  };
  for (const auto& row : due) {
    // Sequential by design: a batch of unreachable members may use the whole time limit, and
    // the rest waits for the next pass.
    if (ctx.Done()) {
      out.Err = ctx.Err();
      return out;
    }
    // A row recorded after the cut-off and never tried is still with the worker that recorded
    // it: taking it too would send the copy twice.
    if (cutoff && row.AttemptCount == 0 && row.CreatedAt > *cutoff) continue;
    auto contact = contactBook.Lookup(ctx, row.RecipientFingerprint);
    if (!contact) {
      skip(row, contact.error());
      continue;
    }
    auto sealed = exchange::SealTransportEnvelope(local, *contact, row.Payload, clock_);
    if (!sealed) {
      skip(row, sealed.error());
      continue;
    }
    // A deposited row is left to its mailbox copy by the ordinary retries; sent again here (to
    // a member that just acknowledged a refresh), its ack closes it by its id, and the mailbox
    // copy's receipt still names the row if it gets none.
    auto delivered = deliverChannel(ctx, row.DeliveryID, row.RecipientFingerprint, true, *sealed,
                                    row.MailboxState == exchange::kMailboxDeposited);
    if (delivered) {
      ++out.Delivered;
    } else if (!out.Err) {
      out.Err = delivered.error();
    }
  }
  return out;
}

}  // namespace norvex::connectivity
