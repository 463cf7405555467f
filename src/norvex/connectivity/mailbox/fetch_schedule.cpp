/*
 * Decides when a delegate may be fetched from again and keeps that schedule across restarts.
 * NoteFetchedAt takes the outcome of a fetch, sets the next allowed time under mu_, then writes
 * the schedule row and a history row once the lock is released. ShouldFetchDelegate and
 * DelegateFetchStates answer from the map delegateFetch_ alone, so loadDelegateFetchState must
 * fill it before they can know of earlier runs. Fingerprints are normalised on the way in, because
 * map and table are both searched by that form.
 */
#include <array>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/connectivity/mailbox/mailbox_internal.h"
#include "norvex/connectivity/mailbox/service.h"
#include "norvex/identity/identity.h"

namespace norvex::mailbox {
namespace {

// COALESCE turns NULL into empty text, since scanDelegateFetchState reads into plain strings and
// takes an empty time as the zero time. The column order must match its Scan call.
constexpr std::string_view kLoadFetchState =
    "SELECT delegate_fingerprint, COALESCE(mailbox_fingerprint, ''), "
    "COALESCE(last_attempt_at, ''), COALESCE(next_attempt_at, ''), consecutive_failures, "
    "last_error, last_fetched_count, last_deleted_count FROM mailbox_delegate_fetch_state";
// One row per delegate: a conflict on the fingerprint overwrites every other column, so the caller
// must pass the whole state and not just what changed.
constexpr std::string_view kUpsertFetchState =
    "INSERT INTO mailbox_delegate_fetch_state (delegate_fingerprint, mailbox_fingerprint, "
    "last_attempt_at, next_attempt_at, consecutive_failures, last_error, last_fetched_count, "
    "last_deleted_count, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(delegate_fingerprint) DO UPDATE SET "
    "mailbox_fingerprint = excluded.mailbox_fingerprint, "
    "last_attempt_at = excluded.last_attempt_at, next_attempt_at = excluded.next_attempt_at, "
    "consecutive_failures = excluded.consecutive_failures, last_error = excluded.last_error, "
    "last_fetched_count = excluded.last_fetched_count, "
    "last_deleted_count = excluded.last_deleted_count, updated_at = excluded.updated_at";
constexpr std::string_view kDeleteFetchState =
    "DELETE FROM mailbox_delegate_fetch_state WHERE delegate_fingerprint = ?";

// Turns one row into a state. Either time may be empty and then stays zero, but text that is
// present and does not parse is an error, which fails the whole load.
Result<DelegateFetchState> scanDelegateFetchState(const sqlite::Rows& row) {
  DelegateFetchState s;
  std::string lastAttempt, nextAttempt;
  if (auto r = row.Scan(s.DelegateFingerprint, s.MailboxFingerprint, lastAttempt, nextAttempt,
                        s.ConsecutiveFailures, s.LastError, s.LastFetchedCount, s.LastDeletedCount);
      !r) {
    return Fail(Errorf("scan delegate fetch state: %w", r.error()));
  }
  s.DelegateFingerprint = identity::NormalizeFingerprint(s.DelegateFingerprint);
  s.MailboxFingerprint = identity::NormalizeFingerprint(s.MailboxFingerprint);
  if (!lastAttempt.empty()) {
    auto t = ParseRFC3339(lastAttempt);
    if (!t) return Fail(Errorf("parse delegate fetch last_attempt_at: %w", t.error()));
    s.LastAttemptAt = *t;
  }
  if (!nextAttempt.empty()) {
    auto t = ParseRFC3339(nextAttempt);
    if (!t) return Fail(Errorf("parse delegate fetch next_attempt_at: %w", t.error()));
    s.NextAttemptAt = *t;
  }
  return s;
}

// A zero next attempt means at once, and the boundary itself counts as due: with a next attempt at
// 12:00:00, a call at exactly 12:00:00 may fetch.
bool due(const DelegateFetchState& s, Time now) {
  return s.NextAttemptAt.IsZero() || !now.Before(s.NextAttemptAt);
}

}  // namespace

// Keys come out in the order they are set here. The ready value is copied and not worked out, so a
// state that did not come from DelegateFetchStates shows false even when it is due.
nlohmann::ordered_json ToJSON(const DelegateFetchState& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["delegate_fingerprint"] = s.DelegateFingerprint;
  SetOptional(j, "mailbox_fingerprint", s.MailboxFingerprint);
  j["last_attempt_at"] = s.LastAttemptAt.FormatRFC3339Nano();
  j["next_attempt_at"] = s.NextAttemptAt.FormatRFC3339Nano();
  j["consecutive_failures"] = s.ConsecutiveFailures;
  SetOptional(j, "last_error", s.LastError);
  j["last_fetched_count"] = s.LastFetchedCount;
  j["last_deleted_count"] = s.LastDeletedCount;
  j["ready"] = s.Ready;
  return j;
}

// Reads and parses every row before taking the lock, so a failed query or a bad row leaves the map
// as it was. Loaded rows replace entries with the same key; other entries stay.
Result<void> Service::loadDelegateFetchState(const Context& ctx) {
  auto rows = db_.Query(ctx, kLoadFetchState);
  if (!rows) return Fail(Errorf("query delegate fetch state: %w", rows.error()));
  auto all = sqlite::CollectRows(*rows, "iterate delegate fetch state: %w", scanDelegateFetchState);
  if (!all) return Fail(all.error());
  std::unique_lock lock(mu_);
  for (DelegateFetchState& s : *all) {
    if (s.DelegateFingerprint.empty()) continue;
    // The key is copied out first because the state that holds it is moved in the same call.
    std::string key = s.DelegateFingerprint;
    delegateFetch_.insert_or_assign(std::move(key), std::move(s));
  }
  return {};
}

// Answers whether a fetch may start now. It takes the exclusive lock although it mostly reads,
// because a refusal is counted and remembered in state_. A blank fingerprint is refused without
// being counted as a skip, and a delegate with no entry may be fetched at once.
bool Service::ShouldFetchDelegate(std::string_view delegateFingerprint, Time now) {
  const std::string delegate = identity::NormalizeFingerprint(delegateFingerprint);
  if (delegate.empty()) return false;
  std::unique_lock lock(mu_);
  auto it = delegateFetch_.find(delegate);
  if (it == delegateFetch_.end() || due(it->second, now)) return true;
  state_.FetchSkipped++;
  state_.LastFetchSkippedDelegate = delegate;
  state_.LastFetchSkippedUntil = it->second.NextAttemptAt;
  return false;
}

// Gives one copy per non-blank fingerprint, in the order asked, so the result can be shorter than
// the input and its indexes need not match. Unlike ShouldFetchDelegate it touches no counters,
// which is why a shared lock is enough.
std::vector<DelegateFetchState> Service::DelegateFetchStates(std::span<const std::string> delegates,
                                                             Time now) const {
  std::vector<DelegateFetchState> out;
  std::shared_lock lock(mu_);
  for (const std::string& given : delegates) {
    std::string delegate = identity::NormalizeFingerprint(given);
    if (delegate.empty()) continue;
    DelegateFetchState s;
    // With no entry the state stays at its defaults, and its zero next attempt makes it ready.
    if (auto it = delegateFetch_.find(delegate); it != delegateFetch_.end()) s = it->second;
    s.DelegateFingerprint = std::move(delegate);
    s.Ready = due(s, now);
    out.push_back(std::move(s));
  }
  return out;
}

// The row goes first and the map entry only after that succeeded, so a failed delete leaves the
// schedule in force in both places. Forgetting an unknown delegate is no error.
Result<void> Service::ForgetDelegateFetchState(const Context& ctx,
                                               std::string_view delegateFingerprint) {
  const std::string delegate = identity::NormalizeFingerprint(delegateFingerprint);
  if (delegate.empty()) return {};
  if (auto r = db_.Exec(ctx, kDeleteFetchState, delegate); !r) {
    return Fail(Errorf("delete delegate fetch state: %w", r.error()));
  }
  std::unique_lock lock(mu_);
  delegateFetch_.erase(delegate);
  // The skip fields describe the last skip of whichever delegate it was, so they are cleared only
  // when they name this one. The FetchSkipped count stays.
  if (state_.LastFetchSkippedDelegate == delegate) {
    state_.LastFetchSkippedDelegate.clear();
    state_.LastFetchSkippedUntil = Time();
  }
  return {};
}

// Doubles the backoff for each failure after the first, up to the maximum. With a backoff of 1
// minute and a maximum of 15, failures 1 to 5 give 1, 2, 4, 8 and 15 minutes. Backoff or maximum
// values of zero or less fall back to the defaults.
Duration Service::failureDelay(int64_t failures) const {
  // Called under the lock.
  if (failures <= 0) return fetchPolicy_.Interval;
  Duration b = fetchPolicy_.FailureBackoff;
  if (b <= Duration::zero()) b = kDefaultFetchFailureBackoff;
  Duration m = fetchPolicy_.MaxBackoff;
  if (m <= Duration::zero()) m = kDefaultFetchMaxBackoff;
  Duration d = b;
  for (int64_t n = failures; n > 1; --n) {
    // Comparing with half the maximum before doubling keeps the product from overflowing and ends
    // the loop early, so a huge failure count costs only a few steps. At 8 minutes of 15 the next
    // step returns 15 and never reaches 16.
    if (d >= m / 2) return m;
    d *= 2;
  }
  // Needed when the first backoff is already longer than the maximum, since the loop does not run
  // for a single failure.
  return std::min(d, m);
}

void Service::NoteFetched(std::string_view ownerFingerprint, std::string_view delegateFingerprint,
                          std::string_view mailboxFingerprint, int64_t fetched, int64_t deleted,
                          const std::optional<Error>& err) {
  NoteFetchedAt(ownerFingerprint, delegateFingerprint, mailboxFingerprint, fetched, deleted, err,
                clock_.Now());
}

// Records one finished fetch at the given time. A blank delegate is dropped before any counter
// moves, because there would be no key to schedule it under.
void Service::NoteFetchedAt(std::string_view ownerFingerprint, std::string_view delegateFingerprint,
                            std::string_view mailboxFingerprint, int64_t fetched, int64_t deleted,
                            const std::optional<Error>& err, Time at) {
  const std::string owner = identity::NormalizeFingerprint(ownerFingerprint);
  const std::string delegate = identity::NormalizeFingerprint(delegateFingerprint);
  const std::string mailbox = identity::NormalizeFingerprint(mailboxFingerprint);
  if (delegate.empty()) return;
  DelegateFetchState s;
  {
    std::unique_lock lock(mu_);
    state_.FetchAttempts++;
    state_.LastFetchedOwnerFingerprint = owner;
    state_.LastFetchedDelegateFingerprint = delegate;
    state_.LastFetchedMailbox = mailbox;
    state_.LastFetchedAt = at;
    // Starts from the stored entry so that the failure count and the mailbox carry over. Reading,
    // changing and storing it all happen under one lock, or two fetches ending together could lose
    // a failure.
    if (auto it = delegateFetch_.find(delegate); it != delegateFetch_.end()) s = it->second;
    s.DelegateFingerprint = delegate;
    s.LastAttemptAt = at;
    // A fetch that failed before it found a mailbox passes none, and the one known from earlier is
    // kept.
    if (!mailbox.empty()) s.MailboxFingerprint = mailbox;
    s.LastFetchedCount = fetched;
    s.LastDeletedCount = deleted;
    if (err) {
      state_.FetchFailures++;
      state_.LastFetchError = err->Text();
      state_.LastError = err->Text();
      s.ConsecutiveFailures++;
      s.LastError = err->Text();
      // The count has already been raised, so a first failure asks for the delay of 1 and waits
      // one plain backoff.
      s.NextAttemptAt = at.Add(failureDelay(s.ConsecutiveFailures));
    } else {
      state_.FetchSuccesses++;
      state_.FetchedMessages += fetched;
      state_.LastFetchError.clear();
      state_.LastError.clear();
      s.ConsecutiveFailures = 0;
      s.LastError.clear();
      s.NextAttemptAt = at.Add(fetchPolicy_.Interval);
    }
    // Stores a copy, because s is still needed for the two writes after the lock is released.
    delegateFetch_.insert_or_assign(delegate, s);
  }
  // Nobody waits for these writes: they run to the end and fail only into LastError.
  const Context background = Context::Background();
  if (auto r = persistDelegateFetchState(background, at, s); !r) recordError(r.error());
  // Takes the mailbox from s, so a failed lookup is logged with the mailbox known before. This row
  // is written even when the schedule row could not be.
  DelegateFetchAttempt attempt{.OwnerFingerprint = owner,
                               .DelegateFingerprint = delegate,
                               .MailboxFingerprint = s.MailboxFingerprint,
                               .AttemptedAt = at,
                               .NextAttemptAt = s.NextAttemptAt,
                               .ConsecutiveFailures = s.ConsecutiveFailures,
                               .FetchedCount = fetched,
                               .DeletedCount = deleted,
                               .Status = std::string(err ? kAttemptFailure : kAttemptSuccess),
                               .ErrorText = err ? err->Text() : std::string()};
  if (auto r = persistDelegateFetchAttempt(background, attempt); !r) recordError(r.error());
}

Result<void> Service::persistDelegateFetchState(const Context& ctx, Time updatedAt,
                                                const DelegateFetchState& s) {
  // The row always gets an update time, even when the caller has none to give.
  if (updatedAt.IsZero()) updatedAt = clock_.Now();
  auto r = db_.Exec(ctx, kUpsertFetchState, s.DelegateFingerprint, s.MailboxFingerprint,
                    timeString(s.LastAttemptAt), timeString(s.NextAttemptAt), s.ConsecutiveFailures,
                    s.LastError, s.LastFetchedCount, s.LastDeletedCount, timeString(updatedAt));
  if (!r) return Fail(Errorf("upsert delegate fetch state: %w", r.error()));
  return {};
}

}  // namespace norvex::mailbox
