/*
 * Applies a sealed delivery receipt to the record it acknowledges and remembers it by its message
 * ID, so that a second copy changes nothing. ApplyEnvelope checks the envelope's addressing, then
 * opens one transaction in which the index is searched, the payload opened and validated, its
 * effect written by applyPayload and the index row added. Helpers inside it take the transaction's
 * connection as a parameter and build their message, file and channel services on it, which is
 * what lets a failure undo their writes. lookupAppliedOn answers both for duplicates and for
 * lookups from outside.
 */
#include <string>
#include <utility>

#include "norvex/base/bytes.h"
#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/channels/service.h"
#include "norvex/crypto/direct_messages.h"
#include "norvex/files/service.h"
#include "norvex/identity/identity.h"
#include "norvex/messages/messages.h"
#include "norvex/receipts/service.h"

namespace norvex::receipts {
namespace {

// The column order is a contract with the Scan call in lookupAppliedOn; the insert below has the
// same order, which insertApplied's arguments follow.
constexpr std::string_view kLookupApplied =
    "SELECT receipt_message_id, kind, target_type, target_message_id, sender_fingerprint, "
    "recipient_fingerprint, created_at FROM delivery_receipt_index WHERE receipt_message_id = ?";
constexpr std::string_view kInsertApplied =
    "INSERT INTO delivery_receipt_index (receipt_message_id, kind, target_type, "
    "target_message_id, sender_fingerprint, recipient_fingerprint, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";

// Copies the payload without judging it. Kind and target type stay exactly as sent, since
// applyPayload compares them exactly, while hashes, proofs and codes are trimmed and the
// transition fingerprint is normalised. The two times are left to applyPayload, which has the
// clock.
Applied fromMessage(std::string_view receiptID, const DeliveryReceiptMessage& m) {
  Applied a;
  a.ReceiptMessageID = std::string(receiptID);
  a.Kind = m.Kind;
  a.TargetType = m.TargetType;
  a.TargetMessageID = m.TargetMessageID;
  a.ChannelID = m.ChannelID;
  a.ChannelMessageID = m.ChannelMessageID;
  a.ChannelKeyVersion = m.ChannelKeyVersion;
  a.ChannelMemberVersion = m.ChannelMemberVersion;
  a.ChannelMemberHash = std::string(TrimSpace(m.ChannelMemberHash));
  a.ChannelTransitionKind = std::string(TrimSpace(m.ChannelTransitionKind));
  a.ChannelTransitionFingerprint = identity::NormalizeFingerprint(m.ChannelTransitionFingerprint);
  a.ChannelTransitionKeyFromVersion = m.ChannelTransitionKeyFromVersion;
  a.ChannelTransitionMemberFromVersion = m.ChannelTransitionMemberFromVersion;
  a.ChannelTransitionProof = std::string(TrimSpace(m.ChannelTransitionProof));
  a.ChannelRefreshCode = std::string(TrimSpace(m.ChannelRefreshCode));
  a.ChannelRefreshHash = std::string(TrimSpace(m.ChannelRefreshHash));
  a.ChannelRefreshProof = std::string(TrimSpace(m.ChannelRefreshProof));
  return a;
}

}  // namespace

// The refusal that keeps a contact from acknowledging a record that was sent to somebody else or
// was not sent from here.
Error notSendersTarget(std::string_view sender, std::string_view target) {
  return Errorf("delivery receipt sender %s is not the recipient of target %s", sender, target);
}

// Turns a time claimed by the sender into one that is never later than now. With now at 1000, a
// claim of 900 stays 900, while 0, -5 and 4000 all become 1000.
Time Service::unixOrNow(int64_t unix) const {
  const Time now = clock_.Now();
  if (unix <= 0) return now;
  const Time t = Time::FromUnix(unix);
  return t > now ? now : t;
}

// The checks that need no payload come first, so an envelope of the wrong version, type or
// recipient is refused before the database is touched. The sender must be a stored contact: the
// contact is needed to open the payload and to compare with the target's recipient.
Result<ApplyResult> Service::ApplyEnvelope(const Context& ctx, const identity::LocalIdentity& local,
                                           const protocol::DirectMessageEnvelope& envelope) const {
  if (!db_) return Fail(Errorf("delivery receipt storage is not configured"));
  if (envelope.Version != protocol::kDirectMessageEnvelopeVersion) {
    return Fail(Errorf("unsupported delivery receipt version %d", envelope.Version));
  }
  if (envelope.Type != protocol::kEnvelopeTypeDeliveryReceipt) {
    return Fail(Errorf("unexpected delivery receipt type %q", envelope.Type));
  }
  if (identity::NormalizeFingerprint(envelope.RecipientFingerprint) !=
      identity::NormalizeFingerprint(local.Fingerprint)) {
    return Fail(Errorf("delivery receipt recipient %s does not match local identity",
                       envelope.RecipientFingerprint));
  }
  auto sender =
      messages::GetConversationContact(ctx, *db_, *storageKey_, envelope.SenderFingerprint);
  if (!sender) return Fail(sender.error());
  // Computed from the envelope, so the same envelope arriving again gives the same ID and is found
  // in the index.
  auto id = messages::MessageID(envelope);
  if (!id) return Fail(id.error());

  // One transaction from the duplicate test to the index row: a copy applied meanwhile by
  // another caller is waited for and then found, and a failure anywhere undoes the effect.
  return db_->InTx(ctx, [&](sqlite::Conn tx) -> Result<ApplyResult> {
    // Searched before decryption: a known copy is answered from the index and the target's present
    // record, without opening the payload again.
    auto seen = lookupAppliedOn(ctx, tx, *id);
    if (!seen) return Fail(seen.error());
    if (*seen) return ApplyResult{std::move(**seen), *sender, true};

    auto plaintext = crypto::OpenFromContact(local, *sender, envelope);
    if (!plaintext) return Fail(plaintext.error());
    DeliveryReceiptMessage m;
    if (auto r = DecodeJSON(AsText(*plaintext), m); !r) {
      return Fail(Errorf("decode delivery receipt payload: %w", r.error()));
    }
    // Must pass before applyPayload, which writes without checking the payload's form again.
    if (auto r = validateReceiptMessage(m); !r) return Fail(r.error());
    auto applied = applyPayload(ctx, tx, *id, local, *sender, m);
    if (!applied) return Fail(applied.error());
    // Added only after the effect has succeeded. A refused receipt therefore leaves no row and is
    // judged afresh if it comes again, for example once its target exists.
    if (auto r = insertApplied(ctx, tx, sender->Fingerprint, local.Fingerprint, *applied); !r) {
      return Fail(r.error());
    }
    return ApplyResult{std::move(*applied), *sender, false};
  });
}

// Picks the branch by kind and target type together, as "mailbox imported" alone fits both a
// direct message and a channel transport. The message and file branches look the target up, check
// that it was sent from here to this sender, mark it, and load it again for the result.
Result<Applied> Service::applyPayload(const Context& ctx, sqlite::Conn db,
                                      std::string_view receiptID,
                                      const identity::LocalIdentity& local,
                                      const contacts::Contact& sender,
                                      const DeliveryReceiptMessage& m) const {
  Applied a = fromMessage(receiptID, m);
  a.StoredAt = unixOrNow(m.StoredAtUnix);
  a.ImportedAt = unixOrNow(m.ImportedAtUnix);
  const std::string from = identity::NormalizeFingerprint(sender.Fingerprint);
  const std::string_view target = TrimSpace(m.TargetMessageID);

  if (m.Kind == kKindMailboxImported && m.TargetType == kTargetDirectMessage) {
    // Built on the transaction's connection and not on the stored database, so that the mark is
    // undone if a later step fails.
    const messages::Service msgs(db, *storageKey_, clock_);
    auto before = msgs.LookupMessageByID(ctx, target);
    if (!before) return Fail(before.error());
    if (!*before) return Fail(messages::ErrDeliveryRecordNotFound);
    // Both halves are needed: the record must be one sent from here, and its recipient must be the
    // contact whose receipt this is.
    if ((*before)->Direction != messages::kDirectionOutbound ||
        identity::NormalizeFingerprint((*before)->RecipientFingerprint) != from) {
      return Fail(notSendersTarget(from, target));
    }
    if (auto r = msgs.MarkDeliveredVia(ctx, target, a.ImportedAt, kDeliveredViaMailboxReceipt);
        !r) {
      return Fail(r.error());
    }
    // The mark hands back no record, so the result is read again and shows the state after it.
    auto after = msgs.LookupMessageByID(ctx, target);
    if (!after) return Fail(after.error());
    if (!*after) return Fail(messages::ErrDeliveryRecordNotFound);
    a.Message = std::move(**after);
    return a;
  }
  if (m.Kind == kKindFileDownloaded && m.TargetType == kTargetFileOffer) {
    const files::Service transfers(db, *storageKey_, clock_);
    auto before = transfers.LookupByOfferMessageID(ctx, target);
    if (!before) return Fail(before.error());
    if (!*before) return Fail(files::ErrTransferNotFound);
    if ((*before)->Direction != files::kDirectionOutbound ||
        identity::NormalizeFingerprint((*before)->RecipientFingerprint) != from) {
      return Fail(notSendersTarget(from, target));
    }
    // The completion time goes through the same limit as the other times; it ends up in the
    // transfer record, as Applied has no field for it.
    if (auto r = transfers.MarkRecipientDownloaded(ctx, target, unixOrNow(m.CompletedAtUnix),
                                                   kDownloadedViaFileReceipt);
        !r) {
      return Fail(r.error());
    }
    auto after = transfers.LookupByOfferMessageID(ctx, target);
    if (!after) return Fail(after.error());
    if (!*after) return Fail(files::ErrTransferNotFound);
    a.FileTransfer = std::move(**after);
    return a;
  }
  if (m.Kind == kKindMailboxImported && m.TargetType == kTargetChannelTransport) {
    if (channels_ == nullptr) return Fail(unsupported(m, sender));
    // The channel side gets the transaction's connection, the already limited import time, and the
    // result to fill in.
    if (auto r = channels_->ApplyTransportReceipt(ctx, db, sender, m, a.ImportedAt, a); !r) {
      return Fail(r.error());
    }
    return a;
  }
  if (m.Kind == kKindChannelRefreshApplied && m.TargetType == kTargetChannelRefresh) {
    if (auto r = applyRefreshApplied(ctx, db, local, sender, m, a); !r) return Fail(r.error());
    return a;
  }
  if (m.Kind == kKindChannelTransitionCurrent && m.TargetType == kTargetChannelTransition) {
    if (auto r = applyTransitionCurrent(ctx, db, local, sender, m, a); !r) return Fail(r.error());
    return a;
  }
  // Reached by every pair not matched above, including a known target type padded with blanks.
  return Fail(unsupported(m, sender));
}

// Also the answer for a channel receipt when no channel side was given to apply it with.
Error Service::unsupported(const DeliveryReceiptMessage& m, const contacts::Contact& sender) {
  return Errorf("unsupported receipt kind %q target %q from %s", m.Kind, m.TargetType,
                sender.Fingerprint);
}

// Stores both fingerprints normalised, so rows do not vary with the spelling a caller used. The
// creation time is when the receipt was applied here, not a time the receipt claims.
Result<void> Service::insertApplied(const Context& ctx, sqlite::Conn db,
                                    std::string_view senderFingerprint,
                                    std::string_view recipientFingerprint, const Applied& a) const {
  const std::string sender = identity::NormalizeFingerprint(senderFingerprint);
  const std::string recipient = identity::NormalizeFingerprint(recipientFingerprint);
  const std::string created = clock_.Now().FormatRFC3339Nano();
  const sqlite::Value args[] = {a.ReceiptMessageID, a.Kind, a.TargetType, a.TargetMessageID, sender,
                                recipient,          created};
  if (auto r = db.Exec(ctx, kInsertApplied, args); !r) {
    return Fail(Errorf("insert delivery receipt index: %w", r.error()));
  }
  return {};
}

// Without storage this answers "not found", whereas ApplyEnvelope fails in that case.
Result<std::optional<Applied>> Service::lookupApplied(const Context& ctx,
                                                      std::string_view receiptMessageID) const {
  if (!db_) return std::optional<Applied>();
  return lookupAppliedOn(ctx, *db_, receiptMessageID);
}

// Rebuilds a result from the index row, which holds far less than the first application returned:
// ID, kind, target type and target ID come back, while the receipt's times, versions, hashes and
// proofs stay empty. The other scanned columns are read only to match the query.
Result<std::optional<Applied>> Service::lookupAppliedOn(const Context& ctx, sqlite::Conn db,
                                                        std::string_view receiptMessageID) const {
  auto row = db.QueryRow(ctx, kLookupApplied, TrimSpace(receiptMessageID));
  if (!row) {
    // No row is an ordinary answer, an empty optional; any other failure is passed on, so that it
    // is not taken for a new receipt.
    if (IsError(row.error(), sqlite::ErrNoRows)) return std::optional<Applied>();
    return Fail(Errorf("lookup delivery receipt index: %w", row.error()));
  }
  Applied a;
  std::string sender, recipient, created;
  if (auto r = row->Scan(a.ReceiptMessageID, a.Kind, a.TargetType, a.TargetMessageID, sender,
                         recipient, created);
      !r) {
    return Fail(Errorf("lookup delivery receipt index: %w", r.error()));
  }
  // The target as it is now; a reload that fails or finds nothing leaves its record empty.
  if (a.TargetType == kTargetDirectMessage) {
    auto m = messages::Service(db, *storageKey_, clock_).LookupMessageByID(ctx, a.TargetMessageID);
    if (m && *m) a.Message = std::move(**m);
  } else if (a.TargetType == kTargetFileOffer) {
    auto t =
        files::Service(db, *storageKey_, clock_).LookupByOfferMessageID(ctx, a.TargetMessageID);
    if (t && *t) a.FileTransfer = std::move(**t);
  } else if (a.TargetType == kTargetChannelRefresh || a.TargetType == kTargetChannelTransition) {
    // For these two target types the target ID is a channel's ID.
    auto c = channels::Service(db, *storageKey_, clock_).Lookup(ctx, a.TargetMessageID);
    if (c && *c) a.Channel = std::move(**c);
  } else if (a.TargetType == kTargetChannelTransport && channels_ != nullptr) {
    channels_->ReloadTransport(ctx, db, a.TargetMessageID, a);
  }
  return std::optional<Applied>(std::move(a));
}

}  // namespace norvex::receipts
