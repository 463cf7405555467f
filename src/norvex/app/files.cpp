// The file offers and transfer operations, over the profile's store, the local mailbox store
// and the running connectivity service's file stream.

#include "norvex/app/files.h"

#include <algorithm>
#include <utility>

#include "norvex/app/app.h"
#include "norvex/app/modules_internal.h"
#include "norvex/app/policy.h"
#include "norvex/base/text.h"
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
// Both listings in retryPendingFileTransfers pass this limit, so a sender that is back lifts the
// spacing of a failed download but never its attempt limit.
constexpr int kDownloadAttemptLimit = 8;
// Bounds only the spaced listing. The reachable senders' downloads are appended after it, so one
// pass may hold up to 8 + 32 = 40 downloads.
constexpr int kDownloadRetryBatch = 8;
// Downloads and offers whose peer is back are looked for among this many.
constexpr int kReachableRetryBatch = 32;
// An offer goes again directly, to a recipient that is reachable now, until it failed this
// many direct deliveries; the mailbox fallback goes on beside it.
constexpr int kOfferDeliveryAttemptLimit = 8;
// The mailbox fallbacks take transfers whose next attempt is this old, until this many
// attempts or failures.
constexpr Duration kMailboxDueAge = std::chrono::seconds(10);
// Goes to the reconcile step and to the listing of due transfers alike, for offers and for
// payloads, so that both steps judge a used-up transfer by the same number.
constexpr int kMailboxAttemptLimit = 8;

}  // namespace

Result<std::vector<files::Transfer>> FilesImpl::ListTransfers(const Context& ctx,
                                                              std::string_view conversationID,
                                                              int limit) const {
  return service().ListTransfers(ctx, conversationID, limit);
}

Result<std::vector<files::TransferEvent>> FilesImpl::ListTransferEvents(
    const Context& ctx, std::string_view conversationID, int limit) const {
  return service().ListEvents(ctx, conversationID, limit);
}

// Built anew for each caller from the app's store, key and clock and returned by value, so an
// operation of several steps keeps it in a local. The store pointer is dereferenced here and must
// be set before any file operation runs.
files::Service FilesImpl::service() const {
  return files::Service(*app_.store_, app_.storageKey_, app_.clock_);
}

// Stores the offer first and then tries to deliver it directly. A failed delivery is no error to
// the caller: it is recorded on the transfer and logged, and the outcome comes back with no Err,
// as the background passes take the offer up again. Only an unknown contact, an offer that cannot
// be made or a failed read at the end fails the call.
Result<FileTransferOutcome> FilesImpl::SendFileOffer(const Context& ctx,
                                                     std::string_view conversationID,
                                                     std::string_view path) {
  auto contact =
      messages::GetConversationContact(ctx, *app_.store_, app_.storageKey_, conversationID);
  if (!contact) return Fail(contact.error());
  const files::Service fs = service();
  auto offered = fs.OfferFile(ctx, app_.Identity(), *contact, path);
  if (!offered) return Fail(offered.error());
  // These are references into offered, not copies: transfer is moved out at the end, while
  // envelope must stay intact until DeliverDirect has used it.
  auto& [transfer, envelope] = *offered;
  // With no connectivity service nothing was tried, so no failure is marked and the transfer is
  // returned as OfferFile made it.
  auto connectivity = app_.Connectivity();
  if (!connectivity) {
    return FileTransferOutcome{std::move(transfer), std::move(*contact), std::nullopt};
  }
  auto delivered = connectivity->DeliverDirect(ctx, conversationID, envelope);
  // Read after the delivery, so the mark carries the time the attempt ended, however long it took.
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
  // The marks above change the stored row, not the local copy, so the row is read again to show
  // the caller its delivery state. If the row is gone by then, the copy from OfferFile is returned
  // instead.
  auto fresh = fs.LookupByOfferMessageID(ctx, transfer.OfferMessageID);
  if (!fresh) return Fail(fresh.error());
  if (*fresh) transfer = std::move(**fresh);
  return FileTransferOutcome{std::move(transfer), std::move(*contact), std::nullopt};
}

// The lookup has two ways to come back without a transfer: an error of the store or of the
// reference, passed on as it is, and an empty optional, which becomes ErrTransferNotFound here.
Result<files::Transfer> FilesImpl::LookupFileTransfer(const Context& ctx,
                                                      std::string_view reference) const {
  auto found = service().LookupByTransferPrefix(ctx, reference);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(files::ErrTransferNotFound);
  return std::move(**found);
}

Result<std::vector<files::HeldPayload>> FilesImpl::ListHeldFilePayloads(
    const Context& ctx, std::string_view conversationID, int limit) {
  // Without the mailbox service nothing can be held, so the listing is empty rather than an error;
  // DiscardHeldFilePayload, asked to change something, does fail in that case.
  if (!app_.mailbox_) return std::vector<files::HeldPayload>{};
  // The limit counts the held payloads of all conversations and the filter comes after it: if 50
  // are fetched and 3 belong to the conversation, 3 are returned.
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

// Tries two sources in turn: payloads already held in the local mailbox store, then the direct
// stream from the sender. It returns an outcome and not a Result because a late failure still has
// a transfer and a contact to show beside its error. The checks of direction, status, contact and
// destination come first, before anything is written.
FileTransferOutcome FilesImpl::AcceptFileTransfer(const Context& ctx, std::string_view reference,
                                                  std::string_view destination) {
  const files::Service fs = service();
  // For failures with no transfer worth returning: the outcome then carries a blank transfer and
  // contact, and callers must look at Err before they use either.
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
    // The id is copied because a braced list is evaluated in order: by the time Err is formatted,
    // transfer has already been moved from.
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
    // What a mailbox delegate brought of this file is applied first; it may finish it. It is
    // written where the transfer records its file, so a folder the user chose is recorded first.
    if (!TrimSpace(destination).empty()) {
      // Records the resolved path and not the text the user gave. A blank destination skips this
      // step and leaves the one already recorded, if any, untouched.
      auto recorded =
          fs.RecordDownloadDestination(ctx, transfer.TransferID, *dest, app_.clock_.Now());
      if (!recorded) return failed(recorded.error());
    }
    // The run can report envelopes and an error together. The envelopes it did process get their
    // follow-up below before run.Err is looked at, so a failure partway does not lose the
    // follow-up of those before it.
    auto run =
        app_.mailbox_->ProcessStoredFilePayloads(ctx, transfer.TransferID, kHeldPayloadScanLimit);
    // Keeps the first follow-up error only. The loop goes on after it, so one bad envelope does
    // not hold up the others.
    std::optional<Error> followUpErr;
    if (connectivity) {
      for (const auto& processed : run.Envelopes) {
        auto r = app_.mailboxModule_->HandleProcessedMailboxEnvelope(ctx, processed);
        if (!r && !followUpErr) followUpErr = r.error();
      }
    }
    // The run's own error wins over one from a follow-up, and either ends the acceptance before
    // the direct stream is tried.
    if (run.Err) return failed(*run.Err);
    if (followUpErr) return failed(*followUpErr);
    // The payloads were applied to the stored transfer, so the local copy is stale. The status
    // check and the stream below both need the fresh row.
    auto fresh = fs.LookupByTransferID(ctx, transfer.TransferID);
    if (!fresh) return failed(fresh.error());
    if (!*fresh) return failed(files::ErrTransferNotFound);
    transfer = std::move(**fresh);
    // The held payloads completed the file. This return comes before the transport check, so such
    // a file can be accepted with no connectivity at all.
    if (transfer.Status == files::kStatusDownloaded) {
      return {.Transfer = std::move(transfer), .Contact = std::move(*contact), .Err = std::nullopt};
    }
  }
  // Checked only now because the mailbox stage can do without the transport. The transfer and
  // contact go back with the error, so the caller can still show which file is waiting.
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

// One pass of direct redelivery. Each offer tried is marked delivered or failed and its update
// announced. An offer that is passed over keeps its row as it was.
void FilesImpl::redeliverFileOffers(const Context& ctx, connectivity::Service& connectivity) {
  const files::Service fs = service();
  // The cutoff is the present less the spacing: in a pass at 12:00:30 it is 12:00:20, so an offer
  // tried at 12:00:25 waits for a later pass.
  auto due = fs.ListDirectRetryableOffers(ctx, app_.clock_.Now().Add(-kDownloadRetrySpacing),
                                          kOfferDeliveryAttemptLimit, kReachableRetryBatch);
  if (!due) {
    if (!quietJobError(due.error())) {
      app_.logger_.Warn("list directly retryable file offers", {{"error", due.error()}});
    }
    return;
  }
  // Only where the recipient is there now: an absent one's offers wait for the mailbox
  // fallback, and are not dialled on every pass.
  auto reachableNow = connectivity.reachableOncePerPeer();
  int delivered = 0;
  for (const files::Transfer& t : *due) {
    if (ctx.Err()) break;
    // The skip writes no failure, so a recipient that stays away does not use up the direct
    // attempts of its offers.
    if (!reachableNow(t.RecipientFingerprint)) continue;
    auto sent = connectivity.DeliverDirect(ctx, t.RecipientFingerprint, t.Envelope);
    // A delivery cut short by the job's own limit says nothing about the recipient.
    if (!sent && quietJobError(sent.error())) break;
    const Time now = app_.clock_.Now();
    if (!sent) {
      if (auto r = fs.MarkTransportFailed(ctx, t.OfferMessageID, sent.error().Text(), now); !r) {
        app_.logger_.Warn("mark file offer failed",
                          {{"transfer_id", t.TransferID}, {"error", r.error()}});
      }
      app_.logger_.Warn("retry file offer", {{"transfer_id", t.TransferID},
                                             {"fingerprint", t.RecipientFingerprint},
                                             {"error", sent.error()}});
    } else if (auto r = fs.MarkTransportDelivered(ctx, t.OfferMessageID, now); !r) {
      app_.logger_.Warn("mark file offer delivered",
                        {{"transfer_id", t.TransferID}, {"error", r.error()}});
    } else {
      // Counts an offer only when it was both delivered and marked; one whose mark failed is
      // logged above instead.
      ++delivered;
    }
    // Comes after the mark in every branch, so whoever is told of the update can find the new
    // state in the store.
    connectivity.NotifyFileTransferUpdateByOfferMessageID(ctx, t.OfferMessageID);
  }
  if (delivered > 0) app_.logger_.Info("retried file offers", {{"delivered", delivered}});
}

// One pass of the retry job: direct offers, then a list of downloads joined from two queries and
// worked one after another. Without connectivity or the file stream it does nothing, offers
// included.
void FilesImpl::retryPendingFileTransfers(const Context& ctx) {
  auto connectivity = app_.Connectivity();
  auto stream = app_.FileStream();
  if (!connectivity || !stream) return;
  // Offers first: each is one envelope, where a download may use the whole time limit.
  redeliverFileOffers(ctx, *connectivity);
  const files::Service fs = service();
  auto due = fs.ListRetryableDownloads(ctx, app_.clock_.Now().Add(-kDownloadRetrySpacing),
                                       kDownloadAttemptLimit, kDownloadRetryBatch);
  if (!due) {
    if (!quietJobError(due.error())) {
      app_.logger_.Warn("list retryable file transfers", {{"error", due.error()}});
    }
    return;
  }
  // The failed downloads the spacing held back: only where the sender is there now, whatever
  // spacing the failures on its absence earned. One still running ("downloading") is left
  // alone.
  auto reachableNow = connectivity->reachableOncePerPeer();
  // The cutoff is now, with no spacing taken off, so a download that failed 3 seconds ago is found
  // here though the first listing left it out. If this query fails, the pass goes on quietly with
  // the first list alone.
  if (auto recent = fs.ListRetryableDownloads(ctx, app_.clock_.Now(), kDownloadAttemptLimit,
                                              kReachableRetryBatch)) {
    for (files::Transfer& t : *recent) {
      if (t.Status != files::kStatusDownloadFailed) continue;
      // A cutoff of now also takes in what the first listing found. Without this check such a
      // download would be tried twice in one pass.
      const bool listed = std::ranges::any_of(
          *due, [&](const files::Transfer& d) { return d.TransferID == t.TransferID; });
      // The test of listed comes first, so reachability is asked only for downloads that would
      // really be added. They go to the end of the list, behind those whose spacing has passed.
      if (listed || !reachableNow(t.SenderFingerprint)) continue;
      due->push_back(std::move(t));
    }
  }
  const std::string dataDir = app_.Config()->DataDir;
  int downloaded = 0;
  for (const files::Transfer& t : *due) {
    if (ctx.Err()) break;
    auto contact = contacts::Service(*app_.store_, app_.storageKey_, app_.clock_)
                       .Lookup(ctx, t.SenderFingerprint);
    // A sender or destination that cannot be resolved costs only this download its turn; the loop
    // goes on with the next and marks nothing on the transfer.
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
    // No error does not yet mean a finished file, so only a transfer that came back as downloaded
    // is counted below.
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

// The shared body of the four mailbox operations. op holds a files::Service method for the offer
// and one for the payload, the error text by which each refuses a transfer in the wrong state, and
// the messages for both refusing and for an unknown target. The fresh row is returned after the
// change.
Result<files::Transfer> FilesImpl::fileMailboxOperation(const Context& ctx,
                                                        std::string_view reference,
                                                        std::string_view target,
                                                        const backlogOperation& op) {
  const files::Service fs = service();
  auto found = fs.LookupByTransferPrefix(ctx, reference);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(files::ErrTransferNotFound);
  // The reference may be only a prefix, while the operations take the full id. The id is copied so
  // that both operations and the final read name the same transfer.
  const std::string id = (*found)->TransferID;
  const Time now = app_.clock_.Now();
  // Case and outer blanks do not matter: " Offer " selects the offer. An empty target means the
  // same as "all".
  const std::string which = ToLower(TrimSpace(target));
  if (which.empty() || which == "all") {
    // Both operations run before either result is judged, so an offer with nothing to do does not
    // keep the payload from being handled.
    const Result<void> offer = (fs.*op.offer)(ctx, id, now);
    const Result<void> payload = (fs.*op.payload)(ctx, id, now);
    auto refused = [](const Result<void>& r, std::string_view text) {
      // A refusal is told from a real error only by its text, so the phrases the four callers pass
      // must stay part of the messages files::Service returns. If one is reworded, "all" fails
      // whenever just one side has something to do. It may be called only on a failed result,
      // which the tests below see to first.
      return r.error().Text().find(text) != std::string::npos;
    };
    if (!offer && !refused(offer, op.offerRefusal)) return Fail(offer.error());
    if (!payload && !refused(payload, op.payloadRefusal)) return Fail(payload.error());
    // One refusal is fine and two are not: with the offer pending and the payload not, a retry of
    // "all" succeeds; with neither pending it fails with the message for both.
    if (!offer && !payload) return Fail(Errorf(op.bothRefused, id));
  } else if (which == "offer") {
    // A single named target has no other side to make up for it, so here the refusal itself is the
    // caller's error.
    if (auto r = (fs.*op.offer)(ctx, id, now); !r) return Fail(r.error());
  } else if (which == "payload") {
    if (auto r = (fs.*op.payload)(ctx, id, now); !r) return Fail(r.error());
  } else {
    return Fail(Errorf(op.otherTarget, target));
  }
  auto fresh = fs.LookupByTransferID(ctx, id);
  if (!fresh) return Fail(fresh.error());
  if (!*fresh) return Fail(files::ErrTransferNotFound);
  return std::move(**fresh);
}

Result<files::Transfer> FilesImpl::RetryFileMailbox(const Context& ctx, std::string_view reference,
                                                    std::string_view target) {
  // The fields are set by position: the two methods, their two refusal texts, the message for both
  // refused, which is given the id, and the one for an unknown target, which is given the target
  // as the caller wrote it.
  return fileMailboxOperation(
      ctx, reference, target,
      {&files::Service::ForceOfferMailboxRetryNow, &files::Service::ForcePayloadMailboxRetryNow,
       "offer mailbox fallback is not pending", "payload mailbox fallback is not pending",
       "transfer %s has no pending mailbox-backed retry target",
       "unsupported file mailbox retry target %q"});
}

Result<files::Transfer> FilesImpl::DiscardFileMailbox(const Context& ctx,
                                                      std::string_view reference,
                                                      std::string_view target) {
  return fileMailboxOperation(
      ctx, reference, target,
      {&files::Service::DiscardOfferMailboxRetry, &files::Service::DiscardPayloadMailboxRetry,
       "offer mailbox fallback is not pending", "payload mailbox fallback is not pending",
       "transfer %s has no pending mailbox-backed discard target",
       "unsupported file mailbox discard target %q"});
}

// Takes only what is archived or discarded, so a side that is still pending has to leave that
// state before it can be purged.
Result<files::Transfer> FilesImpl::PurgeFileMailbox(const Context& ctx, std::string_view reference,
                                                    std::string_view target) {
  return fileMailboxOperation(
      ctx, reference, target,
      {&files::Service::PurgeOfferMailboxRetry, &files::Service::PurgePayloadMailboxRetry,
       "offer mailbox backlog is not archived or discarded",
       "payload mailbox backlog is not archived or discarded",
       "transfer %s has no archived or discarded mailbox-backed purge target",
       "unsupported file mailbox purge target %q"});
}

// The last step of the sequence: it takes only a side already purged, as its refusal texts show.
Result<files::Transfer> FilesImpl::PruneFileMailbox(const Context& ctx, std::string_view reference,
                                                    std::string_view target) {
  return fileMailboxOperation(
      ctx, reference, target,
      {&files::Service::PruneOfferMailboxRetry, &files::Service::PrunePayloadMailboxRetry,
       "offer mailbox backlog is not purged", "payload mailbox backlog is not purged",
       "transfer %s has no purged mailbox-backed prune target",
       "unsupported file mailbox prune target %q"});
}

// Keeps the backlog within its configured bounds first and then deposits what is due: reconcile,
// prune by age, prune by retention, list, deposit. Without connectivity or the DHT the whole pass
// is skipped, upkeep included.
void FilesImpl::depositMailboxFileOffers(const Context& ctx) {
  auto connectivity = app_.Connectivity();
  auto dht = app_.DHT();
  if (!connectivity || !dht) return;
  // A copy, so one pass works with the same settings throughout even if the configuration is
  // replaced meanwhile.
  const config::MailboxConfig m = app_.Config()->Mailbox;
  const files::Service fs = service();
  // True means a real failure, already logged, on which the pass stops. Success and a quiet error
  // both give false, so after a quiet error the pass moves on to its next step.
  auto failed = [&](std::string_view step, const Result<void>& r) {
    if (r || quietJobError(r.error())) return false;
    app_.logger_.Warn(step, {{"error", r.error()}});
    return true;
  };
  auto noted = [&](std::string_view what, std::string_view reason, int64_t pruned) {
    if (pruned <= 0) return;
    app_.logger_.Info(what, {{"pruned", pruned}});
    if (app_.mailbox_)
      app_.mailbox_->NoteAutoPrune("file_offer", reason, pruned, app_.clock_.Now());
  };
  if (failed("reconcile file offer mailbox backlog",
             fs.ReconcileOfferMailboxBacklog(ctx, static_cast<int>(m.FileOfferMaxPending),
                                             m.FileOfferMaxPendingBytes, m.FileOfferMaxStoredBytes,
                                             mustParseMailboxDuration(m.FileOfferMaxPendingAge),
                                             mustParseMailboxDuration(m.FileOfferArchivePendingAge),
                                             m.FileOfferPaused, kMailboxAttemptLimit))) {
    return;
  }
  // The configured age becomes a point in time: with an age of 72 hours, a pass at noon on Friday
  // uses noon on Tuesday as its cutoff.
  const auto byAge = fs.AutoPruneOfferMailboxBacklog(
      ctx, app_.clock_.Now().Add(-mustParseMailboxDuration(m.FileOfferPrunePendingAge)));
  if (failed("auto-prune file offer mailbox backlog", byAge.Status)) return;
  noted("pruned file offer mailbox backlog", "age", byAge.Pruned);
  const auto byRetention = fs.AutoPruneOfferMailboxRetention(ctx, m.FileOfferMaxPurgedBytes);
  if (failed("auto-prune file offer mailbox retention", byRetention.Status)) return;
  noted("pruned file offer mailbox retention", "retention", byRetention.Pruned);
  // The pause stops the deposits alone. It is tested this late so that a paused backlog is still
  // reconciled and pruned.
  if (m.FileOfferPaused) return;
  auto due =
      fs.ListMailboxRetryableOffers(ctx, app_.clock_.Now().Add(-kMailboxDueAge),
                                    kMailboxAttemptLimit, static_cast<int>(m.FileOfferBatchSize));
  if (!due) {
    (void)failed("list mailbox-retryable file offers", Fail(due.error()));
    return;
  }
  int deposited = 0;
  for (const files::Transfer& t : *due) {
    if (ctx.Err()) break;
    // Read before the mailbox is resolved, so whichever mark follows carries the time this attempt
    // began, unlike the direct deliveries, which are dated when they end.
    const Time now = app_.clock_.Now();
    auto mailbox = dht->ResolveMailbox(ctx, t.RecipientFingerprint, "");
    if (!mailbox) {
      // Finding no mailbox is marked as waiting for discovery, apart from a deposit that was tried
      // and failed. The pass then goes on, as the next offer may have another recipient.
      if (auto r =
              fs.MarkMailboxWaitingDiscovery(ctx, t.OfferMessageID, mailbox.error().Text(), now);
          !r && !quietJobError(r.error())) {
        app_.logger_.Warn("mark file offer mailbox waiting discovery",
                          {{"transfer_id", t.TransferID}, {"error", r.error()}});
      }
      connectivity->NotifyFileTransferUpdateByOfferMessageID(ctx, t.OfferMessageID);
      continue;
    }
    auto sent = connectivity->DepositEnvelopeViaMailbox(
        ctx, t.RecipientFingerprint, mailbox->MailboxFingerprint,
        mailbox->Signed.Payload.EndpointHints, t.Envelope);
    if (!sent) {
      if (auto r = fs.MarkMailboxFailed(ctx, t.OfferMessageID, mailbox->MailboxFingerprint,
                                        sent.error().Text(), now);
          !r && !quietJobError(r.error())) {
        app_.logger_.Warn("mark file offer mailbox failed",
                          {{"transfer_id", t.TransferID}, {"error", r.error()}});
      }
      connectivity->NotifyFileTransferUpdateByOfferMessageID(ctx, t.OfferMessageID);
      continue;
    }
    // If the mark fails, the row does not show the deposit, so the update is not announced and the
    // offer is not counted.
    if (auto r = fs.MarkMailboxDeposited(ctx, t.OfferMessageID, mailbox->MailboxFingerprint, now);
        !r) {
      if (!quietJobError(r.error())) {
        app_.logger_.Warn("mark file offer mailbox deposited",
                          {{"transfer_id", t.TransferID}, {"error", r.error()}});
      }
      continue;
    }
    connectivity->NotifyFileTransferUpdateByOfferMessageID(ctx, t.OfferMessageID);
    ++deposited;
  }
  if (deposited > 0) {
    app_.logger_.Info("deposited file offers via mailbox", {{"deposited", deposited}});
  }
}

// Goes through the same steps as depositMailboxFileOffers, with the payload settings. It differs
// in passing over files being served directly and in leaving the result of a deposit to the
// connectivity call.
void FilesImpl::depositMailboxFilePayloads(const Context& ctx) {
  auto connectivity = app_.Connectivity();
  auto dht = app_.DHT();
  if (!connectivity || !dht) return;
  const config::MailboxConfig m = app_.Config()->Mailbox;
  const files::Service fs = service();
  auto failed = [&](std::string_view step, const Result<void>& r) {
    if (r || quietJobError(r.error())) return false;
    app_.logger_.Warn(step, {{"error", r.error()}});
    return true;
  };
  auto noted = [&](std::string_view what, std::string_view reason, int64_t pruned) {
    if (pruned <= 0) return;
    app_.logger_.Info(what, {{"pruned", pruned}});
    if (app_.mailbox_) {
      app_.mailbox_->NoteAutoPrune("file_payload", reason, pruned, app_.clock_.Now());
    }
  };
  if (failed("reconcile file payload mailbox backlog",
             fs.ReconcilePayloadMailboxBacklog(
                 ctx, static_cast<int>(m.FilePayloadMaxPending), m.FilePayloadMaxPendingBytes,
                 m.FilePayloadMaxStoredBytes, mustParseMailboxDuration(m.FilePayloadMaxPendingAge),
                 mustParseMailboxDuration(m.FilePayloadArchivePendingAge), m.FilePayloadPaused,
                 kMailboxAttemptLimit))) {
    return;
  }
  const auto byAge = fs.AutoPrunePayloadMailboxBacklog(
      ctx, app_.clock_.Now().Add(-mustParseMailboxDuration(m.FilePayloadPrunePendingAge)));
  if (failed("auto-prune file payload mailbox backlog", byAge.Status)) return;
  noted("pruned file payload mailbox backlog", "age", byAge.Pruned);
  const auto byRetention = fs.AutoPrunePayloadMailboxRetention(ctx, m.FilePayloadMaxPurgedBytes);
  if (failed("auto-prune file payload mailbox retention", byRetention.Status)) return;
  noted("pruned file payload mailbox retention", "retention", byRetention.Pruned);
  if (m.FilePayloadPaused) return;
  auto due = fs.ListPayloadMailboxRetryable(ctx, app_.clock_.Now().Add(-kMailboxDueAge),
                                            kMailboxAttemptLimit,
                                            static_cast<int>(m.FilePayloadBatchSize));
  if (!due) {
    (void)failed("list mailbox-retryable file payloads", Fail(due.error()));
    return;
  }
  int completed = 0;
  // The stream is optional here, unlike in the retry job: without one no file can be in the middle
  // of a direct download, and the deposits go ahead.
  const auto stream = app_.FileStream();
  for (const files::Transfer& t : *due) {
    if (ctx.Err()) break;
    // The recipient is downloading it from us right now: the mailbox copy would double the
    // work of both sides (and of the recipient's mailbox) for a file that is on its way. It
    // stays due and is looked at again in the next pass.
    if (stream && stream->Serving(t.TransferID)) continue;
    const Time now = app_.clock_.Now();
    auto mailbox = dht->ResolveMailbox(ctx, t.RecipientFingerprint, "");
    if (!mailbox) {
      if (auto r =
              fs.MarkPayloadMailboxWaitingDiscovery(ctx, t.TransferID, mailbox.error().Text(), now);
          !r && !quietJobError(r.error())) {
        app_.logger_.Warn("mark file payload mailbox waiting discovery",
                          {{"transfer_id", t.TransferID}, {"error", r.error()}});
      }
      connectivity->NotifyFileTransferUpdateByOfferMessageID(ctx, t.OfferMessageID);
      continue;
    }
    // Takes the whole transfer rather than a ready envelope and hands back an updated one. A
    // failure is marked below, but success is not: the state of the returned transfer tells how
    // far it got.
    connectivity::FilePayloadDeposit sent = connectivity->DepositFilePayloadViaMailbox(
        ctx, t, mailbox->MailboxFingerprint, mailbox->Signed.Payload.EndpointHints);
    if (sent.Err) {
      if (auto r = fs.MarkPayloadMailboxFailed(ctx, t.TransferID, mailbox->MailboxFingerprint,
                                               sent.Err->Text(), now);
          !r && !quietJobError(r.error())) {
        app_.logger_.Warn("mark file payload mailbox failed",
                          {{"transfer_id", t.TransferID}, {"error", r.error()}});
      }
      connectivity->NotifyFileTransferUpdateByOfferMessageID(ctx, t.OfferMessageID);
      continue;
    }
    connectivity->NotifyFileTransferUpdateByOfferMessageID(ctx, sent.Transfer.OfferMessageID);
    // A deposit can end without error and still not be complete. If three end that way and one has
    // reached the completed state, the log line below says 1.
    if (sent.Transfer.PayloadMailboxState == files::kPayloadStateCompleted) ++completed;
  }
  if (completed > 0) {
    app_.logger_.Info("deposited file payloads via mailbox", {{"completed", completed}});
  }
}

}  // namespace norvex::app
