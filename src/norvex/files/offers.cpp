/*
 * Creates and advances the file_transfers rows on both ends of a file offer. The sending side
 * builds a manifest, seals it into an envelope and stores a row; the receiving side checks and
 * opens that envelope and stores its own row under the same transfer ID and offer message ID.
 * Later marks each run one fixed UPDATE, found by offer message ID for delivery and receipts and
 * by transfer ID for downloads. A mark that has an event records it after its update, so that the
 * event shows the new state.
 */
#include <string>
#include <utility>

#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/crypto/direct_messages.h"
#include "norvex/files/local_files_internal.h"
#include "norvex/files/offer_message.h"
#include "norvex/files/service.h"
#include "norvex/messages/messages.h"
#include "norvex/storage/sqlite/store.h"

namespace norvex::files {
namespace {

using protocol::DirectMessageEnvelope;

// Shared by the delivered and the failed mark. Placeholders bind by position, so each argument
// array below must follow the order of the question marks in its statement.
constexpr std::string_view kMarkTransport =
    "UPDATE file_transfers SET status = ?, last_error = ?, updated_at = ? "
    "WHERE offer_message_id = ?";
// COALESCE lets a row whose count is still NULL start from 0: the first start gives 1, a restart
// 2. A restart also clears the error left by the attempt before it.
constexpr std::string_view kMarkDownloadStarted =
    "UPDATE file_transfers SET status = ?, local_path = ?, bytes_transferred = ?, "
    "last_attempt_at = ?, attempt_count = COALESCE(attempt_count, 0) + 1, last_error = '', "
    "updated_at = ? WHERE transfer_id = ?";
// Only an offer none of whose bytes were written yet takes a new destination: a partial file
// stays where it was begun.
constexpr std::string_view kRecordDownloadDestination =
    "UPDATE file_transfers SET local_path = ?, updated_at = ? WHERE transfer_id = ? "
    "AND direction = 'inbound' AND status NOT IN ('downloading', 'downloaded') "
    "AND COALESCE(bytes_transferred, 0) = 0";
// Leaves last_error, last_attempt_at and attempt_count alone, since progress belongs to the
// attempt already begun.
constexpr std::string_view kMarkDownloadProgress =
    "UPDATE file_transfers SET status = ?, local_path = ?, bytes_transferred = ?, updated_at = ? "
    "WHERE transfer_id = ?";
// Serves both success and failure. The byte count is stored in either case, and after a failure it
// decides whether kRecordDownloadDestination may still change the path.
constexpr std::string_view kMarkDownloadEnded =
    "UPDATE file_transfers SET status = ?, local_path = ?, bytes_transferred = ?, "
    "last_error = ?, updated_at = ? WHERE transfer_id = ?";
// Writes the recipient columns and leaves status as it is, so the sender's row keeps its own
// transport state beside the receipt.
constexpr std::string_view kMarkRecipientDownloaded =
    "UPDATE file_transfers SET recipient_status = ?, recipient_downloaded_at = ?, "
    "recipient_downloaded_via = ?, updated_at = ? WHERE offer_message_id = ?";

// Reads a row that was just written, so a missing row is turned into an error here instead of an
// empty result. The lookup goes by offer message ID; transferID serves only the error text. Inside
// a transaction it must be given the transaction's Service, as offerFile does, to see the row
// before commit.
Result<Transfer> readBack(const Context& ctx, const Service& s, std::string_view offerMessageID,
                          std::string_view transferID) {
  auto t = s.LookupByOfferMessageID(ctx, offerMessageID);
  if (!t) return Fail(t.error());
  if (!*t) return Fail(Errorf("persisted file transfer %s not found", transferID));
  return std::move(**t);
}

}  // namespace

// Builds the manifest, seals it and derives the message ID before the transaction opens, so a
// failure in any of these leaves no row behind and the database is not held during the file work.
// With inAnswer set, the new row is also marked delivered and kept out of the mailbox before it is
// committed.
Result<std::pair<Transfer, DirectMessageEnvelope>> Service::offerFile(
    const Context& ctx, const identity::LocalIdentity& local, const contacts::Contact& contact,
    std::string_view path, bool inAnswer) const {
  auto manifest = buildOfferManifest(ctx, path, clock_);
  if (!manifest) return Fail(manifest.error());
  auto& [absPath, offer] = *manifest;
  auto payload = CanonicalJSON(ToJSON(offer));
  if (!payload) return Fail(Errorf("marshal file offer: %w", payload.error()));
  auto envelope = crypto::SealToContact(local, contact, protocol::kEnvelopeTypeFileOffer,
                                        AsBytes(*payload), clock_);
  if (!envelope) return Fail(envelope.error());
  // The ID is computed from the sealed envelope, so it can only be taken after sealing.
  // ReceiveOffer computes it from the same envelope, which is how both ends come to share one
  // offer message ID.
  auto id = messages::MessageID(*envelope);
  if (!id) return Fail(id.error());

  // One clock reading serves both timestamps and, for an offer in answer, the two marks, so they
  // cannot drift apart.
  const Time now = clock_.Now();
  Transfer t;
  t.TransferID = offer.TransferID;
  t.OfferMessageID = *id;
  // A conversation is named by the other party's fingerprint: the recipient's here, the sender's
  // in ReceiveOffer.
  t.ConversationID = contact.Fingerprint;
  t.Direction = std::string(kDirectionOutbound);
  t.SenderFingerprint = local.Fingerprint;
  t.RecipientFingerprint = contact.Fingerprint;
  t.FileName = offer.FileName;
  t.FileSize = offer.FileSize;
  t.ContentType = offer.ContentType;
  t.SHA256Hex = offer.SHA256Hex;
  t.ChunkSize = offer.ChunkSize;
  t.ChunkCount = offer.ChunkCount;
  t.Envelope = *envelope;
  t.LocalPath = absPath;
  t.Status = std::string(kStatusOffered);
  t.CreatedAt = now;
  t.UpdatedAt = now;
  // The row and its marks are one transaction: the fallbacks' jobs list a new row at once, and
  // one that read it between its insert and its hold would mark it due again.
  auto stored = InTx(ctx, [&](const Service& tx) -> Result<Transfer> {
    // Calls in this block go through tx, not this, so that they belong to the open transaction. An
    // error returned from it reaches the caller through the check after InTx.
    if (auto r = tx.insertTransfer(ctx, t); !r) return Fail(r.error());
    auto back = readBack(ctx, tx, *id, t.TransferID);
    if (!back) return Fail(back.error());
    if (auto r = tx.recordTransferEvent(ctx, kStatusOffered, back->CreatedAt, *back); !r) {
      return Fail(r.error());
    }
    // A plain offer ends here with status offered; its transport outcome is marked by a later
    // call.
    if (!inAnswer) return back;
    if (auto r = tx.MarkTransportDelivered(ctx, *id, now); !r) return Fail(r.error());
    if (auto r = tx.KeepPayloadOutOfMailbox(ctx, t.TransferID, now); !r) return Fail(r.error());
    // The marks changed the row after the first read, so it is read again rather than returning
    // the outdated copy.
    return readBack(ctx, tx, *id, t.TransferID);
  });
  if (!stored) return Fail(stored.error());
  return std::pair{std::move(*stored), std::move(*envelope)};
}

// Stores the offer and returns the envelope without recording any delivery. The outcome is to be
// reported with MarkTransportDelivered or MarkTransportFailed, using the OfferMessageID of the
// returned transfer.
Result<std::pair<Transfer, DirectMessageEnvelope>> Service::OfferFile(
    const Context& ctx, const identity::LocalIdentity& local, const contacts::Contact& contact,
    std::string_view path) const {
  return offerFile(ctx, local, contact, path, false);
}

// Differs from OfferFile in that the delivered mark and the mailbox hold are already committed
// when the caller receives the envelope.
Result<std::pair<Transfer, DirectMessageEnvelope>> Service::OfferFileInAnswer(
    const Context& ctx, const identity::LocalIdentity& local, const contacts::Contact& contact,
    std::string_view path) const {
  return offerFile(ctx, local, contact, path, true);
}

// Works from the outside in: envelope header, known sender, duplicate test, then opening, decoding
// and validating the payload. Nothing is written until all of these have passed. A repeated
// envelope is not an error; it returns the stored transfer with Duplicate set.
Result<ReceivedOffer> Service::ReceiveOffer(const Context& ctx,
                                            const identity::LocalIdentity& local,
                                            const DirectMessageEnvelope& envelope) const {
  if (envelope.Version != protocol::kDirectMessageEnvelopeVersion) {
    return Fail(Errorf("unsupported file offer version %d", envelope.Version));
  }
  if (envelope.Type != protocol::kEnvelopeTypeFileOffer) {
    return Fail(Errorf("unexpected file offer type %q", envelope.Type));
  }
  // The comparison is exact, so a fingerprint that differs only in letter case is refused.
  if (envelope.RecipientFingerprint != local.Fingerprint) {
    return Fail(Errorf("file offer recipient %s does not match local identity",
                       envelope.RecipientFingerprint));
  }
  // The sender must already be a contact in the local store. That stored contact, not data from
  // the envelope, is what the payload is opened with.
  auto peer = messages::GetConversationContact(ctx, db_, *storageKey_, envelope.SenderFingerprint);
  if (!peer) return Fail(peer.error());
  auto id = messages::MessageID(envelope);
  if (!id) return Fail(id.error());

  // The duplicate test and the insert hold the connection together: the direct stream and a
  // mailbox fetch may hand over the same offer at once, and the later one must find the
  // earlier one's row rather than fail on the table's key (its sender would then take a
  // delivered offer for a failed one).
  auto inserted = InTx(ctx, [&](const Service& tx) -> Result<ReceivedOffer> {
    auto existing = tx.LookupByOfferMessageID(ctx, *id);
    if (!existing) return Fail(existing.error());
    // Answered from the stored row without opening the envelope again, so the transfer comes back
    // in its present state, for instance already downloaded.
    if (*existing) return ReceivedOffer{std::move(**existing), *peer, true};

    auto plaintext = crypto::OpenFromContact(local, *peer, envelope);
    if (!plaintext) return Fail(plaintext.error());
    FileOfferMessage offer;
    if (auto r = DecodeJSON(AsText(*plaintext), offer); !r) {
      return Fail(Errorf("decode file offer payload: %w", r.error()));
    }
    // Must come before the fields are copied below: decoding alone lets absent keys through, and
    // an offer without a transfer ID is only caught here.
    if (auto r = validateManifest(offer); !r) return Fail(r.error());

    const Time now = clock_.Now();
    Transfer t;
    // Text fields are trimmed before they are stored, so a file name sent as "  spaced.txt " is
    // kept as "spaced.txt". Later calls trim the transfer ID they are given and so match this
    // form.
    t.TransferID = std::string(TrimSpace(offer.TransferID));
    t.OfferMessageID = *id;
    t.ConversationID = peer->Fingerprint;
    t.Direction = std::string(kDirectionInbound);
    t.SenderFingerprint = peer->Fingerprint;
    t.RecipientFingerprint = local.Fingerprint;
    t.FileName = std::string(TrimSpace(offer.FileName));
    t.FileSize = offer.FileSize;
    t.ContentType = std::string(TrimSpace(offer.ContentType));
    t.SHA256Hex = std::string(TrimSpace(offer.SHA256Hex));
    t.ChunkSize = offer.ChunkSize;
    t.ChunkCount = offer.ChunkCount;
    t.Envelope = envelope;
    t.Status = std::string(kStatusReceivedOffer);
    // The sender's creation second is kept only if it is plausible; unset, negative or future
    // values become now. With the local clock at second 1760000005, a claimed 1759996405 is kept,
    // while 1760000065 is replaced by now.
    t.CreatedAt = protocol::ClampedUnixOrNow(offer.CreatedAtUnix, now);
    t.UpdatedAt = now;
    // The duplicate test looks at the message ID only. A different envelope that reuses a stored
    // transfer ID passes that test and fails here on the table's key.
    if (auto r = tx.insertTransfer(ctx, t); !r) return Fail(r.error());
    return ReceivedOffer{std::move(t), *peer, false};
  });
  if (!inserted) return Fail(inserted.error());
  // Leaves before the event is recorded, so receiving the same envelope twice adds no second
  // event.
  if (inserted->Duplicate) return inserted;

  auto stored = readBack(ctx, *this, *id, inserted->Offer.TransferID);
  if (!stored) return Fail(stored.error());
  // Dated by UpdatedAt, the local time of receipt, because CreatedAt may hold the sender's time.
  // In offerFile both are the same moment.
  if (auto r = recordTransferEvent(ctx, kStatusReceivedOffer, stored->UpdatedAt, *stored); !r) {
    return Fail(r.error());
  }
  inserted->Offer = std::move(*stored);
  return inserted;
}

// The time is settled once, before the update, so the row and its event carry the same moment. The
// trimmed ID is likewise shared by both. Binding an empty error clears the text of an earlier
// failed delivery.
Result<void> Service::MarkTransportDelivered(const Context& ctx, std::string_view offerMessageID,
                                             Time at) const {
  at = nowOr(at);
  const std::string_view id = TrimSpace(offerMessageID);
  const std::string when = at.FormatRFC3339Nano();
  const sqlite::Value args[] = {kStatusTransportDelivered, "", when, id};
  if (auto r = execTransferUpdate(ctx, kMarkTransport, args); !r) return r;
  return recordTransferEventByOfferMessageID(ctx, id, kStatusTransportDelivered, at);
}

// Uses the same statement as MarkTransportDelivered but keeps the error text in the row, until a
// later delivered mark replaces it.
Result<void> Service::MarkTransportFailed(const Context& ctx, std::string_view offerMessageID,
                                          std::string_view errorText, Time at) const {
  at = nowOr(at);
  const std::string_view id = TrimSpace(offerMessageID);
  const std::string when = at.FormatRFC3339Nano();
  const sqlite::Value args[] = {kStatusTransportFailed, errorText, when, id};
  if (auto r = execTransferUpdate(ctx, kMarkTransport, args); !r) return r;
  return recordTransferEventByOfferMessageID(ctx, id, kStatusTransportFailed, at);
}

// Common tail of the download marks. If the update fails, no event is recorded; an empty eventKind
// asks for the update alone. The args must match the placeholders of sql, and the transferID
// passed for the event must be the one bound there.
Result<void> Service::markByTransferID(const Context& ctx, std::string_view transferID,
                                       std::string_view sql, std::span<const sqlite::Value> args,
                                       std::string_view eventKind, Time at) const {
  if (auto r = execTransferUpdate(ctx, sql, args); !r) return r;
  if (eventKind.empty()) return {};
  return recordTransferEventByTransferID(ctx, transferID, eventKind, at);
}

// Normalizes the path first, so a path that is refused changes neither the row nor the event list.
// The other download marks follow the same order.
Result<void> Service::MarkDownloadStarted(const Context& ctx, std::string_view transferID,
                                          std::string_view path, int64_t bytes, Time at) const {
  auto p = normalizeTransferPath(path);
  if (!p) return Fail(p.error());
  at = nowOr(at);
  const std::string_view id = TrimSpace(transferID);
  const std::string when = at.FormatRFC3339Nano();
  // The time is bound twice, once for last_attempt_at and once for updated_at.
  const sqlite::Value args[] = {kStatusDownloading, *p, bytes, when, when, id};
  return markByTransferID(ctx, id, kMarkDownloadStarted, args, kEventDownloadStarted, at);
}

// Lets the WHERE clause make the decision, so test and write are one statement and no download can
// start between them. Returns false, not an error, if the transfer is unknown, outbound,
// downloading, downloaded or has bytes written.
Result<bool> Service::RecordDownloadDestination(const Context& ctx, std::string_view transferID,
                                                std::string_view path, Time at) const {
  auto p = normalizeTransferPath(path);
  if (!p) return Fail(p.error());
  const std::string when = nowOr(at).FormatRFC3339Nano();
  const sqlite::Value args[] = {*p, when, TrimSpace(transferID)};
  // Runs Exec directly because the number of affected rows is the answer.
  auto r = db_.Exec(ctx, kRecordDownloadDestination, args);
  if (!r) return Fail(Errorf("update file transfer: %w", r.error()));
  return r->RowsAffected > 0;
}

Result<void> Service::MarkDownloadProgress(const Context& ctx, std::string_view transferID,
                                           std::string_view path, int64_t bytes, Time at) const {
  auto p = normalizeTransferPath(path);
  if (!p) return Fail(p.error());
  at = nowOr(at);
  const std::string_view id = TrimSpace(transferID);
  const std::string when = at.FormatRFC3339Nano();
  const sqlite::Value args[] = {kStatusDownloading, *p, bytes, when, id};
  // The empty event kind keeps progress out of the event list, which would otherwise grow with
  // each chunk reported.
  return markByTransferID(ctx, id, kMarkDownloadProgress, args, "", at);
}

// Goes through the same statement as a failure but binds an empty error, so no earlier error text
// remains on a finished download.
Result<void> Service::MarkDownloaded(const Context& ctx, std::string_view transferID,
                                     std::string_view path, int64_t bytes, Time at) const {
  auto p = normalizeTransferPath(path);
  if (!p) return Fail(p.error());
  at = nowOr(at);
  const std::string_view id = TrimSpace(transferID);
  const std::string when = at.FormatRFC3339Nano();
  const sqlite::Value args[] = {kStatusDownloaded, *p, bytes, "", when, id};
  return markByTransferID(ctx, id, kMarkDownloadEnded, args, kStatusDownloaded, at);
}

// Keeps the bytes reached together with the error. A failure at 0 bytes leaves the destination
// open to change; one at 2 bytes fixes it.
Result<void> Service::MarkDownloadFailed(const Context& ctx, std::string_view transferID,
                                         std::string_view path, std::string_view errorText,
                                         int64_t bytes, Time at) const {
  auto p = normalizeTransferPath(path);
  if (!p) return Fail(p.error());
  at = nowOr(at);
  const std::string_view id = TrimSpace(transferID);
  const std::string when = at.FormatRFC3339Nano();
  const sqlite::Value args[] = {kStatusDownloadFailed, *p, bytes, errorText, when, id};
  return markByTransferID(ctx, id, kMarkDownloadEnded, args, kStatusDownloadFailed, at);
}

// Used on the sender's side, which is why the row is found by offer message ID. The via text is
// stored trimmed, and the same moment fills recipient_downloaded_at and updated_at.
Result<void> Service::MarkRecipientDownloaded(const Context& ctx, std::string_view offerMessageID,
                                              Time at, std::string_view via) const {
  at = nowOr(at);
  const std::string_view id = TrimSpace(offerMessageID);
  const std::string when = at.FormatRFC3339Nano();
  const sqlite::Value args[] = {kRecipientStatusDownloaded, when, TrimSpace(via), when, id};
  if (auto r = execTransferUpdate(ctx, kMarkRecipientDownloaded, args); !r) return r;
  return recordTransferEventByOfferMessageID(ctx, id, kEventRecipientDownloaded, at);
}

// Reads the row after the progress mark, so the returned transfer already shows the new byte count
// and path.
Result<Transfer> Service::AdvanceDownload(const Context& ctx, std::string_view transferID,
                                          std::string_view path, int64_t bytes, Time at) const {
  if (auto r = MarkDownloadProgress(ctx, transferID, path, bytes, at); !r) return Fail(r.error());
  return lookupRequiredTransfer(ctx, transferID);
}

// Like AdvanceDownload, but with the final mark, which also records the downloaded event.
Result<Transfer> Service::CompleteDownload(const Context& ctx, std::string_view transferID,
                                           std::string_view path, int64_t bytes, Time at) const {
  if (auto r = MarkDownloaded(ctx, transferID, path, bytes, at); !r) return Fail(r.error());
  return lookupRequiredTransfer(ctx, transferID);
}

}  // namespace norvex::files
