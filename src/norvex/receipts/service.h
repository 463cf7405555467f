#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/secret.h"
#include "norvex/base/time.h"
#include "norvex/contacts/contact.h"
#include "norvex/identity/local_identity.h"
#include "norvex/protocol/direct_message_envelope.h"
#include "norvex/receipts/applied.h"
#include "norvex/receipts/channel_receipts.h"
#include "norvex/receipts/queued_envelope.h"
#include "norvex/receipts/receipt_message.h"
#include "norvex/storage/sqlite/conn.h"

namespace norvex::receipts {

// The outcome of ApplyEnvelope: what was applied (or, for a duplicate, what the index holds and
// the target as it is now), the contact the receipt came from, and whether it had been applied
// before.
struct ApplyResult {
  receipts::Applied Applied;
  contacts::Contact Sender;
  bool Duplicate = false;
};

// Delivery receipts: the queue of sealed receipts that wait for a retry, the builders of the
// four receipt kinds, and the application of inbound receipts, each exactly once. It keeps
// nothing in memory, starts nothing and takes no lock; make one where it is needed. A service
// made without a store (Service(nullptr)) builds receipts, refuses to queue, and lists nothing.
class Service {
 public:
  // A service without a store.
  explicit Service(std::nullptr_t, Clock& clock = SystemClock()) : clock_(clock) {}
  // storageKey is the profile storage key, with which the contact book is read; the clock
  // stands in for every zero time and dates what is written. The channel side (the delivery
  // ledger's mark, the acknowledgement proofs and records) comes from channels; without it a
  // channel receipt is refused as unsupported once this service's own checks have passed.
  Service(sqlite::Conn db, SecretBytes storageKey, Clock& clock = SystemClock(),
          std::shared_ptr<const ChannelReceipts> channels = nullptr)
      : db_(db),
        storageKey_(std::make_shared<const SecretBytes>(std::move(storageKey))),
        clock_(clock),
        channels_(std::move(channels)) {}

  // The queue.

  // now when interval is not positive or count is below 2, else now + interval doubled for each
  // count above 2, at most 16 times the interval.
  static Time NextAttemptAt(Time now, Duration interval, int64_t attemptCount);
  // Queues a sealed receipt whose first delivery failed: count 1, due now. A second call for
  // the same envelope leaves the row as it was and succeeds.
  Result<void> QueueEnvelope(const Context& ctx, std::string_view recipientFingerprint, Time now,
                             const protocol::DirectMessageEnvelope& envelope, std::string_view kind,
                             std::string_view targetType, std::string_view targetMessageID,
                             std::string_view channelID, std::string_view channelMessageID,
                             std::string_view lastError) const;
  // Rows attempted fewer than maxAttempts times (below 1: 1), and rows of pastLimitKind
  // whatever their count, due by now, earliest due first, at most limit (below 1: 32).
  Result<std::vector<QueuedEnvelope>> ListRetryable(const Context& ctx, Time now, int maxAttempts,
                                                    int limit,
                                                    std::string_view pastLimitKind = {}) const;
  // Newest first, at most limit (below 1: 32).
  Result<std::vector<QueuedEnvelope>> ListQueued(const Context& ctx, int limit) const;
  // The exact id, else the one row whose id begins with prefix; two such rows fail with
  // "queued delivery receipt prefix %q is ambiguous". Not found is an empty optional.
  Result<std::optional<QueuedEnvelope>> LookupByMessagePrefix(const Context& ctx,
                                                              std::string_view prefix) const;
  Result<void> MarkAttemptFailed(const Context& ctx, std::string_view receiptMessageID,
                                 std::string_view failure, Duration retryInterval,
                                 int64_t attemptCount, Time now) const;
  // Makes the row due now and eligible again: its count goes back to 1, so that a row that had
  // used up its attempts is retried too.
  Result<void> ForceRetryNow(const Context& ctx, std::string_view receiptMessageID, Time now) const;
  Result<void> DeleteQueued(const Context& ctx, std::string_view receiptMessageID) const;

  // The builders. Each seals one receipt from local to contact; a zero imported-at or
  // completed-at time is now, a zero stored-at time is left out.
  Result<protocol::DirectMessageEnvelope> BuildMailboxImportedEnvelope(
      const identity::LocalIdentity& local, const contacts::Contact& contact,
      std::string_view targetType, std::string_view targetMessageID, std::string_view channelID,
      std::string_view channelMessageID, Time storedAt, Time importedAt) const;
  Result<protocol::DirectMessageEnvelope> BuildFileDownloadedEnvelope(
      const identity::LocalIdentity& local, const contacts::Contact& contact,
      std::string_view offerMessageID, Time completedAt) const;
  Result<protocol::DirectMessageEnvelope> BuildChannelRefreshAppliedEnvelope(
      const identity::LocalIdentity& local, const contacts::Contact& contact,
      std::string_view channelID, int64_t keyVersion, int64_t memberVersion,
      std::string_view memberHash, std::string_view transitionKind,
      std::string_view transitionFingerprint, int64_t transitionKeyFromVersion,
      int64_t transitionMemberFromVersion, std::string_view refreshCode,
      std::string_view refreshHash, std::string_view refreshProof, Time completedAt) const;
  Result<protocol::DirectMessageEnvelope> BuildChannelTransitionCurrentEnvelope(
      const identity::LocalIdentity& local, const contacts::Contact& contact,
      std::string_view channelID, int64_t keyVersion, int64_t memberVersion,
      std::string_view memberHash, std::string_view transitionKind,
      std::string_view transitionFingerprint, int64_t transitionKeyFromVersion,
      int64_t transitionMemberFromVersion, std::string_view transitionProof,
      Time completedAt) const;

  // Application.

  // Opens, checks and applies an inbound "delivery_receipt" envelope once. The duplicate test,
  // the effect, the reload and the index row are one transaction: a copy that arrives meanwhile
  // waits and then reports a duplicate, and a failure leaves nothing behind. A receipt acts only
  // on a target that is its sender's own.
  Result<ApplyResult> ApplyEnvelope(const Context& ctx, const identity::LocalIdentity& local,
                                    const protocol::DirectMessageEnvelope& envelope) const;
  // The index row of an applied receipt with its target reloaded; empty when none.
  Result<std::optional<Applied>> lookupApplied(const Context& ctx,
                                               std::string_view receiptMessageID) const;

 private:
  Result<std::optional<QueuedEnvelope>> lookupQueued(const Context& ctx, std::string_view id) const;
  Result<void> execQueueUpdate(const Context& ctx, std::string_view sql,
                               std::span<const sqlite::Value> args) const;
  Result<protocol::DirectMessageEnvelope> seal(const identity::LocalIdentity& local,
                                               const contacts::Contact& contact,
                                               const DeliveryReceiptMessage& m) const;
  Result<std::optional<Applied>> lookupAppliedOn(const Context& ctx, sqlite::Conn db,
                                                 std::string_view receiptMessageID) const;
  Result<Applied> applyPayload(const Context& ctx, sqlite::Conn db, std::string_view receiptID,
                               const identity::LocalIdentity& local,
                               const contacts::Contact& sender,
                               const DeliveryReceiptMessage& m) const;
  Result<void> applyRefreshApplied(const Context& ctx, sqlite::Conn db,
                                   const identity::LocalIdentity& local,
                                   const contacts::Contact& sender, const DeliveryReceiptMessage& m,
                                   Applied& out) const;
  Result<void> applyTransitionCurrent(const Context& ctx, sqlite::Conn db,
                                      const identity::LocalIdentity& local,
                                      const contacts::Contact& sender,
                                      const DeliveryReceiptMessage& m, Applied& out) const;
  // The refusal of a pair of kind and target type that this service does not apply.
  static Error unsupported(const DeliveryReceiptMessage& m, const contacts::Contact& sender);
  Result<void> insertApplied(const Context& ctx, sqlite::Conn db,
                             std::string_view senderFingerprint,
                             std::string_view recipientFingerprint, const Applied& a) const;
  // Unix seconds as a time; now for 0 or less or for a time after now.
  Time unixOrNow(int64_t unix) const;
  Time nowOr(Time t) const { return t.IsZero() ? clock_.Now() : t; }

  std::optional<sqlite::Conn> db_;
  std::shared_ptr<const SecretBytes> storageKey_;
  Clock& clock_;
  std::shared_ptr<const ChannelReceipts> channels_;
};

}  // namespace norvex::receipts
