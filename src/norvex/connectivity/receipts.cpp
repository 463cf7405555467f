// Delivery receipts this peer sends: for envelopes it imported from a mailbox and for files it
// downloaded. Each goes directly, else through the recipient's mailbox, else into the retry
// queue, which the scheduler's one-second pass empties.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "norvex/base/text.h"
#include "norvex/connectivity/service.h"
#include "norvex/contacts/contacts.h"
#include "norvex/discovery/dht/advertisements.h"
#include "norvex/identity/identity.h"
#include "norvex/receipts/receipt_message.h"
#include "norvex/receipts/service.h"

namespace norvex::connectivity {

namespace {

const Error errReceiptStorageNotConfigured = NewError("receipt storage is not configured");
const Error errReceiptTransportNotConfigured = NewError("receipt transport is not configured");

// How far ahead of its due time a receipt for a recipient that is back may be sent: beyond any
// back-off the queue gives.
constexpr Duration kReceiptLookAhead = std::chrono::hours(24 * 365);
// How often a receipt other than an import receipt is sent ahead of its due time to a
// recipient that is back: once a scheduler pass.
constexpr Duration kReachableReceiptSpacing = std::chrono::seconds(10);

}  // namespace

Result<void> Service::sendMailboxImportReceipt(const Context& ctx,
                                               const MailboxImportedEnvelope& imported) {
  if (store_ == nullptr) return Fail(errReceiptStorageNotConfigured);
  const bool channel = imported.EnvelopeType == protocol::kEnvelopeTypeChannelTransport;
  if (!channel && imported.EnvelopeType != protocol::kEnvelopeTypeDirectMessage) return {};
  const std::string recipient = identity::NormalizeFingerprint(imported.SenderFingerprint);
  if (recipient.empty() ||
      recipient == identity::NormalizeFingerprint(localIdentity().Fingerprint)) {
    return {};
  }
  // The delegate's word alone must not choose who learns that this message id was imported.
  if (identity::NormalizeFingerprint(imported.TransportSenderFingerprint) != recipient) return {};
  auto contact = contacts::Service(*store_, storageKey(), clock_).Lookup(ctx, recipient);
  if (!contact) {
    noteReceiptFailure(recipient, contact.error());
    return Fail(contact.error());
  }
  const std::string channelID = channel ? imported.ChannelID : "";
  const std::string channelMessageID = channel ? imported.ChannelMessageID : "";
  auto envelope = receipts::Service(*store_, storageKey(), clock_)
                      .BuildMailboxImportedEnvelope(
                          localIdentity(), *contact, imported.EnvelopeType, imported.MessageID,
                          channelID, channelMessageID, imported.StoredAt, clock_.Now());
  if (!envelope) {
    noteReceiptFailure(recipient, envelope.error());
    return Fail(envelope.error());
  }
  return deliverOrQueueReceiptEnvelope(ctx, recipient, *envelope,
                                       {.Kind = std::string(receipts::kKindMailboxImported),
                                        .TargetType = imported.EnvelopeType,
                                        .TargetMessageID = imported.MessageID,
                                        .ChannelID = channelID,
                                        .ChannelMessageID = channelMessageID});
}

Result<void> Service::sendFileDownloadedReceipt(const Context& ctx,
                                                const FileTransferRecord& transfer,
                                                const records::Contact& contact) {
  if (store_ == nullptr) return Fail(errReceiptStorageNotConfigured);
  const std::string offerMessageID(TrimSpace(transfer.OfferMessageID));
  if (offerMessageID.empty()) {
    return Fail(Errorf("file transfer %s has no offer message id", transfer.TransferID));
  }
  const std::string recipient = identity::NormalizeFingerprint(contact.Fingerprint);
  if (recipient.empty() ||
      recipient == identity::NormalizeFingerprint(localIdentity().Fingerprint)) {
    return {};
  }
  auto envelope =
      receipts::Service(*store_, storageKey(), clock_)
          .BuildFileDownloadedEnvelope(localIdentity(), contact, offerMessageID, clock_.Now());
  if (!envelope) {
    noteReceiptFailure(recipient, envelope.error());
    return Fail(envelope.error());
  }
  return deliverOrQueueReceiptEnvelope(ctx, recipient, *envelope,
                                       {.Kind = std::string(receipts::kKindFileDownloaded),
                                        .TargetType = std::string(receipts::kTargetFileOffer),
                                        .TargetMessageID = offerMessageID,
                                        .ChannelID = "",
                                        .ChannelMessageID = ""});
}

Result<void> Service::deliverOrQueueReceiptEnvelope(const Context& ctx,
                                                    std::string_view recipientFingerprint,
                                                    const protocol::DirectMessageEnvelope& envelope,
                                                    const ReceiptQueueMetadata& metadata) {
  auto delivered = deliverReceiptEnvelope(ctx, recipientFingerprint, envelope);
  if (delivered) return {};
  if (store_ == nullptr) return delivered;
  auto queued =
      receipts::Service(*store_, storageKey(), clock_)
          .QueueEnvelope(ctx, recipientFingerprint, clock_.Now(), envelope, metadata.Kind,
                         metadata.TargetType, metadata.TargetMessageID, metadata.ChannelID,
                         metadata.ChannelMessageID, delivered.error().Text());
  if (!queued) {
    return Fail(Errorf("deliver receipt: %w; queue delivery receipt retry: %v", delivered.error(),
                       queued.error()));
  }
  return {};
}

Result<void> Service::deliverReceiptEnvelope(const Context& ctx,
                                             std::string_view recipientFingerprint,
                                             const protocol::DirectMessageEnvelope& envelope) {
  auto acked = deliverReceiptDirect(ctx, recipientFingerprint, envelope);
  if (acked) {
    noteReceiptSuccessAt(recipientFingerprint, *acked);
    return {};
  }
  const Error& direct = acked.error();
  if (resolver_ == nullptr) {
    // The punch noted its own failure; this outcome is the relay rung's.
    noteReceiptFailureWithHolePunch(recipientFingerprint, direct, false);
    return Fail(direct);
  }
  auto roads = receiptMailboxRoads(ctx, recipientFingerprint);
  if (!roads) {
    noteReceiptFailure(recipientFingerprint, roads.error());
    return Fail(Errorf("deliver receipt direct: %w; resolve mailbox: %v", direct, roads.error()));
  }
  std::optional<Error> last;
  for (const auto& road : *roads) {
    auto deposited = DepositEnvelopeViaMailbox(ctx, recipientFingerprint, road.MailboxFingerprint,
                                               road.EndpointHints, envelope);
    if (deposited) {
      noteReceiptMailboxSuccess(recipientFingerprint);
      return {};
    }
    last = deposited.error();
    if (ctx.Done()) break;
  }
  noteReceiptFailure(recipientFingerprint, *last);
  return Fail(Errorf("deliver receipt direct: %w; deposit receipt via mailbox: %v", direct, *last));
}

Result<std::vector<MailboxRoad>> Service::receiptMailboxRoads(const Context& ctx,
                                                              std::string_view recipient) {
  MailboxClient* client = nullptr;
  {
    std::lock_guard lock(mu_);
    client = mailboxClient_;
  }
  // The mailbox the recipient's signed routes give first, then its delegates as this node
  // reaches them without the DHT: the DHT may have no peer to ask (a segment, a table not
  // filled yet), and the addresses it holds for a delegate may be older than the ones the
  // delegate is seen at now.
  std::vector<MailboxRoad> roads;
  auto mailbox = resolver_->ResolveMailbox(ctx, recipient, "");
  if (mailbox) {
    roads.push_back({.MailboxFingerprint = mailbox->MailboxFingerprint,
                     .EndpointHints = mailbox->Signed.Payload.EndpointHints});
    if (client != nullptr) client->NoteOwnerDelegate(recipient, mailbox->MailboxFingerprint);
  }
  if (client != nullptr) {
    for (auto& near : client->OwnerDelegatesNearby(recipient)) {
      const bool known = std::ranges::any_of(roads, [&](const MailboxRoad& r) {
        return r.MailboxFingerprint == near.MailboxFingerprint &&
               r.EndpointHints == near.EndpointHints;
      });
      if (!known) roads.push_back(std::move(near));
    }
  }
  if (roads.empty()) return Fail(mailbox.error());
  return roads;
}

Result<Time> Service::deliverReceiptDirect(const Context& ctx,
                                           std::string_view recipientFingerprint,
                                           const protocol::DirectMessageEnvelope& envelope) {
  if (resolver_ == nullptr || host_ == nullptr) return Fail(errReceiptTransportNotConfigured);
  noteReceiptAttempt(recipientFingerprint);
  auto candidates = resolvePeerAddrInfos(ctx, recipientFingerprint);
  if (!candidates) return Fail(candidates.error());
  protocol::TransportPacket packet;
  packet.Version = protocol::kTransportPacketVersion;
  packet.Kind = std::string(protocol::kPacketKindDirectMessage);
  packet.DirectMessage = envelope;
  auto delivered =
      deliverEnvelope(ctx, recipientFingerprint, kOutcomeKindReceipt, packet, *candidates);
  if (!delivered) return Fail(delivered.error());
  noteReceiptPeerAt(delivered->PeerID, delivered->Via, delivered->At);
  return delivered->At;
}

RetryPass Service::RetryQueuedReceipts(const Context& ctx, Time now, Duration retryInterval,
                                       int maxAttempts, int batchSize) {
  RetryPass out;
  if (store_ == nullptr) return out;
  if (resolver_ == nullptr || host_ == nullptr) {
    out.Err = errReceiptTransportNotConfigured;
    return out;
  }
  const receipts::Service queue(*store_, storageKey(), clock_);
  // The sender of a message this peer imported from a mailbox learns of it only through this
  // receipt, and may stay away longer than the attempts last: while its mailbox can be
  // reached, the receipt keeps going there.
  auto due = queue.ListRetryable(ctx, now, maxAttempts, batchSize, receipts::kKindMailboxImported);
  if (!due) {
    out.Err = due.error();
    return out;
  }
  // A recipient that is back within reach is sent its receipts at this pass, whatever
  // back-off its absence earned them: the sender's delivered and downloaded marks wait for
  // them.
  auto reachableNow = reachableOncePerPeer();
  if (auto waiting = queue.ListRetryable(ctx, now.Add(kReceiptLookAhead), maxAttempts, batchSize,
                                         receipts::kKindMailboxImported)) {
    for (auto& queued : *waiting) {
      if (!queued.NextAttemptAt.After(now)) continue;
      // Import receipts outlive their attempts on the mailbox road and go at once; the others
      // end at their limit, so they go once a pass: a local hint that outlived its peer must
      // not spend their attempts within seconds.
      if (queued.Kind != receipts::kKindMailboxImported && !queued.LastAttemptAt.IsZero() &&
          queued.LastAttemptAt.After(now.Add(-kReachableReceiptSpacing))) {
        continue;
      }
      if (!reachableNow(queued.RecipientFingerprint)) continue;
      due->push_back(std::move(queued));
    }
  }
  for (const auto& queued : *due) {
    if (ctx.Done()) {
      out.Err = ctx.Err();
      return out;
    }
    if (queued.AttemptCount >= maxAttempts && !reachableNow(queued.RecipientFingerprint)) {
      auto road = receiptMailboxRoads(ctx, queued.RecipientFingerprint);
      if (!road) {
        const Error none = Errorf("no mailbox road for the receipt: %w", road.error());
        auto marked = queue.MarkAttemptFailed(ctx, queued.MessageID, none.Text(), retryInterval,
                                              queued.AttemptCount + 1, now);
        if (!out.Err) out.Err = marked ? none : marked.error();
        continue;
      }
    }
    auto delivered = deliverReceiptEnvelope(ctx, queued.RecipientFingerprint, queued.Envelope);
    if (delivered) {
      // A deposit in the recipient's mailbox counts as delivered too.
      if (auto deleted = queue.DeleteQueued(ctx, queued.MessageID); deleted) {
        ++out.Delivered;
      } else if (!out.Err) {
        out.Err = deleted.error();
      }
      continue;
    }
    auto marked = queue.MarkAttemptFailed(ctx, queued.MessageID, delivered.error().Text(),
                                          retryInterval, queued.AttemptCount + 1, now);
    if (!out.Err) out.Err = marked ? delivered.error() : marked.error();
  }
  return out;
}

}  // namespace norvex::connectivity
