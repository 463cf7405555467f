/*
 * Picks the outbound transfers whose offer or data is due for a mailbox deposit, and stores the
 * outcome of an attempt on the transfer's row. The two list methods run their query through
 * listDue; an outcome then comes back through one of the Mark methods, by offer message id for
 * offers and by transfer id for data. A waiting or failed mark first reads the stored count to
 * work out the next time, then updates the row and records an event. The row is the shared state:
 * the hold, count and next time written by a mark are what the next listing filters on.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/channels/exchange/delivery.h"
#include "norvex/files/service.h"
#include "norvex/files/transfers_internal.h"
#include "norvex/storage/sqlite/store.h"

// The mailbox fallback of outbound transfers: which offers and which data are due for a
// deposit, and the marks that record each attempt with the time of the next one.
namespace norvex::files {
namespace {

// Batch sizes used when a caller passes a limit below 1.
constexpr int kDefaultOfferBatch = 32;
constexpr int kDefaultPayloadBatch = 16;
// Added to the time of a progress mark to give the next due time: a chunk marked at 12:00:00 makes
// the row due again at 12:00:15. It is a fixed pause, unlike the delay after a failure, which
// depends on the failure count.
constexpr Duration kProgressPause = std::chrono::seconds(15);

constexpr std::string_view kEventMailboxWaitingDiscovery = "mailbox_waiting_discovery";
constexpr std::string_view kEventMailboxFailed = "mailbox_failed";
constexpr std::string_view kEventMailboxDeposited = "mailbox_deposited";
constexpr std::string_view kEventPayloadWaitingDiscovery = "payload_mailbox_waiting_discovery";
constexpr std::string_view kEventPayloadFailed = "payload_mailbox_failed";
constexpr std::string_view kEventPayloadCompleted = "payload_mailbox_completed";

// Binds the attempt maximum, the due time and the row limit, in that order. With a maximum of 5 a
// row that has 4 attempts is still listed and one with 5 is not. julianday compares the times as
// numbers, so text with more or fewer fractional digits still orders correctly. The marks set
// updated_at, so a row just tried goes behind the ones that have waited longer.
const std::string kListOffers = selectTransferRows(
    "WHERE direction = 'outbound' AND status IN ('offered', 'transport_failed') "
    "AND COALESCE(mailbox_state, '') <> 'deposited' AND COALESCE(mailbox_hold_reason, '') = '' "
    "AND COALESCE(mailbox_attempt_count, 0) < ? "
    "AND (mailbox_next_attempt_at IS NULL OR mailbox_next_attempt_at = '' OR "
    "julianday(mailbox_next_attempt_at) <= julianday(?)) "
    "ORDER BY julianday(updated_at), transfer_id LIMIT ?");
// Walks the payload due index (outbound rows whose payload can still be owed, in the list's
// order) and stops after limit rows. The status term is kept off the status indexes ("+"):
// a confirmed transfer keeps its sending status, so along them the list would read every
// confirmed transfer of a long-used profile.
const std::string kListPayloads = selectTransferRows(
    "WHERE direction = 'outbound' "
    "AND +status IN ('offered', 'transport_delivered', 'transport_failed') "
    "AND COALESCE(local_path, '') <> '' AND COALESCE(recipient_status, '') <> 'downloaded' "
    "AND COALESCE(payload_mailbox_state, '') <> 'completed' "
    "AND COALESCE(payload_mailbox_hold_reason, '') = '' "
    "AND COALESCE(payload_mailbox_failure_count, 0) < ? "
    "AND (payload_mailbox_next_attempt_at IS NULL OR payload_mailbox_next_attempt_at = '' OR "
    "julianday(payload_mailbox_next_attempt_at) <= julianday(?)) "
    "ORDER BY julianday(updated_at), transfer_id LIMIT ?");

// A mailbox pass's mark clears the hold it worked under, but not the user's Discard, Purge or
// Prune, which may have landed while the pass ran.
#define NORVEX_KEEP_USER_HOLD(column)             \
  column " = CASE WHEN " column                   \
         " IN ('discarded', 'purged', 'pruned') " \
         "THEN " column " ELSE '' END"
// A waiting or failed attempt; a NULL fingerprint keeps the one stored.
constexpr std::string_view kMarkOfferRetry =
    "UPDATE file_transfers SET mailbox_state = ?, "
    "mailbox_fingerprint = COALESCE(?, mailbox_fingerprint), "
    "mailbox_attempt_count = COALESCE(mailbox_attempt_count, 0) + 1, "
    "mailbox_last_attempt_at = ?, mailbox_next_attempt_at = ?, " NORVEX_KEEP_USER_HOLD("mailbox_hold_reason") ", "
    "mailbox_last_error = ?, updated_at = ? WHERE offer_message_id = ?";
// A deposit that worked counts as an attempt too. The fingerprint is overwritten outright here,
// with no COALESCE, since a deposit has a known mailbox, and the next attempt time goes back to
// NULL.
constexpr std::string_view kMarkOfferDeposited =
    "UPDATE file_transfers SET mailbox_state = ?, mailbox_fingerprint = ?, "
    "mailbox_attempt_count = COALESCE(mailbox_attempt_count, 0) + 1, "
    "mailbox_last_attempt_at = ?, mailbox_next_attempt_at = NULL, mailbox_deposited_at = ?, "
    NORVEX_KEEP_USER_HOLD("mailbox_hold_reason") ", mailbox_last_error = '', updated_at = ? "
    "WHERE offer_message_id = ?";
// A waiting or failed attempt: a NULL fingerprint keeps the one stored, and the failures grow
// by the number given (0 for a mailbox not found).
constexpr std::string_view kMarkPayloadRetry =
    "UPDATE file_transfers SET payload_mailbox_state = ?, "
    "payload_mailbox_fingerprint = COALESCE(?, payload_mailbox_fingerprint), "
    "payload_mailbox_failure_count = COALESCE(payload_mailbox_failure_count, 0) + ?, "
    "payload_mailbox_last_attempt_at = ?, payload_mailbox_next_attempt_at = ?, "
    NORVEX_KEEP_USER_HOLD("payload_mailbox_hold_reason") ", payload_mailbox_last_error = ?, updated_at = ? "
    "WHERE transfer_id = ?";
// Leaves the failure count alone: failures add up over the whole transfer and a chunk that gets
// through does not reset them. The last error is cleared, and the index and offset stored here are
// where the next chunk is built from.
constexpr std::string_view kMarkPayloadProgress =
    "UPDATE file_transfers SET payload_mailbox_state = ?, payload_mailbox_fingerprint = ?, "
    "payload_mailbox_last_attempt_at = ?, payload_mailbox_next_index = ?, "
    "payload_mailbox_next_offset = ?, payload_mailbox_next_attempt_at = ?, "
    NORVEX_KEEP_USER_HOLD("payload_mailbox_hold_reason") ", payload_mailbox_last_error = '', updated_at = ? "
    "WHERE transfer_id = ?";
// Keeps the final index and offset on the row and takes away the next attempt time. The failure
// count stays as it was.
constexpr std::string_view kMarkPayloadCompleted =
    "UPDATE file_transfers SET payload_mailbox_state = ?, payload_mailbox_fingerprint = ?, "
    "payload_mailbox_last_attempt_at = ?, payload_mailbox_completed_at = ?, "
    "payload_mailbox_next_index = ?, payload_mailbox_next_offset = ?, "
    "payload_mailbox_next_attempt_at = NULL, " NORVEX_KEEP_USER_HOLD("payload_mailbox_hold_reason") ", "
    "payload_mailbox_last_error = '', updated_at = ? WHERE transfer_id = ?";

// Runs either due query and scans its rows into transfers. The SQL passed in must take the
// maximum, the due time and the limit as its three placeholders in that order, and both format
// strings need one %w for the underlying error.
Result<std::vector<Transfer>> listDue(const Context& ctx, sqlite::Conn db, std::string_view sql,
                                      Time due, int maximum, int limit,
                                      std::string_view queryFormat,
                                      std::string_view iterateFormat) {
  // A maximum of 0 or less would match no row, as the stored count is compared with "<". Raised to
  // 1, it lists the rows not counted against yet.
  if (maximum < 1) maximum = 1;
  auto rows = db.Query(ctx, sql, maximum, due.FormatRFC3339Nano(), limit);
  if (!rows) return Fail(Errorf(queryFormat, rows.error()));
  return sqlite::CollectRows(*rows, iterateFormat, scanTransferRow);
}

}  // namespace

// Works out when an offer may be tried again. The attempt being marked is not in the stored count
// yet, as the update adds it later, hence the + 1: with 2 attempts stored the delay is the one for
// attempt 3.
Result<Time> Service::offerMailboxNextAttempt(const Context& ctx, std::string_view offerMessageID,
                                              Time at) const {
  auto t = LookupByOfferMessageID(ctx, offerMessageID);
  if (!t) return Fail(t.error());
  // The lookup reports a missing row as an empty value and not as an error, so it is turned into
  // one here, before a mark writes anything.
  if (!*t) return Fail(ErrTransferNotFound);
  return at.Add(exchange::mailboxRetryDelay((*t)->MailboxAttemptCount + 1));
}

// The same for data, but from the failure count. A mailbox not found does not raise that count, so
// repeated waits use the same delay: with 0 failures stored, each asks for the delay of 1.
Result<Time> Service::payloadMailboxNextAttempt(const Context& ctx, std::string_view transferID,
                                                Time at) const {
  auto t = lookupRequiredTransfer(ctx, transferID);
  if (!t) return Fail(t.error());
  return at.Add(exchange::mailboxRetryDelay(t->PayloadMailboxFailureCount + 1));
}

// Filters the rows once more after the query has applied its LIMIT, so the result can hold fewer
// offers than the limit although more are due.
Result<std::vector<Transfer>> Service::ListMailboxRetryableOffers(const Context& ctx, Time due,
                                                                  int maxAttempts,
                                                                  int limit) const {
  if (limit < 1) limit = kDefaultOfferBatch;
  auto listed = listDue(ctx, db_, kListOffers, nowOr(due), maxAttempts, limit,
                        "query mailbox-retryable file offers: %w",
                        "iterate mailbox-retryable file offers: %w");
  if (!listed) return listed;
  std::vector<Transfer> out;
  out.reserve(listed->size());
  for (Transfer& t : *listed) {
    // A pruned offer has no envelope left to deposit.
    if (TrimSpace(t.OfferMessageID).empty()) continue;
    // Only a row whose stored envelope is a file offer has something that can be deposited as one.
    if (t.Envelope.Type != protocol::kEnvelopeTypeFileOffer) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Returns the rows as the query gives them. Unlike offers, they need no stored envelope: the
// sealed message is built later from the source file and the stored progress.
Result<std::vector<Transfer>> Service::ListPayloadMailboxRetryable(const Context& ctx, Time due,
                                                                   int maxFailures,
                                                                   int limit) const {
  if (limit < 1) limit = kDefaultPayloadBatch;
  return listDue(ctx, db_, kListPayloads, nowOr(due), maxFailures, limit,
                 "query mailbox-retryable file payloads: %w",
                 "iterate mailbox-retryable file payloads: %w");
}

// Shared by the waiting and the failed mark of an offer. Both raise the attempt count, so an offer
// whose mailbox is never found also reaches the maximum and drops out of the listing.
Result<void> Service::markOfferMailboxRetry(const Context& ctx, std::string_view offerMessageID,
                                            std::string_view state,
                                            std::optional<std::string_view> mailboxFingerprint,
                                            std::string_view errorText, std::string_view event,
                                            Time at) const {
  // Settled once, so that the last attempt, the next attempt, the update time and the event all
  // rest on the same instant.
  at = nowOr(at);
  const std::string_view id = TrimSpace(offerMessageID);
  // Must come before the update: it reads the count that the update raises, and afterwards its + 1
  // would count this attempt twice. A lookup that fails ends the mark with nothing written.
  auto next = offerMailboxNextAttempt(ctx, id, at);
  if (!next) return Fail(next.error());
  const std::string when = at.FormatRFC3339Nano();
  const std::string nextAt = next->FormatRFC3339Nano();
  // No fingerprint becomes SQL NULL, which COALESCE skips. An empty string is not NULL and would
  // replace the stored fingerprint.
  const sqlite::Value fingerprint =
      mailboxFingerprint ? sqlite::Value(TrimSpace(*mailboxFingerprint)) : sqlite::Value();
  // Follows the placeholders of kMarkOfferRetry from left to right. The time is bound twice, for
  // the last attempt and for updated_at.
  const sqlite::Value args[] = {state, fingerprint, when, nextAt, TrimSpace(errorText), when, id};
  if (auto r = execTransferUpdate(ctx, kMarkOfferRetry, args); !r) return r;
  // Recorded only once the update has succeeded, so the event log does not tell of a state the row
  // never took.
  return recordTransferEventByOfferMessageID(ctx, id, event, at);
}

// Passes no fingerprint, as no mailbox was found; one stored by an earlier attempt is kept.
Result<void> Service::MarkMailboxWaitingDiscovery(const Context& ctx,
                                                  std::string_view offerMessageID,
                                                  std::string_view errorText, Time at) const {
  return markOfferMailboxRetry(ctx, offerMessageID, kMailboxStateWaitingDiscovery, std::nullopt,
                               errorText, kEventMailboxWaitingDiscovery, at);
}

// Here the mailbox was known, so its fingerprint replaces the stored one.
Result<void> Service::MarkMailboxFailed(const Context& ctx, std::string_view offerMessageID,
                                        std::string_view mailboxFingerprint,
                                        std::string_view errorText, Time at) const {
  return markOfferMailboxRetry(ctx, offerMessageID, kMailboxStateFailed, mailboxFingerprint,
                               errorText, kEventMailboxFailed, at);
}

// Needs no lookup first, since no next attempt has to be worked out.
Result<void> Service::MarkMailboxDeposited(const Context& ctx, std::string_view offerMessageID,
                                           std::string_view mailboxFingerprint, Time at) const {
  at = nowOr(at);
  const std::string_view id = TrimSpace(offerMessageID);
  const std::string when = at.FormatRFC3339Nano();
  // The time is bound three times: last attempt, deposit and updated_at.
  const sqlite::Value args[] = {
      kMailboxStateDeposited, TrimSpace(mailboxFingerprint), when, when, when, id};
  if (auto r = execTransferUpdate(ctx, kMarkOfferDeposited, args); !r) return r;
  return recordTransferEventByOfferMessageID(ctx, id, kEventMailboxDeposited, at);
}

// Shared by the waiting and the failed mark of a transfer's data. Whether a fingerprint is given
// decides two things at once: what is stored as the fingerprint and whether the failure count
// grows.
Result<void> Service::markPayloadMailboxRetry(const Context& ctx, std::string_view transferID,
                                              std::string_view state,
                                              std::optional<std::string_view> mailboxFingerprint,
                                              std::string_view errorText, std::string_view event,
                                              Time at) const {
  at = nowOr(at);
  const std::string_view id = TrimSpace(transferID);
  auto next = payloadMailboxNextAttempt(ctx, id, at);
  if (!next) return Fail(next.error());
  const std::string when = at.FormatRFC3339Nano();
  const std::string nextAt = next->FormatRFC3339Nano();
  // Only a deposit that failed counts as a failure; a mailbox not found does not.
  const sqlite::Value fingerprint =
      mailboxFingerprint ? sqlite::Value(TrimSpace(*mailboxFingerprint)) : sqlite::Value();
  // The presence of the fingerprint counts, not its text: an empty one still adds 1. With 2
  // failures stored, a failed deposit makes 3 and a mailbox not found leaves 2.
  const int64_t failed = mailboxFingerprint ? 1 : 0;
  // Follows the placeholders of kMarkPayloadRetry; failed is the number added to the count, not
  // the new count.
  const sqlite::Value args[] = {state,  fingerprint,          failed, when,
                                nextAt, TrimSpace(errorText), when,   id};
  return markByTransferID(ctx, id, kMarkPayloadRetry, args, event, at);
}

// Does not bring the transfer closer to its failure maximum, so the data can wait for a mailbox
// without a bound on the number of tries.
Result<void> Service::MarkPayloadMailboxWaitingDiscovery(const Context& ctx,
                                                         std::string_view transferID,
                                                         std::string_view errorText,
                                                         Time at) const {
  return markPayloadMailboxRetry(ctx, transferID, kMailboxStateWaitingDiscovery, std::nullopt,
                                 errorText, kEventPayloadWaitingDiscovery, at);
}

Result<void> Service::MarkPayloadMailboxFailed(const Context& ctx, std::string_view transferID,
                                               std::string_view mailboxFingerprint,
                                               std::string_view errorText, Time at) const {
  return markPayloadMailboxRetry(ctx, transferID, kMailboxStateFailed, mailboxFingerprint,
                                 errorText, kEventPayloadFailed, at);
}

// Stores how far the data has got after a chunk was deposited. The index and offset should be the
// ones BuildNextMailboxPayloadEnvelope returned with that chunk; they are written as given, and it
// is the next build that refuses negative ones or an offset past the file size.
Result<void> Service::MarkPayloadMailboxProgress(const Context& ctx, std::string_view transferID,
                                                 std::string_view mailboxFingerprint,
                                                 int64_t nextIndex, int64_t nextOffset,
                                                 Time at) const {
  at = nowOr(at);
  const std::string_view id = TrimSpace(transferID);
  const std::string when = at.FormatRFC3339Nano();
  // Sets the row aside for the pause, so that a listing run straight after this one does not pick
  // the same transfer again.
  const std::string nextAt = at.Add(kProgressPause).FormatRFC3339Nano();
  // The order is that of the placeholders in kMarkPayloadProgress, with the time bound for the
  // last attempt and again for updated_at around the progress values.
  const sqlite::Value args[] = {kPayloadStateInProgress,
                                TrimSpace(mailboxFingerprint),
                                when,
                                nextIndex,
                                nextOffset,
                                nextAt,
                                when,
                                id};
  if (auto r = execTransferUpdate(ctx, kMarkPayloadProgress, args); !r) return r;
  return recordPayloadMailboxProgressEvent(ctx, id, at);
}

// Meant for the completion message, for which the build returns the index and offset unchanged, so
// the stored progress stays at the end of the file.
Result<void> Service::MarkPayloadMailboxCompleted(const Context& ctx, std::string_view transferID,
                                                  std::string_view mailboxFingerprint,
                                                  int64_t nextIndex, int64_t nextOffset,
                                                  Time at) const {
  at = nowOr(at);
  const std::string_view id = TrimSpace(transferID);
  const std::string when = at.FormatRFC3339Nano();
  // The first two times are the last attempt and the completion, the third is updated_at.
  const sqlite::Value args[] = {kPayloadStateCompleted,
                                TrimSpace(mailboxFingerprint),
                                when,
                                when,
                                nextIndex,
                                nextOffset,
                                when,
                                id};
  return markByTransferID(ctx, id, kMarkPayloadCompleted, args, kEventPayloadCompleted, at);
}

}  // namespace norvex::files
