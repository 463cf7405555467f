#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/secret.h"
#include "norvex/base/time.h"
#include "norvex/channels/exchange/backlog_policy.h"
#include "norvex/contacts/contact.h"
#include "norvex/files/mailbox_payload.h"
#include "norvex/files/transfer.h"
#include "norvex/identity/local_identity.h"
#include "norvex/protocol/direct_message_envelope.h"
#include "norvex/storage/sqlite/conn.h"

namespace norvex::files {

// The outcome of ReceiveOffer: the stored transfer, the contact the offer came from, and
// whether the envelope had been recorded before (then nothing was opened or written).
struct ReceivedOffer {
  files::Transfer Offer;
  contacts::Contact Peer;
  bool Duplicate = false;
};

// File transfers over the store: the transfer rows, their event log, offers and the state
// marks. It holds nothing between calls but the profile storage key, with which it finds the
// contact an offer came from; make one where it is needed. Identifiers given to it are trimmed.
class Service {
 public:
  // storageKey is the profile storage key (32 bytes); the clock dates what the service writes
  // and stands in for every zero time it is given.
  Service(sqlite::Conn db, SecretBytes storageKey, Clock& clock = SystemClock())
      : db_(db),
        storageKey_(std::make_shared<const SecretBytes>(std::move(storageKey))),
        clock_(clock) {}

  sqlite::Conn db() const { return db_; }
  Clock& clock() const { return clock_; }

  // Runs fn with a service whose statements go through one transaction, committed when fn
  // succeeds and rolled back otherwise; a service made over a transaction runs fn inside it.
  template <class F>
  auto InTx(const Context& ctx, F&& fn) const -> decltype(fn(*this)) {
    return db_.InTx(ctx, [&](sqlite::Conn db) { return fn(over(db)); });
  }
  // The same service with its statements on db.
  Service over(sqlite::Conn db) const {
    Service s = *this;
    s.db_ = db;
    return s;
  }

  // Reads. Not found is an empty optional, not an error.
  Result<std::optional<Transfer>> LookupByTransferID(const Context& ctx,
                                                     std::string_view transferID) const;
  Result<std::optional<Transfer>> LookupByOfferMessageID(const Context& ctx,
                                                         std::string_view offerMessageID) const;
  // The exact id, else the one transfer whose id begins with prefix; two such transfers fail
  // with "file transfer prefix %q is ambiguous".
  Result<std::optional<Transfer>> LookupByTransferPrefix(const Context& ctx,
                                                         std::string_view prefix) const;
  // The newest limit transfers (all, or those of one conversation), returned oldest first by
  // updated_at, then transfer id. A limit below 1 is 128.
  Result<std::vector<Transfer>> ListTransfers(const Context& ctx, std::string_view conversationID,
                                              int limit) const;
  // Inbound downloads that failed or stalled, attempted fewer than maxAttempts times and
  // untouched since cutoff, oldest first. A zero cutoff is now, maxAttempts below 1 is 1, a
  // limit below 1 is 32.
  Result<std::vector<Transfer>> ListRetryableDownloads(const Context& ctx, Time cutoff,
                                                       int maxAttempts, int limit) const;
  // Outbound offers that did not reach their recipient directly, for another direct delivery:
  // "transport_failed" ones, and "offered" ones untouched since offeredCutoff (a send still
  // delivering is left alone), whose recipient has not downloaded them, whose mailbox fallback
  // the user did not take back (discarded, purged or pruned) and that failed fewer than
  // maxFailures direct deliveries, oldest update first. A zero cutoff is now, maxFailures below
  // 1 is 1, a limit below 1 is 32.
  Result<std::vector<Transfer>> ListDirectRetryableOffers(const Context& ctx, Time offeredCutoff,
                                                          int maxFailures, int limit) const;
  // The newest limit events (all, or those of one conversation), returned oldest first by
  // occurred_at, then id. A limit below 1 is 256.
  Result<std::vector<TransferEvent>> ListEvents(const Context& ctx, std::string_view conversationID,
                                                int limit) const;

  // Offers the file at path to contact: builds its manifest, seals the offer, stores the
  // outbound transfer with its "offered" event. The caller delivers the envelope.
  Result<std::pair<Transfer, protocol::DirectMessageEnvelope>> OfferFile(
      const Context& ctx, const identity::LocalIdentity& local, const contacts::Contact& contact,
      std::string_view path) const;
  // OfferFile for an offer that travels inside a library answer, and only there: marked
  // delivered with the answer, so that the mailbox fallback does not deposit the offer as well
  // (one the asker refused would reach it that way after all), and its data kept out of the
  // mailbox, so that the payload fallback does not send the file through a delegate while the
  // asker downloads it over the file stream into the folder it chose.
  Result<std::pair<Transfer, protocol::DirectMessageEnvelope>> OfferFileInAnswer(
      const Context& ctx, const identity::LocalIdentity& local, const contacts::Contact& contact,
      std::string_view path) const;
  // Records an inbound "file_offer" envelope once. The duplicate test and the insert are one
  // transaction, so an offer that arrives by stream and by mailbox at once is recorded once and
  // the other receive reports a duplicate.
  Result<ReceivedOffer> ReceiveOffer(const Context& ctx, const identity::LocalIdentity& local,
                                     const protocol::DirectMessageEnvelope& envelope) const;

  // The marks. Each sets its state whatever the row held, looks the row up by the trimmed id,
  // fails with ErrTransferNotFound (recording nothing) when there is none, and records its
  // event with the transfer as read back. A zero time is now. Paths become clean absolute
  // paths (an empty path stays empty) before anything is written.
  Result<void> MarkTransportDelivered(const Context& ctx, std::string_view offerMessageID,
                                      Time at) const;
  Result<void> MarkTransportFailed(const Context& ctx, std::string_view offerMessageID,
                                   std::string_view errorText, Time at) const;
  Result<void> MarkDownloadStarted(const Context& ctx, std::string_view transferID,
                                   std::string_view path, int64_t bytes, Time at) const;
  // Where an accepted offer is to be written, before any of its bytes are: the payload a
  // mailbox held for it then lands there too. A transfer begun or downloaded keeps its path;
  // the answer is whether the path was recorded. No event.
  Result<bool> RecordDownloadDestination(const Context& ctx, std::string_view transferID,
                                         std::string_view path, Time at) const;
  // No event.
  Result<void> MarkDownloadProgress(const Context& ctx, std::string_view transferID,
                                    std::string_view path, int64_t bytes, Time at) const;
  Result<void> MarkDownloaded(const Context& ctx, std::string_view transferID,
                              std::string_view path, int64_t bytes, Time at) const;
  Result<void> MarkDownloadFailed(const Context& ctx, std::string_view transferID,
                                  std::string_view path, std::string_view errorText, int64_t bytes,
                                  Time at) const;
  Result<void> MarkRecipientDownloaded(const Context& ctx, std::string_view offerMessageID, Time at,
                                       std::string_view via) const;

  // The download store of a stream or mailbox download: the progress or completion mark, then
  // the transfer as stored.
  Result<Transfer> AdvanceDownload(const Context& ctx, std::string_view transferID,
                                   std::string_view path, int64_t bytes, Time at) const;
  Result<Transfer> CompleteDownload(const Context& ctx, std::string_view transferID,
                                    std::string_view path, int64_t bytes, Time at) const;

  // File data through mailboxes. The sender builds the envelope that follows the progress
  // stored on its outbound transfer, reading its source without following a link.
  Result<MailboxPayloadBuilt> BuildNextMailboxPayloadEnvelope(const Context& ctx,
                                                              const identity::LocalIdentity& local,
                                                              const contacts::Contact& contact,
                                                              const Transfer& t) const;
  // Which transfer and contact a payload envelope belongs to, from its opened and checked
  // record; no transfer is looked up and no file touched.
  Result<MailboxPayloadReference> InspectMailboxPayloadEnvelope(
      const Context& ctx, const identity::LocalIdentity& local,
      const protocol::DirectMessageEnvelope& envelope) const;
  // Applies one chunk or completion to its inbound transfer's partial file, at the path recorded
  // for the transfer or else under dataDir's downloads. A failed check changes neither the file
  // nor the transfer.
  Result<MailboxPayloadApplied> ApplyMailboxPayloadEnvelope(
      const Context& ctx, std::string_view dataDir, const identity::LocalIdentity& local,
      const protocol::DirectMessageEnvelope& envelope) const;

  // Incomplete inbound downloads ("downloading" or "download_failed"), each counted with its
  // full offered size; a conversation id is trimmed.
  Result<int64_t> CountIncompleteInboundDownloads(const Context& ctx) const;
  Result<int64_t> CountIncompleteInboundDownloadsForConversation(
      const Context& ctx, std::string_view conversationID) const;
  Result<int64_t> CountIncompleteInboundDownloadContacts(const Context& ctx) const;
  Result<int64_t> CountIncompleteInboundDownloadBytes(const Context& ctx) const;
  Result<int64_t> CountIncompleteInboundDownloadBytesForConversation(
      const Context& ctx, std::string_view conversationID) const;

  // The mailbox fallback of outbound offers and data: the transfers due, oldest update first.
  // A zero due time is now, a maximum below 1 is 1; a limit below 1 is 32 for offers and 16
  // for payloads. An offer whose stored envelope is gone is dropped after the limit.
  Result<std::vector<Transfer>> ListMailboxRetryableOffers(const Context& ctx, Time due,
                                                           int maxAttempts, int limit) const;
  Result<std::vector<Transfer>> ListPayloadMailboxRetryable(const Context& ctx, Time due,
                                                            int maxFailures, int limit) const;
  // The marks of each attempt. Each clears the hold reason, sets updated_at and records its
  // event; a zero time is now, ids, fingerprints and error texts are trimmed.
  Result<void> MarkMailboxWaitingDiscovery(const Context& ctx, std::string_view offerMessageID,
                                           std::string_view errorText, Time at) const;
  Result<void> MarkMailboxFailed(const Context& ctx, std::string_view offerMessageID,
                                 std::string_view mailboxFingerprint, std::string_view errorText,
                                 Time at) const;
  Result<void> MarkMailboxDeposited(const Context& ctx, std::string_view offerMessageID,
                                    std::string_view mailboxFingerprint, Time at) const;
  Result<void> MarkPayloadMailboxWaitingDiscovery(const Context& ctx, std::string_view transferID,
                                                  std::string_view errorText, Time at) const;
  Result<void> MarkPayloadMailboxFailed(const Context& ctx, std::string_view transferID,
                                        std::string_view mailboxFingerprint,
                                        std::string_view errorText, Time at) const;
  Result<void> MarkPayloadMailboxProgress(const Context& ctx, std::string_view transferID,
                                          std::string_view mailboxFingerprint, int64_t nextIndex,
                                          int64_t nextOffset, Time at) const;
  Result<void> MarkPayloadMailboxCompleted(const Context& ctx, std::string_view transferID,
                                           std::string_view mailboxFingerprint, int64_t nextIndex,
                                           int64_t nextOffset, Time at) const;

  // The backlogs of the two fallbacks, bounded as the channel deliveries are: a reconciliation
  // that sets or clears each transfer's hold reason from the limits, the user's operations on
  // one transfer in the fallback (a zero time is now), and the prunes of purged transfers.
  Result<void> ReconcileOfferMailboxBacklog(const Context& ctx, int maxPending,
                                            int64_t maxPendingBytes, int64_t maxStoredBytes,
                                            Duration maxPendingAge, Duration archiveAge,
                                            bool paused, int failureLimit) const;
  Result<void> ReconcilePayloadMailboxBacklog(const Context& ctx, int maxPending,
                                              int64_t maxPendingBytes, int64_t maxStoredBytes,
                                              Duration maxPendingAge, Duration archiveAge,
                                              bool paused, int failureLimit) const;
  Result<void> ForceOfferMailboxRetryNow(const Context& ctx, std::string_view id, Time at) const;
  Result<void> ForcePayloadMailboxRetryNow(const Context& ctx, std::string_view id, Time at) const;
  Result<void> DiscardOfferMailboxRetry(const Context& ctx, std::string_view id, Time at) const;
  Result<void> DiscardPayloadMailboxRetry(const Context& ctx, std::string_view id, Time at) const;
  // Holds an outbound transfer's data out of the mailbox fallback before any attempt, as
  // discarded: for a file whose bytes go only over the file stream.
  Result<void> KeepPayloadOutOfMailbox(const Context& ctx, std::string_view id, Time at) const;
  Result<void> PurgeOfferMailboxRetry(const Context& ctx, std::string_view id, Time at) const;
  Result<void> PurgePayloadMailboxRetry(const Context& ctx, std::string_view id, Time at) const;
  // The offer's stored envelope goes; the payload starts again from its first chunk.
  Result<void> PruneOfferMailboxRetry(const Context& ctx, std::string_view id, Time at) const;
  Result<void> PrunePayloadMailboxRetry(const Context& ctx, std::string_view id, Time at) const;
  // Prunes purged transfers whose age anchor is at or before cutoff, oldest first.
  exchange::AutoPruneResult AutoPruneOfferMailboxBacklog(const Context& ctx, Time cutoff) const;
  exchange::AutoPruneResult AutoPrunePayloadMailboxBacklog(const Context& ctx, Time cutoff) const;
  // Keeps the newest purged transfers that fit into budget bytes and prunes the others; a
  // budget of 0 or less prunes nothing.
  exchange::AutoPruneResult AutoPruneOfferMailboxRetention(const Context& ctx,
                                                           int64_t budget) const;
  exchange::AutoPruneResult AutoPrunePayloadMailboxRetention(const Context& ctx,
                                                             int64_t budget) const;

  // The shared paths of this package's other operations.

  // Inserts a new row; a second row with the same transfer id or offer message id fails.
  Result<void> insertTransfer(const Context& ctx, const Transfer& t) const;
  // Runs one UPDATE; ErrTransferNotFound when it changed no row.
  Result<void> execTransferUpdate(const Context& ctx, std::string_view sql,
                                  std::span<const sqlite::Value> args) const;
  Result<Transfer> lookupRequiredTransfer(const Context& ctx, std::string_view transferID) const;
  // Appends one event; a zero occurredAt is now.
  Result<void> recordTransferEvent(const Context& ctx, std::string_view kind, Time occurredAt,
                                   const Transfer& t) const;
  Result<void> recordTransferEventByTransferID(const Context& ctx, std::string_view transferID,
                                               std::string_view kind, Time occurredAt) const;
  Result<void> recordTransferEventByOfferMessageID(const Context& ctx,
                                                   std::string_view offerMessageID,
                                                   std::string_view kind, Time occurredAt) const;
  // Records "payload_mailbox_progress" for the first positive offset and then only when the
  // offset reaches a further quarter of the file.
  Result<void> recordPayloadMailboxProgressEvent(const Context& ctx, std::string_view transferID,
                                                 Time occurredAt) const;
  // The newest event of that kind for the transfer.
  Result<std::optional<TransferEvent>> lookupLatestEvent(const Context& ctx,
                                                         std::string_view transferID,
                                                         std::string_view kind) const;

 private:
  Time nowOr(Time t) const { return t.IsZero() ? clock_.Now() : t; }
  // OfferFile, and with inAnswer OfferFileInAnswer.
  Result<std::pair<Transfer, protocol::DirectMessageEnvelope>> offerFile(
      const Context& ctx, const identity::LocalIdentity& local, const contacts::Contact& contact,
      std::string_view path, bool inAnswer) const;
  Result<MailboxPayloadApplied> applyMailboxPayloadChunk(const Context& ctx,
                                                         std::string_view dataDir,
                                                         ByteView plaintext,
                                                         const contacts::Contact& sender) const;
  Result<MailboxPayloadApplied> applyMailboxPayloadComplete(const Context& ctx,
                                                            std::string_view dataDir,
                                                            ByteView plaintext,
                                                            const contacts::Contact& sender) const;
  // The time of the next mailbox attempt after one at at, from the attempts or failures the
  // transfer holds; ErrTransferNotFound when there is none.
  Result<Time> offerMailboxNextAttempt(const Context& ctx, std::string_view offerMessageID,
                                       Time at) const;
  Result<Time> payloadMailboxNextAttempt(const Context& ctx, std::string_view transferID,
                                         Time at) const;
  // A waiting (no fingerprint) or failed attempt of either fallback.
  Result<void> markOfferMailboxRetry(const Context& ctx, std::string_view offerMessageID,
                                     std::string_view state,
                                     std::optional<std::string_view> mailboxFingerprint,
                                     std::string_view errorText, std::string_view event,
                                     Time at) const;
  Result<void> markPayloadMailboxRetry(const Context& ctx, std::string_view transferID,
                                       std::string_view state,
                                       std::optional<std::string_view> mailboxFingerprint,
                                       std::string_view errorText, std::string_view event,
                                       Time at) const;
  // The inbound transfer a payload record names, checked against its sender.
  Result<Transfer> inboundPayloadTransfer(const Context& ctx, std::string_view transferID,
                                          const contacts::Contact& sender,
                                          std::string_view offerMessageID) const;
  Result<void> markByTransferID(const Context& ctx, std::string_view transferID,
                                std::string_view sql, std::span<const sqlite::Value> args,
                                std::string_view eventKind, Time at) const;

  sqlite::Conn db_;
  std::shared_ptr<const SecretBytes> storageKey_;
  Clock& clock_;
};

// n secure random bytes as 2n lower-case hex digits; n below 1 is 16.
std::string randomHex(int n);
// UTC RFC 3339 text with nanoseconds, or nothing (NULL) for a zero time.
std::optional<std::string> timeToSQLite(Time t);

}  // namespace norvex::files
