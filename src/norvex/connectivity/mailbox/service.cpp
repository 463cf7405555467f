/*
 * Builds the mailbox service and holds what it keeps in memory: identity, policies, handlers and a
 * State that reports counts and latest events. Start is the way in: it loads saved state, drops
 * grants without a valid lease and takes the first counts before handing the service out.
 * Afterwards mu_ guards the shared members, with getters returning copies under a shared lock and
 * setters replacing values under an exclusive one. Database work and clock reads happen before the
 * lock is taken. The note and record methods update the event fields, while refreshCounts replaces
 * the table counts.
 */
#include "norvex/connectivity/mailbox/service.h"

#include <array>
#include <mutex>
#include <utility>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/mailbox/mailbox_internal.h"

namespace norvex::mailbox {
namespace {

// Counted by the refresh in the order of the State's four queue counts.
constexpr std::string_view kQueueCounts =
    "SELECT state, COUNT(*) FROM mailbox_queue GROUP BY state";
constexpr std::string_view kStoredCount = "SELECT COUNT(*) FROM mailbox_messages";
// The local owner is served without a row and so is not counted.
constexpr std::string_view kServedOwnersCount =
    "SELECT COUNT(*) FROM mailbox_authorizations WHERE expires_at IS NULL OR expires_at = '' "
    "OR julianday(expires_at) > julianday(?)";

// The zeros matter: GROUP BY yields no row for a state that has no messages, so its field is never
// assigned.
struct QueueCounts {
  int64_t queued = 0;
  int64_t waitingDiscovery = 0;
  int64_t ready = 0;
  int64_t deposited = 0;
};

// Rows ("queued", 3) and ("ready", 1) give 3, 0, 1, 0. An error while scanning or walking discards
// the partial counts.
Result<QueueCounts> countQueue(const Context& ctx, sqlite::Conn db) {
  auto rows = db.Query(ctx, kQueueCounts);
  if (!rows) return Fail(Errorf("query mailbox queue counts: %w", rows.error()));
  QueueCounts counts;
  auto walked = sqlite::ForEachRow(
      *rows, "iterate mailbox queue counts: %w", [&](const sqlite::Rows& row) -> Result<void> {
        std::string state;
        int64_t n = 0;
        if (auto r = row.Scan(state, n); !r) {
          return Fail(Errorf("scan mailbox queue count: %w", r.error()));
        }
        // Rows in a state this version does not know are not counted.
        if (state == kQueueStateQueued) counts.queued = n;
        if (state == kQueueStateWaitingDiscovery) counts.waitingDiscovery = n;
        if (state == kQueueStateReady) counts.ready = n;
        if (state == kQueueStateDeposited) counts.deposited = n;
        return {};
      });
  if (!walked) return Fail(walked.error());
  return counts;
}

// Expects a statement that yields one row with one integer. errorFormat must contain %w, and it
// serves both the query and the scan, so the two failures read alike.
Result<int64_t> countOne(const Context& ctx, sqlite::Conn db, std::string_view sql,
                         std::string_view errorFormat, std::span<const sqlite::Value> args) {
  auto row = db.QueryRow(ctx, sql, args);
  if (!row) return Fail(Errorf(errorFormat, row.error()));
  int64_t n = 0;
  if (auto r = row->Scan(n); !r) return Fail(Errorf(errorFormat, r.error()));
  return n;
}

}  // namespace

// The fields are filled by position, so reordering MailboxPayloadPolicy would silently shift these
// values. 64LL << 20 is 64 times 1,048,576, or 67,108,864; the other two shifts give 268,435,456
// and 134,217,728.
files::MailboxPayloadPolicy DefaultFilePayloadPolicy() {
  return files::MailboxPayloadPolicy{
      std::string(files::kMailboxPayloadModeAccept), 64LL << 20, 256LL << 20, 128LL << 20, 4, 2, 4};
}

// The key is copied into storageKey_ and then moved into messages_. Members are initialised in the
// order the class declares them, not in the order of this list, so storageKey_ has to be declared
// before messages_ or it would copy a key already moved from.
Service::Service(sqlite::Conn db, SecretBytes storageKey, const identity::LocalIdentity& local,
                 Clock& clock, Options options)
    : db_(db),
      storageKey_(storageKey),
      messages_(db, std::move(storageKey), clock),
      clock_(clock),
      options_(options),
      local_(local),
      fetchPolicy_{kDefaultFetchInterval, kDefaultFetchFailureBackoff, kDefaultFetchMaxBackoff},
      filePayloadPolicy_(DefaultFilePayloadPolicy()) {
  state_.StartedAt = clock_.Now();
  state_.OwnerFingerprint = local.Fingerprint;
  state_.CanonicalMailboxFingerprint = local.Fingerprint;
}

// Any failing step destroys the half-started service and returns the error, so a caller never
// holds one that is only partly loaded.
Result<std::unique_ptr<Service>> Service::Start(const Context& ctx, sqlite::Conn db,
                                                SecretBytes storageKey,
                                                const identity::LocalIdentity& local, Clock& clock,
                                                Options options) {
  std::unique_ptr<Service> s(new Service(db, std::move(storageKey), local, clock, options));
  if (auto r = s->loadDelegateFetchState(ctx); !r) return Fail(r.error());
  if (auto r = s->loadAutoPruneSummary(ctx); !r) return Fail(r.error());
  // Comes before the counts so that grants dropped here are not counted. The refresh below is
  // still needed, because the reconciliation refreshes only when it deletes something.
  if (auto r = s->reconcileLeaseAuthorizations(ctx); !r) return Fail(r.error());
  if (auto r = s->refreshCounts(ctx); !r) return Fail(r.error());
  return s;
}

Result<void> Service::reconcileLeaseAuthorizations(const Context& ctx) {
  auto n = ReconcileLeaseAuthorizations(ctx);
  if (!n) return Fail(n.error());
  return {};
}

void Service::UpdateLocalIdentity(const identity::LocalIdentity& local) {
  std::unique_lock lock(mu_);
  local_ = local;
}

// The copy is made under one lock, so its fields belong together; later changes do not show in it.
mailbox::State Service::State() const {
  std::shared_lock lock(mu_);
  return state_;
}

mailbox::FetchPolicy Service::FetchPolicy() const {
  std::shared_lock lock(mu_);
  return fetchPolicy_;
}

// Replaces each unusable value on its own and keeps the others. The last test runs after the
// defaults are in: a failure backoff of 5 minutes with a maximum of 1 minute gives a maximum of 5,
// so the cap is never below the first backoff.
void Service::ConfigureFetchPolicy(Duration interval, Duration failureBackoff,
                                   Duration maxBackoff) {
  if (interval <= Duration::zero()) interval = kDefaultFetchInterval;
  if (failureBackoff <= Duration::zero()) failureBackoff = kDefaultFetchFailureBackoff;
  if (maxBackoff <= Duration::zero()) maxBackoff = kDefaultFetchMaxBackoff;
  if (maxBackoff < failureBackoff) maxBackoff = failureBackoff;
  std::unique_lock lock(mu_);
  fetchPolicy_ = mailbox::FetchPolicy{interval, failureBackoff, maxBackoff};
}

files::MailboxPayloadPolicy Service::FilePayloadPolicy() const {
  std::shared_lock lock(mu_);
  return filePayloadPolicy_;
}

// Unlike the fetch policy, which is repaired value by value, this one is taken whole or replaced
// whole by the default.
void Service::ConfigureFilePayloadPolicy(std::string_view mode, int64_t maxAutoBytes,
                                         int64_t maxActiveBytes, int64_t maxContactActiveBytes,
                                         int64_t maxTransfers, int64_t maxContactTransfers,
                                         int64_t maxContacts) {
  auto validated =
      files::ValidateMailboxPayloadPolicy(mode, maxAutoBytes, maxActiveBytes, maxContactActiveBytes,
                                          maxTransfers, maxContactTransfers, maxContacts);
  // The configuration layer has already refused such values with their message; one that gets
  // here anyway must not leave a half-valid policy, so none of it is kept.
  files::MailboxPayloadPolicy policy = validated ? *validated : DefaultFilePayloadPolicy();
  std::unique_lock lock(mu_);
  filePayloadPolicy_ = std::move(policy);
}

void Service::ConfigureFileDataDir(std::string_view path) {
  std::string trimmed(TrimSpace(path));
  std::unique_lock lock(mu_);
  dataDir_ = std::move(trimmed);
}

std::string Service::fileDataDir() const {
  std::shared_lock lock(mu_);
  return dataDir_;
}

// Takes mu_ itself, so it must not be called with mu_ held. Two calls can give different answers
// if the identity is updated in between; methods that compare more than once keep the first
// result.
std::string Service::localFingerprint() const {
  std::shared_lock lock(mu_);
  return local_.Fingerprint;
}

identity::LocalIdentity Service::localIdentity() const {
  std::shared_lock lock(mu_);
  return local_;
}

void Service::ConfigureEnvelopeHandlers(EnvelopeHandlers handlers) {
  std::unique_lock lock(mu_);
  handlers_ = std::move(handlers);
}

// Returns a copy so that the handlers can be run without holding mu_; a handler that calls back
// into the service would otherwise block on it. A caller may still be running the old handlers
// after a reconfiguration.
EnvelopeHandlers Service::handlers() const {
  std::shared_lock lock(mu_);
  return handlers_;
}

void Service::NotePublished(std::string_view key, Time publishedAt) {
  std::unique_lock lock(mu_);
  state_.LastPublishedKey = std::string(key);
  state_.LastPublishedAt = publishedAt;
  // LastError is shared by all operations, so a success here also clears an error left by a
  // different one.
  state_.LastError.clear();
}

void Service::NoteResolved(std::string_view ownerFingerprint, std::string_view mailboxFingerprint,
                           const std::optional<Error>& err) {
  recordResolution(ownerFingerprint, mailboxFingerprint, err);
}

// The attempt, its time and both fingerprints are recorded whether or not it succeeded. After
// three calls of which one failed, attempts have grown by 3 and successes by 2, and LastError
// tells how the latest went.
void Service::recordResolution(std::string_view ownerFingerprint,
                               std::string_view mailboxFingerprint,
                               const std::optional<Error>& err) {
  const Time now = clock_.Now();
  std::unique_lock lock(mu_);
  state_.ResolveAttempts++;
  state_.LastResolvedAt = now;
  state_.LastResolvedOwnerFingerprint = std::string(ownerFingerprint);
  state_.LastResolvedMailbox = std::string(mailboxFingerprint);
  if (err) {
    state_.LastError = err->Text();
    return;
  }
  state_.ResolveSuccesses++;
  state_.LastError.clear();
}

// An absent error changes nothing; in particular it does not clear LastError.
void Service::recordError(const std::optional<Error>& err) {
  if (!err) return;
  std::unique_lock lock(mu_);
  state_.LastError = err->Text();
}

// AcceptedMessages is a running tally and does not fall when messages are deleted; the number now
// in the table is StoredMessages, which is left to refreshCounts.
void Service::noteAccepted(std::string_view messageID, Time storedAt) {
  std::unique_lock lock(mu_);
  state_.AcceptedMessages++;
  state_.LastStoredMessageID = std::string(messageID);
  state_.LastStoredAt = storedAt;
  state_.LastError.clear();
}

// Moves the last message id but leaves LastStoredAt and LastError alone, since nothing new was
// stored.
void Service::noteDuplicate(std::string_view messageID) {
  std::unique_lock lock(mu_);
  state_.DuplicateMessages++;
  state_.LastStoredMessageID = std::string(messageID);
}

void Service::noteProcessed(std::string_view messageID) {
  const Time now = clock_.Now();
  std::unique_lock lock(mu_);
  state_.ProcessedMessages++;
  state_.LastProcessedMessageID = std::string(messageID);
  state_.LastProcessedAt = now;
  state_.LastError.clear();
}

void Service::noteDeleted(int64_t count) {
  // A deletion that matched nothing is not a success worth noting, so it leaves LastError in
  // place.
  if (count <= 0) return;
  std::unique_lock lock(mu_);
  state_.DeletedMessages += count;
  state_.LastError.clear();
}

// Runs all three queries before touching state_, so a failure keeps the previous counts whole.
// Holding mu_ only for the assignments keeps State() from waiting on the database.
Result<void> Service::refreshCounts(const Context& ctx) {
  auto queue = countQueue(ctx, db_);
  if (!queue) return Fail(queue.error());
  auto stored = countOne(ctx, db_, kStoredCount, "query mailbox message count: %w", {});
  if (!stored) return Fail(stored.error());
  // Served owners are counted as of this moment: a grant that expires later stays in the count
  // until the next refresh.
  const std::string now = timeString(clock_.Now());
  const std::array<sqlite::Value, 1> args{sqlite::Value(now)};
  auto served =
      countOne(ctx, db_, kServedOwnersCount, "query mailbox authorization count: %w", args);
  if (!served) return Fail(served.error());
  std::unique_lock lock(mu_);
  state_.QueuedMessages = queue->queued;
  state_.WaitingDiscoveryMessages = queue->waitingDiscovery;
  state_.ReadyMessages = queue->ready;
  state_.DepositedMessages = queue->deposited;
  state_.StoredMessages = *stored;
  state_.ServedOwners = *served;
  return {};
}

}  // namespace norvex::mailbox
