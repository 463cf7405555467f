// The file offers and transfer operations, over the profile's store, the local mailbox store
// and the running connectivity service's file stream.

#include "norvex/app/files.h"

#include <utility>

#include "norvex/app/app.h"
#include "norvex/app/modules_internal.h"
#include "norvex/connectivity/filestream/filestream.h"
#include "norvex/contacts/contacts.h"
#include "norvex/files/local_files.h"
#include "norvex/files/service.h"
#include "norvex/messages/messages.h"

namespace norvex::app {
namespace {

// The payload envelopes an acceptance looks at in the local mailbox store.
constexpr int kHeldPayloadScanLimit = 512;
// The retry job takes downloads untouched this long, tried fewer times than the limit, a few
// a pass.
constexpr Duration kDownloadRetrySpacing = std::chrono::seconds(10);
constexpr int kDownloadAttemptLimit = 8;
constexpr int kDownloadRetryBatch = 8;

bool quiet(const Error& err) {
  return IsError(err, ErrCanceled) || IsError(err, ErrDeadlineExceeded);
}

}  // namespace

Result<std::vector<files::Transfer>> FilesImpl::ListTransfers(const Context& ctx,
                                                              std::string_view conversationID,
                                                              int limit) const {
  return service().ListTransfers(ctx, conversationID, limit);
}

files::Service FilesImpl::service() const {
  return files::Service(*app_.store_, app_.storageKey_, app_.clock_);
}

Result<FileTransferOutcome> FilesImpl::SendFileOffer(const Context& ctx,
                                                     std::string_view conversationID,
                                                     std::string_view path) {
  auto contact =
      messages::GetConversationContact(ctx, *app_.store_, app_.storageKey_, conversationID);
  if (!contact) return Fail(contact.error());
  const files::Service fs = service();
  auto offered = fs.OfferFile(ctx, app_.Identity(), *contact, path);
  if (!offered) return Fail(offered.error());
  auto& [transfer, envelope] = *offered;
  auto connectivity = app_.Connectivity();
  if (!connectivity) {
    return FileTransferOutcome{std::move(transfer), std::move(*contact), std::nullopt};
  }
  auto delivered = connectivity->DeliverDirect(ctx, conversationID, envelope);
  const Time now = app_.clock_.Now();
  if (!delivered) {
    if (auto r =
            fs.MarkTransportFailed(ctx, transfer.OfferMessageID, delivered.error().Text(), now);
        !r) {
      app_.logger_.Warn("mark file offer failed",
                        {{"transfer_id", transfer.TransferID}, {"error", r.error()}});
    }
    app_.logger_.Warn("deliver file offer", {{"fingerprint", std::string(conversationID)},
                                             {"transfer_id", transfer.TransferID},
                                             {"error", delivered.error()}});
  } else if (auto r = fs.MarkTransportDelivered(ctx, transfer.OfferMessageID, now); !r) {
    app_.logger_.Warn("mark file offer delivered",
                      {{"transfer_id", transfer.TransferID}, {"error", r.error()}});
  }
  auto fresh = fs.LookupByOfferMessageID(ctx, transfer.OfferMessageID);
  if (!fresh) return Fail(fresh.error());
  if (*fresh) transfer = std::move(**fresh);
  return FileTransferOutcome{std::move(transfer), std::move(*contact), std::nullopt};
}

Result<files::Transfer> FilesImpl::LookupFileTransfer(const Context& ctx,
                                                      std::string_view reference) const {
  auto found = service().LookupByTransferPrefix(ctx, reference);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(files::ErrTransferNotFound);
  return std::move(**found);
}

Result<std::vector<files::HeldPayload>> FilesImpl::ListHeldFilePayloads(
    const Context& ctx, std::string_view conversationID, int limit) {
  if (!app_.mailbox_) return std::vector<files::HeldPayload>{};
  auto held = app_.mailbox_->ListHeldFilePayloads(ctx, limit);
  if (!held) return Fail(held.error());
  if (conversationID.empty()) return held;
  std::vector<files::HeldPayload> out;
  for (auto& h : *held) {
    if (h.ConversationID == conversationID) out.push_back(std::move(h));
  }
  return out;
}

Result<int64_t> FilesImpl::DiscardHeldFilePayload(const Context& ctx, std::string_view transferID) {
  if (!app_.mailbox_) return Fail(NewError("mailbox service is unavailable"));
  return app_.mailbox_->DiscardStoredFilePayloads(ctx, transferID);
}

FileTransferOutcome FilesImpl::AcceptFileTransfer(const Context& ctx, std::string_view reference,
                                                  std::string_view destination) {
  const files::Service fs = service();
  auto failed = [](Error err) {
    return FileTransferOutcome{.Transfer = {}, .Contact = {}, .Err = std::move(err)};
  };
  auto found = fs.LookupByTransferPrefix(ctx, reference);
  if (!found) return failed(found.error());
  if (!*found) return failed(files::ErrTransferNotFound);
  files::Transfer transfer = std::move(**found);
  if (transfer.Direction != files::kDirectionInbound) {
    return failed(Errorf("transfer %s is not inbound", transfer.TransferID));
  }
  if (transfer.Status == files::kStatusDownloaded) {
    const std::string id = transfer.TransferID;
    return {.Transfer = std::move(transfer),
            .Contact = {},
            .Err = Errorf("transfer %s is already downloaded", id)};
  }
  auto contact = contacts::Service(*app_.store_, app_.storageKey_, app_.clock_)
                     .Lookup(ctx, transfer.SenderFingerprint);
  if (!contact) return failed(contact.error());
  auto dest = files::ResolveDownloadDestination(app_.Config()->DataDir, destination, transfer);
  if (!dest) return failed(dest.error());

  auto connectivity = app_.Connectivity();
  if (app_.mailbox_) {
    // What a mailbox delegate brought of this file is applied first; it may finish it.
    auto run =
        app_.mailbox_->ProcessStoredFilePayloads(ctx, transfer.TransferID, kHeldPayloadScanLimit);
    std::optional<Error> followUpErr;
    if (connectivity) {
      for (const auto& processed : run.Envelopes) {
        auto r = app_.mailboxModule_->HandleProcessedMailboxEnvelope(ctx, processed);
        if (!r && !followUpErr) followUpErr = r.error();
      }
    }
    if (run.Err) return failed(*run.Err);
    if (followUpErr) return failed(*followUpErr);
    auto fresh = fs.LookupByTransferID(ctx, transfer.TransferID);
    if (!fresh) return failed(fresh.error());
    if (!*fresh) return failed(files::ErrTransferNotFound);
    transfer = std::move(**fresh);
    if (transfer.Status == files::kStatusDownloaded) {
      return {.Transfer = std::move(transfer), .Contact = std::move(*contact), .Err = std::nullopt};
    }
  }
  auto stream = app_.FileStream();
  if (!connectivity || !stream) {
    return {.Transfer = std::move(transfer),
            .Contact = std::move(*contact),
            .Err = NewError("file transfer transport is unavailable")};
  }
  filestream::AcceptOutcome accepted = stream->AcceptFileTransfer(ctx, transfer, *contact, *dest);
  if (accepted.Err) {
    app_.logger_.Warn("accept file transfer",
                      {{"transfer_id", std::string(reference)}, {"error", *accepted.Err}});
  }
  return {.Transfer = std::move(accepted.Transfer),
          .Contact = std::move(*contact),
          .Err = std::move(accepted.Err)};
}

void FilesImpl::retryPendingFileTransfers(const Context& ctx) {
  auto stream = app_.FileStream();
  if (!app_.Connectivity() || !stream) return;
  const files::Service fs = service();
  auto due = fs.ListRetryableDownloads(ctx, app_.clock_.Now().Add(-kDownloadRetrySpacing),
                                       kDownloadAttemptLimit, kDownloadRetryBatch);
  if (!due) {
    if (!quiet(due.error())) {
      app_.logger_.Warn("list retryable file transfers", {{"error", due.error()}});
    }
    return;
  }
  const std::string dataDir = app_.Config()->DataDir;
  int downloaded = 0;
  for (const files::Transfer& t : *due) {
    if (ctx.Err()) break;
    auto contact = contacts::Service(*app_.store_, app_.storageKey_, app_.clock_)
                       .Lookup(ctx, t.SenderFingerprint);
    if (!contact) {
      app_.logger_.Warn("lookup file transfer sender",
                        {{"transfer_id", t.TransferID}, {"error", contact.error()}});
      continue;
    }
    auto dest = files::ResolveDownloadDestination(dataDir, "", t);
    if (!dest) {
      app_.logger_.Warn("resolve file transfer destination",
                        {{"transfer_id", t.TransferID}, {"error", dest.error()}});
      continue;
    }
    filestream::AcceptOutcome got = stream->AcceptFileTransfer(ctx, t, *contact, *dest);
    if (got.Err) {
      app_.logger_.Warn("retry file transfer",
                        {{"transfer_id", t.TransferID}, {"error", *got.Err}});
    } else if (got.Transfer.Status == files::kStatusDownloaded) {
      ++downloaded;
    }
  }
  if (downloaded > 0) app_.logger_.Info("retried file transfers", {{"downloaded", downloaded}});
}

}  // namespace norvex::app
