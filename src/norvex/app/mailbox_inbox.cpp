// What follows an envelope imported from a mailbox, and the inbox of envelopes deposited at
// this node for itself.

#include <chrono>

#include "norvex/app/app.h"
#include "norvex/app/channel_delivery.h"
#include "norvex/app/inbound_files.h"
#include "norvex/app/modules_internal.h"
#include "norvex/base/error.h"
#include "norvex/files/transfer.h"
#include "norvex/receipts/receipt_message.h"

namespace norvex::app {
namespace {

constexpr int kInboxBatch = 32;
// The follow-ups of a run cut off by its own limit still run, under one fresh limit of this.
constexpr Duration kFollowUpAfterLimit = std::chrono::seconds(10);

connectivity::AppliedReceipt appliedReceiptOf(const receipts::Applied& a) {
  connectivity::AppliedReceipt out;
  out.TargetType = a.TargetType;
  out.Message = a.Message;
  out.Channel = a.Channel;
  out.ChannelDelivery = channelDeliveryRecordOf(a.ChannelDelivery);
  out.Transfer = fileTransferRecordOf(a.FileTransfer);
  return out;
}

}  // namespace

void MailboxImpl::logInboxHousekeeping(const mailbox::ProcessedRun& run) {
  // Deleting what a stranger deposited is the one thing the inbox drops unasked: it is logged
  // whoever started the run.
  if (run.ExpiredStrangerRows > 0) {
    app_.logger_.Info("expired stranger mailbox rows", {{"deleted", run.ExpiredStrangerRows}});
  }
  if (run.UnreadableRows > 0) {
    app_.logger_.Warn("skipped unreadable mailbox rows", {{"skipped", run.UnreadableRows}});
  }
}

Result<void> MailboxImpl::HandleProcessedMailboxEnvelope(const Context& ctx,
                                                         const mailbox::ProcessedEnvelope& p) {
  auto conn = app_.Connectivity();
  if (!conn) return {};
  using namespace protocol;
  const std::string& type = p.EnvelopeType;
  // Told again for a repeat as well: the sender may have missed the first receipt. The receipt
  // goes to whoever the owning service verified, and only when the delegate names the same. For
  // a channel copy that is the contact who sealed it and holds its delivery row, the owner for a
  // member's post it relayed, not the post's author.
  if (type == kEnvelopeTypeDirectMessage || type == kEnvelopeTypeChannelTransport) {
    const bool channel = type == kEnvelopeTypeChannelTransport;
    (void)conn->sendMailboxImportReceipt(
        ctx, {.EnvelopeType = type,
              .MessageID = p.MessageID,
              .ChannelID = channel ? p.ChannelTransport.Channel.ID : "",
              .ChannelMessageID = channel ? p.ChannelTransport.Message.MessageID : "",
              .SenderFingerprint = p.Contact.Fingerprint,
              .TransportSenderFingerprint = p.TransportSenderFingerprint,
              .StoredAt = p.StoredAt});
  }
  if (p.Duplicate) return {};
  connectivity::Event event;
  if (type == kEnvelopeTypeFileOffer) {
    event.Type = connectivity::kEventFileTransferReceived;
    event.Contact = p.Contact;
    event.FileTransfer = fileTransferRecordOf(p.FileTransfer);
    conn->appendEvent(std::move(event));
    return {};
  }
  if (type == kEnvelopeTypeDirectMessage) {
    event.Type = connectivity::kEventDirectMessageReceived;
    event.Contact = p.Contact;
    event.Message = p.Message;
    conn->appendEvent(std::move(event));
    conn->noteReceive(p.Contact.Fingerprint, p.Message.CreatedAt);
    return {};
  }
  if (type == kEnvelopeTypeContactRequest) {
    event.Type = connectivity::kEventContactRequestReceived;
    event.ContactRequest = p.ContactRequest;
    conn->appendEvent(std::move(event));
    conn->noteReceive(p.ContactRequest.PeerFingerprint, p.ContactRequest.CreatedAt);
    return {};
  }
  if (type == kEnvelopeTypeContactRequestDecision) {
    event.Type = connectivity::kEventContactRequestUpdated;
    event.Contact = p.Contact;
    event.ContactRequest = p.ContactRequest;
    conn->appendEvent(std::move(event));
    conn->noteReceive(p.ContactRequest.PeerFingerprint, p.ContactRequest.UpdatedAt);
    return {};
  }
  if (type == kEnvelopeTypeDeliveryReceipt) {
    conn->emitReceiptAppliedEvent(appliedReceiptOf(p.Receipt), p.Contact);
    if (p.Receipt.TargetType == receipts::kTargetChannelRefresh ||
        p.Receipt.TargetType == receipts::kTargetChannelTransition) {
      conn->retryChannelAfterRefresh(p.Contact.Fingerprint);
    }
    return {};
  }
  if (type == kEnvelopeTypeChannelTransport) {
    const exchange::ReceivedTransport& t = p.ChannelTransport;
    event.Type = connectivity::kEventChannelMessageReceived;
    event.Channel = t.Channel;
    event.ChannelMessage = t.Message;
    conn->appendEvent(std::move(event));
    conn->noteChannelReceive(t.Message.SenderFingerprint, t.Message.CreatedAt);
    if (!t.RebroadcastRecipients.empty()) {
      return conn->DeliverChannelPayload(ctx, t.RebroadcastRecipients, t.Payload);
    }
    return {};
  }
  if (type == kEnvelopeTypeFilePayloadChunk || type == kEnvelopeTypeFilePayloadComplete) {
    const connectivity::FileTransferRecord record = fileTransferRecordOf(p.FileTransfer);
    conn->emitFileTransferUpdate(ctx, p.Contact, record);
    if (type == kEnvelopeTypeFilePayloadComplete &&
        p.FileTransfer.Status == files::kStatusDownloaded) {
      // The file is in place whatever becomes of the receipt: its bytes count as received, and
      // a receipt that could not go is the sender's to learn of later.
      auto sent = conn->sendFileDownloadedReceipt(ctx, record, p.Contact);
      conn->noteFileTransferMailboxSuccess(p.FileTransfer);
      if (!sent) return sent;
    }
    return {};
  }
  return Fail(Errorf("unsupported mailbox envelope type %q", type));
}

void MailboxImpl::processMailboxInbox(const Context& ctx) {
  if (!app_.mailbox_ || !app_.Connectivity()) return;
  mailbox::ProcessedRun run = app_.mailbox_->ProcessStored(ctx, kInboxBatch);
  logInboxHousekeeping(run);
  if (run.Err && !quietJobError(*run.Err)) {
    app_.logger_.Warn("process mailbox inbox", {{"error", *run.Err}});
  }
  // What was imported is deleted here already: its follow-up is owed even when the run was cut
  // short.
  Context followCtx = ctx;
  CancelFunc endFollow = [] {};
  if (ctx.Err() && !run.Envelopes.empty()) {
    std::tie(followCtx, endFollow) = WithTimeout(Context::Background(), kFollowUpAfterLimit);
  }
  for (const auto& processed : run.Envelopes) {
    auto handled = HandleProcessedMailboxEnvelope(followCtx, processed);
    if (!handled && !quietJobError(handled.error())) {
      app_.logger_.Warn("handle processed mailbox envelope",
                        {{"message_id", processed.MessageID}, {"error", handled.error()}});
    }
  }
  endFollow();
  if (!run.Envelopes.empty()) {
    app_.logger_.Info("processed mailbox inbox",
                      {{"processed", static_cast<int64_t>(run.Envelopes.size())}});
  }
}

Result<int> MailboxImpl::ProcessMailboxInbox(const Context& ctx, int limit) {
  if (!app_.mailbox_ || !app_.Connectivity()) return 0;
  mailbox::ProcessedRun run = app_.mailbox_->ProcessStored(ctx, limit);
  logInboxHousekeeping(run);
  std::optional<Error> first = run.Err;
  Context followCtx = ctx;
  CancelFunc endFollow = [] {};
  if (ctx.Err() && !run.Envelopes.empty()) {
    std::tie(followCtx, endFollow) = WithTimeout(Context::Background(), kFollowUpAfterLimit);
  }
  for (const auto& processed : run.Envelopes) {
    auto handled = HandleProcessedMailboxEnvelope(followCtx, processed);
    if (!handled && !first) first = handled.error();
  }
  endFollow();
  if (first) return Fail(*first);
  return static_cast<int>(run.Envelopes.size());
}

}  // namespace norvex::app
