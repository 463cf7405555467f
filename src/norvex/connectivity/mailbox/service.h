#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/secret.h"
#include "norvex/base/time.h"
#include "norvex/connectivity/mailbox/delegation.h"
#include "norvex/connectivity/mailbox/fetch_state.h"
#include "norvex/connectivity/mailbox/history.h"
#include "norvex/connectivity/mailbox/inbox.h"
#include "norvex/connectivity/mailbox/queue_item.h"
#include "norvex/connectivity/mailbox/resolver.h"
#include "norvex/connectivity/mailbox/served_owner.h"
#include "norvex/connectivity/mailbox/state.h"
#include "norvex/connectivity/mailbox/stored.h"
#include "norvex/files/held_payload.h"
#include "norvex/files/mailbox_payload_policy.h"
#include "norvex/identity/local_identity.h"
#include "norvex/invites/invites.h"
#include "norvex/messages/messages.h"
#include "norvex/protocol/mailbox_packets.h"
#include "norvex/storage/sqlite/conn.h"

namespace norvex::mailbox {

// ResolveQueued without a resolver returns this and records it as the last error.
inline const Error ErrResolverNotConfigured = NewError("mailbox resolver is not configured");

// What a fetcher reads of one fetch response, and so the most the delegate hands over in one.
inline constexpr int64_t kDefaultFetchResponseBytes = int64_t{8} << 20;

// What the service is built with beyond the store: the bounds of what one owner may hold, and
// of what one fetch response carries (never more than kDefaultFetchResponseBytes).
struct Options {
  int64_t OwnerQuotaRows = kDefaultOwnerQuotaRows;
  int64_t OwnerQuotaBytes = kDefaultOwnerQuotaBytes;
  int64_t FetchResponseBytes = kDefaultFetchResponseBytes;
  int64_t KnownDepositorsPerOwner = kKnownDepositorsPerOwner;
};

// The outcome of StoreIncoming: the row as stored, or for a duplicate the row found (or only
// its ids, when this peer's own records hold the message already).
struct StoreOutcome {
  StoredEnvelope Stored;
  bool Duplicate = false;
};

// What a processing run handled, in order, and the failure that ended it early, if any: the
// envelopes handled before a failure are imported and deleted, so their follow-ups are owed.
struct [[nodiscard]] ProcessedRun {
  std::vector<ProcessedEnvelope> Envelopes;
  std::optional<Error> Err;
  // The strangers' rows this run deleted for their age, and the rows it passed over because
  // they could not be read (each recorded as the last error).
  int64_t ExpiredStrangerRows = 0;
  int64_t UnreadableRows = 0;
};

// Whether a file payload fetched through a mailbox is applied at once, and if not why.
struct PayloadAdmission {
  bool Admit = false;
  std::string Reason;  // empty when admitted
};

// What became of one fetched envelope: Acknowledge when the delegate may delete it; Processed
// when it was imported (not when held or dropped); Err for a failure, also a dropped one.
struct FetchedImport {
  bool Acknowledge = false;
  std::optional<ProcessedEnvelope> Processed;
  std::optional<Error> Err;
};

struct AcceptedLease {
  mailbox::Lease Lease;
  ServedOwner Owner;
};

struct AppliedRevocation {
  mailbox::Lease Lease;
  bool Removed = false;  // the owner's lease-backed authorisation of that id was removed
};

// How often the peer fetches from each of its delegates: the pause after a success, the first
// pause after a failure, and the longest pause after failures in a row.
struct FetchPolicy {
  Duration Interval{};
  Duration FailureBackoff{};
  Duration MaxBackoff{};

  friend bool operator==(const FetchPolicy&, const FetchPolicy&) = default;
};

inline constexpr Duration kDefaultFetchInterval = std::chrono::seconds(30);
inline constexpr Duration kDefaultFetchFailureBackoff = std::chrono::minutes(1);
inline constexpr Duration kDefaultFetchMaxBackoff = std::chrono::minutes(15);

// The policy that stands when the configured one does not validate.
files::MailboxPayloadPolicy DefaultFilePayloadPolicy();

// What one queue sync did: items newly queued and items removed because their message was
// delivered.
struct SyncCounts {
  int Added = 0;
  int Pruned = 0;
};

// The mailbox side of the peer: its outbound queue of direct messages for the mailboxes of
// their recipients, the attempt histories, the two policies and the State diagnostics read.
//
// One service per running application, shared by every caller and safe to call from any
// thread. It has no threads or timers of its own: the application's passes, the connectivity
// service's stream handlers and the interface drive it. One reader-writer lock guards the
// identity, the data directory, the State and the policies; no statement and no call into
// another service runs under it. A write nobody waits for (a history row) runs on the calling
// thread under a context that is never cancelled, and its failure shows only as LastError.
class Service final : public Delegation {
 public:
  // Builds the service over db (normally the store itself), loads what it keeps across restarts
  // and counts the tables. storageKey is the profile storage key, which the message service it
  // asks for undelivered messages needs. A failing step is returned as it is, with no service.
  static Result<std::unique_ptr<Service>> Start(const Context& ctx, sqlite::Conn db,
                                                SecretBytes storageKey,
                                                const identity::LocalIdentity& local,
                                                Clock& clock = SystemClock(), Options options = {});

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Replaces the identity; the fingerprints of the State keep their start values.
  void UpdateLocalIdentity(const identity::LocalIdentity& local);

  mailbox::State State() const;
  const Options& Limits() const { return options_; }

  mailbox::FetchPolicy FetchPolicy() const;
  // A value not above zero takes its default; a maximum below the failure back-off is raised
  // to it.
  void ConfigureFetchPolicy(Duration interval, Duration failureBackoff, Duration maxBackoff);

  files::MailboxPayloadPolicy FilePayloadPolicy() const;
  // Stores the validated policy, or the whole default policy when any value does not validate.
  void ConfigureFilePayloadPolicy(std::string_view mode, int64_t maxAutoBytes,
                                  int64_t maxActiveBytes, int64_t maxContactActiveBytes,
                                  int64_t maxTransfers, int64_t maxContactTransfers,
                                  int64_t maxContacts);

  // The data directory file payloads are written under, trimmed.
  void ConfigureFileDataDir(std::string_view path);

  // The application published the peer's mailbox records under key at publishedAt.
  void NotePublished(std::string_view key, Time publishedAt);
  // The application resolved a mailbox itself; err is the failure, if any.
  void NoteResolved(std::string_view ownerFingerprint, std::string_view mailboxFingerprint,
                    const std::optional<Error>& err);

  // Counts one publication of the peer's route under a delegate and records it in the history.
  void NoteDelegatePublish(std::string_view delegateFingerprint, const std::optional<Error>& err);
  // Counts one automatic prune of a mailbox backlog and records it; a count not above zero does
  // nothing, a zero time means now.
  void NoteAutoPrune(std::string_view backlogClass, std::string_view reason, int64_t count,
                     Time at);

  // Newest first (attempted_at, then id, descending); a limit below 1 is 32.
  Result<std::vector<DelegateFetchAttempt>> ListDelegateFetchHistory(const Context& ctx,
                                                                     int limit) const;
  Result<std::vector<DelegatePublishAttempt>> ListDelegatePublishHistory(const Context& ctx,
                                                                         int limit) const;
  Result<std::vector<AutoPruneAttempt>> ListAutoPruneHistory(const Context& ctx, int limit) const;

  // Queues a sent direct message that is not delivered yet; an inbound message, one without an
  // id or one already queued is left alone. The counts are refreshed either way.
  Result<void> TrackOutbound(const Context& ctx, const messages::StoredMessage& message);
  // Queues every undelivered outbound message (at most limit, oldest first) and removes the
  // items whose message was delivered.
  Result<SyncCounts> SyncUndelivered(const Context& ctx, int limit);
  // Looks up the mailbox of each item waiting for one (least recently updated first, at most
  // limit, 32 when below 1) and returns how many were found.
  Result<int> ResolveQueued(const Context& ctx, Resolver* resolver, int limit);
  // Every item, most recently updated first; a limit below 1 is 64.
  Result<std::vector<QueueItem>> ListQueue(const Context& ctx, int limit) const;
  // The items ready for a deposit, least recently updated first; a limit below 1 is 32.
  Result<std::vector<QueueItem>> ListDepositable(const Context& ctx, int limit) const;
  // The outcome of a deposit at the item's mailbox; a zero time means now. An unknown id gives
  // sqlite::ErrNoRows. A failed deposit sends the item back to be looked up again, since its
  // mailbox may have moved.
  Result<void> MarkDeposited(const Context& ctx, std::string_view messageID, Time at);
  Result<void> MarkDepositFailed(const Context& ctx, std::string_view messageID, Time at,
                                 std::string_view errorText);

  // The owners of the envelope types, set at composition; replaces what was set.
  void ConfigureEnvelopeHandlers(EnvelopeHandlers handlers);

  // Stored envelopes (stored.cpp). StoreIncoming keeps an envelope for its recipient when this
  // peer serves it; the refusals are for the depositing peer to read. A deposit for the local
  // owner is kept only once its sender and signature check, within its sender's share: a
  // contact's own, or the stranger budget (stored.h); a served owner's within the room left to
  // depositors it never took a deposit from, when the depositor is one of them.
  Result<StoreOutcome> StoreIncoming(const Context& ctx, std::string_view sourcePeerID,
                                     const protocol::DirectMessageEnvelope& envelope);
  // The local owner's rows, then any owner's: oldest first (stored_at, then id); a limit below
  // 1 is 64.
  Result<std::vector<StoredEnvelope>> ListStored(const Context& ctx, int limit) const;
  Result<std::vector<StoredEnvelope>> ListStoredForOwner(const Context& ctx,
                                                         std::string_view ownerFingerprint,
                                                         int limit) const;
  // Deletes the owner's rows of those message ids; ids of other owners delete nothing.
  Result<int64_t> DeleteStoredForOwner(const Context& ctx, std::string_view ownerFingerprint,
                                       std::span<const std::string> messageIDs);
  // Moves the owner's rows of those message ids behind its others, in one statement each;
  // returns how many moved. For envelopes sent to the owner that it did not take.
  Result<int64_t> DeferStoredForOwner(const Context& ctx, std::string_view ownerFingerprint,
                                      std::span<const std::string> messageIDs);

  // The inbox (inbox.cpp): the envelopes stored for the local owner, handed to their owners.
  // A limit below 1 is 64.
  ProcessedRun ProcessStored(const Context& ctx, int limit);
  // The admission of a file payload envelope fetched through a mailbox.
  Result<PayloadAdmission> ShouldAutoProcessFilePayload(
      const Context& ctx, const protocol::DirectMessageEnvelope& envelope);
  // Held payloads by transfer, latest first; a limit below 1 is 128.
  Result<std::vector<files::HeldPayload>> ListHeldFilePayloads(const Context& ctx, int limit);
  // Applies the held payloads of one transfer, whatever the admission says; a limit below 1 is
  // 256.
  ProcessedRun ProcessStoredFilePayloads(const Context& ctx, std::string_view transferID,
                                         int limit);
  Result<int64_t> DiscardStoredFilePayloads(const Context& ctx, std::string_view transferID);

  // One envelope fetched from a delegate (import.cpp), handed to the owner of its type; a file
  // payload the admission holds back is kept in the local store instead. The outcome says
  // whether the delegate may delete it: after an import, a hold, or a failure that can never
  // pass (which is recorded as the last error), so that no envelope blocks the ones behind it.
  FetchedImport ImportFetched(const Context& ctx, const protocol::MailboxStoredMessage& message);

  // Served owners (served_owners.cpp).
  Result<void> AddServedOwner(const Context& ctx, std::string_view ownerFingerprint) override;
  Result<ServedOwner> AddServedOwnerInvite(const Context& ctx, const invites::Verified& invite);
  Result<void> RemoveServedOwner(const Context& ctx, std::string_view ownerFingerprint) override;
  // Deletes the lease-backed authorisations whose lease no longer holds; returns how many.
  Result<int> ReconcileLeaseAuthorizations(const Context& ctx);
  // The live authorisations, oldest first; a limit below 1 is 64.
  Result<std::vector<ServedOwner>> ListServedOwners(const Context& ctx, int limit);
  Result<std::optional<ServedOwner>> LookupServedOwner(const Context& ctx,
                                                       std::string_view ownerFingerprint);
  Result<bool> CanServeOwner(const Context& ctx, std::string_view ownerFingerprint);

  // Leases (lease.cpp). Each recording returns the row as read back, empty when it is gone.
  Result<Lease> RecordLocalServiceOffer(const Context& ctx, const protocol::InvitePayload& payload);
  Result<Lease> RecordAcceptedServiceOffer(const Context& ctx, const invites::Verified& invite);
  Result<Lease> RecordIssuedLease(const Context& ctx, const protocol::InvitePayload& payload);
  Result<Lease> RecordRevokedLease(const Context& ctx, const protocol::InvitePayload& payload);
  Result<AcceptedLease> AcceptLeaseInvite(const Context& ctx, const invites::Verified& invite);
  Result<AppliedRevocation> AcceptLeaseRevokeInvite(const Context& ctx,
                                                    const invites::Verified& invite);
  Result<std::optional<Lease>> LookupLeaseCandidate(const Context& ctx,
                                                    std::string_view delegateFingerprint);
  Result<std::optional<Lease>> LookupOwnerLease(const Context& ctx,
                                                std::string_view delegateFingerprint) override;
  // Both sides' rows, newest first; a limit below 1 is 64.
  Result<std::vector<Lease>> ListLeases(const Context& ctx, int limit);
  Result<std::optional<protocol::MailboxLeaseAuth>> LookupTransportCredential(
      const Context& ctx, std::string_view delegateFingerprint) override;
  // Whether the credential an owner presented is that of its accepted, unexpired lease here.
  Result<void> VerifyTransportCredential(const Context& ctx, std::string_view ownerFingerprint,
                                         const protocol::MailboxLeaseAuth& auth);

  // The fetch schedule (fetch_schedule.cpp).
  bool ShouldFetchDelegate(std::string_view delegateFingerprint, Time now);
  std::vector<DelegateFetchState> DelegateFetchStates(std::span<const std::string> delegates,
                                                      Time now) const;
  Result<void> ForgetDelegateFetchState(const Context& ctx,
                                        std::string_view delegateFingerprint) override;
  void NoteFetched(std::string_view ownerFingerprint, std::string_view delegateFingerprint,
                   std::string_view mailboxFingerprint, int64_t fetched, int64_t deleted,
                   const std::optional<Error>& err);
  void NoteFetchedAt(std::string_view ownerFingerprint, std::string_view delegateFingerprint,
                     std::string_view mailboxFingerprint, int64_t fetched, int64_t deleted,
                     const std::optional<Error>& err, Time at);

 private:
  friend class ServiceInternals;  // the package's tests

  Service(sqlite::Conn db, SecretBytes storageKey, const identity::LocalIdentity& local,
          Clock& clock, Options options);

  // Start's steps.
  Result<void> loadDelegateFetchState(const Context& ctx);
  Result<void> loadAutoPruneSummary(const Context& ctx);
  Result<void> reconcileLeaseAuthorizations(const Context& ctx);

  // Recomputes the six counts of the State from the tables.
  Result<void> refreshCounts(const Context& ctx);

  std::string fileDataDir() const;
  std::string localFingerprint() const;
  identity::LocalIdentity localIdentity() const;
  EnvelopeHandlers handlers() const;

  // Stored envelopes. checked: the envelope is one the owner's own fetch took in and held, so
  // its sender was checked already.
  Result<StoreOutcome> storeIncoming(const Context& ctx, std::string_view sourcePeerID,
                                     const protocol::DirectMessageEnvelope& envelope, bool checked);
  // Checks the sender and signature of a deposit for the local owner without keeping anything;
  // true when the sender is not a contact.
  Result<bool> checkLocalDeposit(const Context& ctx, const identity::LocalIdentity& local,
                                 const protocol::DirectMessageEnvelope& envelope);
  // One row of the owner's as the inbox reads it: the row, or why it could not be read (with
  // whatever of its ids did read).
  struct ReadRow {
    StoredEnvelope Row;
    std::optional<Error> Err;
  };
  Result<std::vector<ReadRow>> listForProcessing(const Context& ctx, std::string_view owner,
                                                 int limit) const;
  // Keeps the owner's newest KnownDepositorsPerOwner known depositors and drops those of
  // owners no longer served.
  Result<void> trimKnownDepositors(const Context& ctx, std::string_view owner);
  // Deletes the local owner's stranger rows older than kStrangerRowMaxAge; returns how many.
  Result<int64_t> expireStrangerRows(const Context& ctx, std::string_view owner);
  Result<bool> alreadyStoredInHistory(const Context& ctx, std::string_view envelopeType,
                                      std::string_view messageID);
  Result<std::optional<StoredEnvelope>> lookupStored(const Context& ctx,
                                                     std::string_view messageID) const;
  Result<void> deleteStored(const Context& ctx, std::string_view messageID);
  Result<void> deferStored(const Context& ctx, std::string_view messageID, Time at);
  Result<std::vector<StoredEnvelope>> listAllStoredForOwner(const Context& ctx,
                                                            std::string_view owner) const;

  // The inbox.
  Result<PayloadAdmission> shouldAutoProcessFilePayloadRef(
      const Context& ctx, FilePayloadHandler& files, const files::MailboxPayloadReference& ref);
  Result<ProcessedEnvelope> dispatchStored(const Context& ctx, const EnvelopeHandlers& handlers,
                                           const identity::LocalIdentity& local,
                                           const StoredEnvelope& row, bool& held);

  // Served owners.
  Result<void> upsertServedOwner(const Context& ctx, ServedOwner owner);
  Result<void> removeServedOwners(const Context& ctx, std::span<const std::string> owners);
  Result<bool> validateLeaseServedOwner(const Context& ctx, const ServedOwner& owner);
  Result<bool> canServeOwner(const Context& ctx, std::string_view ownerFingerprint);
  Result<std::vector<ServedOwner>> dropInvalid(const Context& ctx, std::vector<ServedOwner> rows,
                                               int* invalid);

  // Leases.
  Result<void> upsertLease(const Context& ctx, Lease lease);
  Result<std::optional<Lease>> lookupLeaseByServiceOffer(const Context& ctx,
                                                         std::string_view offerID);
  Result<std::optional<Lease>> lookupDelegateLeaseByOwner(const Context& ctx,
                                                          std::string_view ownerFingerprint,
                                                          std::string_view authorizationID);
  Result<Lease> readBackLease(const Context& ctx, std::string_view offerID);

  // The fetch schedule.
  Duration failureDelay(int64_t failures) const;
  Result<void> persistDelegateFetchState(const Context& ctx, Time updatedAt,
                                         const DelegateFetchState& s);

  // The recorders: each changes the State under the write lock and touches no table.
  void recordResolution(std::string_view ownerFingerprint, std::string_view mailboxFingerprint,
                        const std::optional<Error>& err);
  void recordError(const std::optional<Error>& err);
  void noteAccepted(std::string_view messageID, Time storedAt);
  void noteDuplicate(std::string_view messageID);
  void noteProcessed(std::string_view messageID);
  void noteDeleted(int64_t count);

  // History writers: one row each, the table trimmed to its newest rows in the same
  // transaction.
  Result<void> persistDelegateFetchAttempt(const Context& ctx, const DelegateFetchAttempt& a);
  Result<void> persistDelegatePublishAttempt(const Context& ctx, const DelegatePublishAttempt& a);
  Result<void> persistAutoPruneAttempt(const Context& ctx, const AutoPruneAttempt& a);

  // Queue steps.
  Result<bool> trackOutbound(const Context& ctx, const messages::StoredMessage& message);
  Result<int> pruneDelivered(const Context& ctx);
  Result<std::vector<QueueItem>> listPending(const Context& ctx, int limit) const;
  Result<void> markAttempt(const Context& ctx, std::string_view messageID, Time at);
  Result<void> markWaitingDiscovery(const Context& ctx, std::string_view messageID, Time at,
                                    std::string_view errorText);
  Result<void> markReady(const Context& ctx, std::string_view messageID, Time at,
                         const ResolvedMailbox& mailbox);
  Result<void> markDepositOutcome(const Context& ctx, std::string_view messageID, Time at,
                                  std::string_view state, std::string_view errorText);
  Result<void> execUpdate(const Context& ctx, std::string_view sql,
                          std::span<const sqlite::Value> args);

  sqlite::Conn db_;
  SecretBytes storageKey_;  // the contact book's, for the checks of deposits for the local owner
  messages::Service messages_;
  Clock& clock_;
  const Options options_;

  mutable std::shared_mutex mu_;
  identity::LocalIdentity local_;
  std::string dataDir_;
  mailbox::State state_;
  mailbox::FetchPolicy fetchPolicy_;
  files::MailboxPayloadPolicy filePayloadPolicy_;
  std::map<std::string, DelegateFetchState, std::less<>> delegateFetch_;
  EnvelopeHandlers handlers_;
};

}  // namespace norvex::mailbox
