/*
 * Takes stored envelopes through to the services that own their types and decides what becomes of
 * each row. A pass lists rows, hands each to dispatchStored and then deletes it, or defers it when
 * it is held or may succeed later. File payloads first go through an admission that weighs the
 * transfer's state, the policy and the incomplete downloads. Listing, accepting and discarding
 * held payloads work on the same rows, so a pass has to expect that another one has already
 * deleted a row.
 */
#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/mailbox/mailbox_internal.h"
#include "norvex/connectivity/mailbox/service.h"
#include "norvex/identity/identity.h"
#include "norvex/storage/sqlite/store.h"

namespace norvex::mailbox {
namespace {

// A mark carried as a cause and found again by IsError. Its text does not show, because the
// wrapped error keeps the text of the original.
inline const Error errPermanentEnvelope = NewError("mailbox envelope can never be imported");

// These defaults stand in for a limit below 1, so callers can pass 0 for "no preference".
constexpr int kDefaultProcessLimit = 64;
constexpr int kDefaultHeldLimit = 128;
constexpr int kDefaultPayloadLimit = 256;

const Error errTransferIDRequired = NewError("file transfer id is required");
const Error errNoOwner = NewError("no service takes this envelope type yet");

// The text each type's failure is recorded with; %s is the row's message id.
std::string_view failureText(std::string_view type) {
  using namespace protocol;
  // This table also defines which non-payload types are known: the empty text returned at the end
  // is what makes dispatchStored refuse a type permanently.
  if (type == kEnvelopeTypeFileOffer) return "process mailbox file offer %s: %w";
  if (type == kEnvelopeTypeDirectMessage) return "process mailbox direct message %s: %w";
  if (type == kEnvelopeTypeContactRequest) return "process mailbox contact request %s: %w";
  if (type == kEnvelopeTypeDeliveryReceipt) return "process mailbox delivery receipt %s: %w";
  if (type == kEnvelopeTypeChannelTransport) return "process mailbox channel transport %s: %w";
  if (type == kEnvelopeTypeContactRequestDecision) {
    return "process mailbox contact request decision %s: %w";
  }
  return "";
}

bool isPayload(std::string_view type) {
  return type == protocol::kEnvelopeTypeFilePayloadChunk ||
         type == protocol::kEnvelopeTypeFilePayloadComplete;
}

PayloadAdmission hold(std::string_view reason) {
  return PayloadAdmission{false, std::string(reason)};
}

void mergeReason(std::string& into, const std::string& reason) {
  // Reasons are joined by commas in the order first met. The containment test works on the text,
  // so "active_bytes_limit" adds nothing to "contact_active_bytes_limit", while the opposite order
  // gives "active_bytes_limit,contact_active_bytes_limit".
  if (into.empty()) {
    into = reason;
  } else if (!reason.empty() && reason != into && into.find(reason) == std::string::npos) {
    into += ",";
    into += reason;
  }
}

}  // namespace

Error PermanentEnvelopeFailure(const Error& err) {
  // Both errors become causes, so a check for the original cause still works beside the check for
  // the mark.
  return WrapError(err.Text(), {err, errPermanentEnvelope});
}

bool IsPermanentEnvelopeFailure(const Error& err) { return IsError(err, errPermanentEnvelope); }

// Runs its checks in a fixed order and returns the first reason that applies, so a transfer over
// several limits reports just one. A failed lookup or count is an error, not a hold. It changes
// nothing itself, which lets the listing of held payloads ask the same question again.
Result<PayloadAdmission> Service::shouldAutoProcessFilePayloadRef(
    const Context& ctx, FilePayloadHandler& files, const files::MailboxPayloadReference& ref) {
  auto transfer = files.LookupTransfer(ctx, ref.TransferID);
  if (!transfer) return Fail(transfer.error());
  // The lookup worked but found no transfer: the payload came before its offer and waits for it.
  if (!*transfer) return hold("waiting_offer");
  // The file is already complete, so its payloads can only be copies: the apply finds them
  // duplicates and the pass deletes them. Held, they would be deferred on every pass, and their
  // rows rewritten, for ever.
  if ((*transfer)->Status == files::kStatusDownloaded) return PayloadAdmission{true, ""};
  const files::MailboxPayloadPolicy policy = FilePayloadPolicy();
  // Comes before the check for running downloads, so switching to hold also stops payloads of a
  // transfer that is already under way.
  if (policy.Mode == files::kMailboxPayloadModeHold) return hold("hold");
  const files::Transfer& t = **transfer;
  // Such a transfer is already among the incomplete downloads. Weighing it again would add its
  // size a second time and could stop it halfway.
  if (t.Status == files::kStatusDownloading || t.Status == files::kStatusDownloadFailed) {
    return PayloadAdmission{true, ""};
  }
  // The byte limits are inclusive: with a limit of 1000, a file of 1000 bytes passes and one of
  // 1001 is held.
  if (t.FileSize > policy.MaxAutoBytes) return hold("size_limit");
  auto counts = files.CountIncomplete(ctx, t.ConversationID);
  if (!counts) return Fail(counts.error());
  // Counts the file as if it were already admitted. With 4001 bytes active, a file of 1000 makes
  // 5001 and is held under a limit of 5000.
  if (counts->Bytes + t.FileSize > policy.MaxActiveBytes) return hold("active_bytes_limit");
  if (counts->ConversationBytes + t.FileSize > policy.MaxContactActiveBytes) {
    return hold("contact_active_bytes_limit");
  }
  // The count does not include this transfer yet, hence >= here and > for the bytes: under a limit
  // of 4, three running downloads leave room for a fourth.
  if (counts->Count >= policy.MaxTransfers) return hold("transfer_limit");
  // Applies when this would be the conversation's first incomplete download. A conversation that
  // has one is already part of Conversations and adds no new contact.
  if (counts->ConversationCount == 0 && counts->Conversations >= policy.MaxContacts) {
    return hold("contact_limit");
  }
  if (counts->ConversationCount >= policy.MaxContactTransfers)
    return hold("contact_transfer_limit");
  return PayloadAdmission{true, ""};
}

Result<PayloadAdmission> Service::ShouldAutoProcessFilePayload(
    const Context& ctx, const protocol::DirectMessageEnvelope& envelope) {
  // One local copy serves the whole call, and its shared pointers keep the handlers alive even if
  // others are configured meanwhile.
  const EnvelopeHandlers all = handlers();
  if (!all.FilePayloads) {
    return Fail(Errorf("unsupported envelope type %q", envelope.Type));
  }
  auto ref = all.FilePayloads->Inspect(ctx, localIdentity(), envelope);
  if (!ref) return Fail(ref.error());
  return shouldAutoProcessFilePayloadRef(ctx, *all.FilePayloads, *ref);
}

// Has three outcomes: an error, a success with held set and an empty record, or a success with the
// handler's record. It leaves the mailbox rows alone; deleting, deferring or storing is the
// caller's part. ProcessStored and ImportFetched both go through here, so stored and fetched
// envelopes meet the same rules.
Result<ProcessedEnvelope> Service::dispatchStored(const Context& ctx, const EnvelopeHandlers& all,
                                                  const identity::LocalIdentity& local,
                                                  const StoredEnvelope& row, bool& held) {
  // Cleared first, so a caller that reuses its flag does not carry over the answer for an earlier
  // row.
  held = false;
  const std::string& type = row.Envelope.Type;
  const std::string_view format =
      isPayload(type) ? "process mailbox file payload %s: %w" : failureText(type);
  if (format.empty()) {
    return Fail(PermanentEnvelopeFailure(
        Errorf("process mailbox message %s: unsupported envelope type %q", row.MessageID, type)));
  }
  // A type of the table whose owner is not registered may be taken in once it is, so the row
  // waits.
  auto it = all.ByType.find(type);
  const bool owned = isPayload(type) ? all.FilePayloads != nullptr
                                     : it != all.ByType.end() && it->second != nullptr;
  // Not marked permanent, so the caller keeps the envelope until an owner is registered.
  if (!owned) return Fail(Errorf(format, row.MessageID, errNoOwner));
  if (isPayload(type)) {
    auto fail = [&](const Error& e) {
      // Wrapping with %w keeps the cause, and with it a permanent mark set by the file handler.
      return Fail(Errorf("process mailbox file payload %s: %w", row.MessageID, e));
    };
    auto ref = all.FilePayloads->Inspect(ctx, local, row.Envelope);
    if (!ref) return fail(ref.error());
    // Admission comes before Apply, so a held payload leaves no trace in the file transfers.
    auto admission = shouldAutoProcessFilePayloadRef(ctx, *all.FilePayloads, *ref);
    if (!admission) return fail(admission.error());
    if (!admission->Admit) {
      held = true;
      // The record is empty here; a caller has to look at held before it uses the result.
      return ProcessedEnvelope{};
    }
    auto applied = all.FilePayloads->Apply(ctx, fileDataDir(), local, row.Envelope);
    if (!applied) return fail(applied.error());
    return std::move(*applied);
  }
  auto imported = it->second->Import(ctx, local, row.Envelope);
  if (!imported) return Fail(Errorf(format, row.MessageID, imported.error()));
  return std::move(*imported);
}

namespace {

// What a handler made of a stored row, with the row's own facts.
ProcessedEnvelope processedFromRow(ProcessedEnvelope out, const StoredEnvelope& row) {
  // The four facts of the row replace whatever the handler put there; its other fields pass
  // through unchanged.
  out.MessageID = row.MessageID;
  out.EnvelopeType = row.Envelope.Type;
  out.TransportSenderFingerprint = row.SenderFingerprint;
  out.StoredAt = row.StoredAt;
  return out;
}

}  // namespace

// Works through one batch of stored rows. An envelope's own failure is recorded and the pass goes
// on, while a store failure or a cancelled context ends it with Err set. Envelopes finished before
// such an end stay in the result, because their rows are already deleted and no later pass would
// report them.
ProcessedRun Service::ProcessStored(const Context& ctx, int limit) {
  if (limit < 1) limit = kDefaultProcessLimit;
  ProcessedRun run;
  const identity::LocalIdentity local = localIdentity();
  // Runs before the listing, so expired rows take no place in the batch. If it fails, the error is
  // recorded and the pass still does its work.
  if (auto expired = expireStrangerRows(ctx, local.Fingerprint); expired) {
    run.ExpiredStrangerRows = *expired;
  } else {
    recordError(expired.error());
  }
  // Listed once, so a row deferred below is not met again in the same pass.
  auto rows = listForProcessing(ctx, local.Fingerprint, limit);
  if (!rows) {
    run.Err = rows.error();
    return run;
  }
  const EnvelopeHandlers all = handlers();
  for (const ReadRow& read : *rows) {
    if (auto done = ctx.Err()) {
      run.Err = *done;
      return run;
    }
    const StoredEnvelope& row = read.Row;
    // A row that does not read is passed over and moved behind the others; it is never what
    // ends a pass.
    if (read.Err) {
      recordError(read.Err);
      ++run.UnreadableRows;
      // Without an id there is no row to address. The result is ignored because a failure to move
      // an unreadable row must not end the pass either.
      if (!row.MessageID.empty()) (void)deferStored(ctx, row.MessageID, Time());
      continue;
    }
    bool held = false;
    std::optional<Error> failure;
    // What the store itself checks, before any owner sees the envelope: the version and the
    // recipient cannot change, so such a row never imports.
    if (row.Envelope.Version != protocol::kDirectMessageEnvelopeVersion) {
      failure = PermanentEnvelopeFailure(
          Errorf("unsupported encrypted envelope version %d", row.Envelope.Version));
    } else if (identity::NormalizeFingerprint(row.Envelope.RecipientFingerprint) !=
               local.Fingerprint) {
      failure = PermanentEnvelopeFailure(
          Errorf("mailbox recipient %s is not the local owner", row.Envelope.RecipientFingerprint));
    }
    Result<ProcessedEnvelope> handled = ProcessedEnvelope{};
    if (!failure) {
      handled = dispatchStored(ctx, all, local, row, held);
      if (!handled) failure = handled.error();
    }
    if (failure) {
      recordError(failure);
      // A row that can never import is dropped, and one that may import later goes behind the
      // others, so neither holds back the rows after it.
      if (IsPermanentEnvelopeFailure(*failure)) {
        // A row that is already gone is what the delete was for, so ErrNoRows counts as success
        // here.
        if (auto r = deleteStored(ctx, row.MessageID);
            !r && !IsError(r.error(), sqlite::ErrNoRows)) {
          run.Err = r.error();
          return run;
        }
      } else if (auto r = deferStored(ctx, row.MessageID, Time()); !r) {
        run.Err = r.error();
        return run;
      }
      continue;
    }
    if (held) {
      // Being held is no failure: nothing is recorded, and the row moves back to be weighed again
      // in a later pass.
      if (auto r = deferStored(ctx, row.MessageID, Time()); !r) {
        run.Err = r.error();
        return run;
      }
      continue;
    }
    // Deletes after the handler has taken the envelope in, so a crash in between repeats a
    // delivery instead of losing one. Handlers therefore have to cope with seeing an envelope
    // twice.
    if (auto r = deleteStored(ctx, row.MessageID); !r) {
      // An accept's own payload pass took the row meanwhile; its follow-up is that pass's.
      if (IsError(r.error(), sqlite::ErrNoRows)) continue;
      run.Err = r.error();
      return run;
    }
    // Reported once the delete has succeeded, so two passes that took the same row do not both
    // hand out its follow-up.
    run.Envelopes.push_back(processedFromRow(std::move(*handled), row));
    noteProcessed(row.MessageID);
  }
  if (auto r = refreshCounts(ctx); !r) run.Err = r.error();
  return run;
}

// Derives the held state afresh from the rows and the current policy instead of reading a saved
// one, so a changed limit or a new offer shows at once. The rows are folded into one entry per
// transfer, and nothing is written.
Result<std::vector<files::HeldPayload>> Service::ListHeldFilePayloads(const Context& ctx,
                                                                      int limit) {
  if (limit < 1) limit = kDefaultHeldLimit;
  const identity::LocalIdentity local = localIdentity();
  // The limit counts transfers but the query counts rows, and a transfer can have many. The
  // default of 128 reads up to 1024 rows.
  auto rows = ListStoredForOwner(ctx, local.Fingerprint, limit * 8);
  if (!rows) return Fail(rows.error());
  const EnvelopeHandlers all = handlers();
  std::map<std::string, files::HeldPayload, std::less<>> byTransfer;
  for (const StoredEnvelope& row : *rows) {
    if (auto done = ctx.Err()) return Fail(*done);
    if (!isPayload(row.Envelope.Type) || !all.FilePayloads) continue;
    auto ref = all.FilePayloads->Inspect(ctx, local, row.Envelope);
    if (!ref) return Fail(ref.error());
    auto admission = shouldAutoProcessFilePayloadRef(ctx, *all.FilePayloads, *ref);
    if (!admission) return Fail(admission.error());
    if (admission->Admit) continue;
    // Looked up again because the admission returns its verdict and not the transfer it looked at.
    auto transfer = all.FilePayloads->LookupTransfer(ctx, ref->TransferID);
    if (!transfer) return Fail(transfer.error());
    auto [it, first] = byTransfer.try_emplace(ref->TransferID);
    files::HeldPayload& h = it->second;
    if (first) {
      h.TransferID = ref->TransferID;
      if (*transfer) {
        const files::Transfer& t = **transfer;
        h.OfferMessageID = t.OfferMessageID;
        h.ConversationID = t.ConversationID;
        h.FileName = t.FileName;
        h.FileSize = t.FileSize;
        h.Status = t.Status;
        h.BytesTransferred = t.BytesTransferred;
      } else {
        // Before the offer is here the payload's reference is the one source: its contact serves
        // as the conversation, and file name, size and status stay at their defaults.
        h.OfferMessageID = ref->OfferMessageID;
        h.ConversationID = ref->Contact.Fingerprint;
      }
      h.ContactFingerprint = h.ConversationID;
      h.Reason = admission->Reason;
      h.OldestStoredAt = row.StoredAt;
      h.NewestStoredAt = row.StoredAt;
    } else {
      // Later rows of the transfer add their reason and widen the time span; the file's details
      // stay as the first row set them.
      mergeReason(h.Reason, admission->Reason);
      if (row.StoredAt.Before(h.OldestStoredAt)) h.OldestStoredAt = row.StoredAt;
      if (row.StoredAt.After(h.NewestStoredAt)) h.NewestStoredAt = row.StoredAt;
    }
    h.EnvelopeCount++;
  }
  std::vector<files::HeldPayload> out;
  out.reserve(byTransfer.size());
  for (auto& [id, h] : byTransfer) out.push_back(std::move(h));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    // Newest first, with the transfer id deciding ties so that the order is the same on each call.
    if (a.NewestStoredAt != b.NewestStoredAt) return a.NewestStoredAt > b.NewestStoredAt;
    return a.TransferID < b.TransferID;
  });
  // Cut after sorting, so the transfers dropped are those with the oldest last payload.
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

// Applies the stored payloads of one transfer without asking the admission, which is how an accept
// gets past hold mode and the limits. The limit counts the rows read, whatever their type or
// transfer, and not the payloads applied.
ProcessedRun Service::ProcessStoredFilePayloads(const Context& ctx, std::string_view transferID,
                                                int limit) {
  ProcessedRun run;
  const std::string transfer(TrimSpace(transferID));
  if (transfer.empty()) {
    run.Err = errTransferIDRequired;
    return run;
  }
  if (limit < 1) limit = kDefaultPayloadLimit;
  const identity::LocalIdentity local = localIdentity();
  auto rows = ListStoredForOwner(ctx, local.Fingerprint, limit);
  if (!rows) {
    run.Err = rows.error();
    return run;
  }
  const EnvelopeHandlers all = handlers();
  for (const StoredEnvelope& row : *rows) {
    if (auto done = ctx.Err()) {
      run.Err = *done;
      return run;
    }
    if (!isPayload(row.Envelope.Type) || !all.FilePayloads) continue;
    auto ref = all.FilePayloads->Inspect(ctx, local, row.Envelope);
    if (!ref) {
      // A payload that can't be inspected may belong to another transfer, so it is recorded and
      // left in place while the search goes on.
      recordError(Errorf("inspect mailbox file payload %s: %w", row.MessageID, ref.error()));
      continue;
    }
    if (ref->TransferID != transfer) continue;
    auto applied = all.FilePayloads->Apply(ctx, fileDataDir(), local, row.Envelope);
    // The row stays where it is for a later attempt, and the remaining payloads still get their
    // turn.
    if (!applied) {
      recordError(Errorf("process mailbox file payload %s: %w", row.MessageID, applied.error()));
      continue;
    }
    if (auto r = deleteStored(ctx, row.MessageID); !r) {
      // The inbox pass took the row meanwhile; its follow-up is that pass's.
      if (IsError(r.error(), sqlite::ErrNoRows)) continue;
      run.Err = r.error();
      return run;
    }
    run.Envelopes.push_back(processedFromRow(std::move(*applied), row));
    noteProcessed(row.MessageID);
  }
  if (auto r = refreshCounts(ctx); !r) run.Err = r.error();
  return run;
}

Result<int64_t> Service::DiscardStoredFilePayloads(const Context& ctx,
                                                   std::string_view transferID) {
  const std::string transfer(TrimSpace(transferID));
  if (transfer.empty()) return Fail(errTransferIDRequired);
  const identity::LocalIdentity local = localIdentity();
  // Reads without a limit, unlike the passes above, because a discard has to reach the transfer's
  // last payload.
  auto rows = listAllStoredForOwner(ctx, local.Fingerprint);
  if (!rows) return Fail(rows.error());
  const EnvelopeHandlers all = handlers();
  std::vector<std::string> ids;
  for (const StoredEnvelope& row : *rows) {
    if (auto done = ctx.Err()) return Fail(*done);
    if (!isPayload(row.Envelope.Type) || !all.FilePayloads) continue;
    auto ref = all.FilePayloads->Inspect(ctx, local, row.Envelope);
    // The ids are gathered before the first delete, so an inspection error or a cancellation up to
    // here leaves the mailbox untouched.
    if (!ref) return Fail(ref.error());
    if (ref->TransferID == transfer) ids.push_back(row.MessageID);
  }
  int64_t deleted = 0;
  for (const std::string& id : ids) {
    if (auto r = deleteStored(ctx, id); !r) {
      // A row another pass has taken is skipped and not counted, so the result is the number of
      // rows this call removed.
      if (IsError(r.error(), sqlite::ErrNoRows)) continue;
      return Fail(r.error());
    }
    deleted++;
  }
  if (deleted > 0) {
    if (auto r = refreshCounts(ctx); !r) return Fail(r.error());
  }
  return deleted;
}

}  // namespace norvex::mailbox
