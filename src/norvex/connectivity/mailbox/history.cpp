/*
 * Keeps three bounded logs in the database, for delegate fetches, delegate publishes and automatic
 * prunes, and lists them newest first. A Note call updates the counters in state_ under mu_, then
 * hands a row to its persist method, which inserts it and trims the table in one transaction.
 * Fetch and publish rows past the limit are deleted, while prune rows are folded into sums. That
 * is because loadAutoPruneSummary rebuilds the prune totals from the rows, so dropping some would
 * lower the totals after a restart.
 */
#include <array>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/mailbox/mailbox_internal.h"
#include "norvex/connectivity/mailbox/service.h"
#include "norvex/identity/identity.h"

namespace norvex::mailbox {
namespace {

// Used when a caller asks for fewer than one row.
constexpr int kDefaultHistoryLimit = 32;

// Each history keeps its newest rows only: one fetch row per delegate every pass would grow
// the tables without end.
constexpr int kHistoryKeep = 1000;

constexpr std::string_view kInsertFetchAttempt =
    "INSERT INTO mailbox_delegate_fetch_history (owner_fingerprint, delegate_fingerprint, "
    "mailbox_fingerprint, attempted_at, next_attempt_at, consecutive_failures, fetched_count, "
    "deleted_count, status, error_text) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertPublishAttempt =
    "INSERT INTO mailbox_delegate_publish_history (owner_fingerprint, delegate_fingerprint, "
    "mailbox_fingerprint, attempted_at, status, error_text) VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertAutoPruneAttempt =
    "INSERT INTO mailbox_auto_prune_history (owner_fingerprint, backlog_class, reason, "
    "pruned_count, attempted_at) VALUES (?, ?, ?, ?, ?)";
// Unlike the plain insert this one sets the id, so that a folded row can keep the place of the row
// it stands for.
constexpr std::string_view kInsertCarriedAutoPrune =
    "INSERT INTO mailbox_auto_prune_history (id, owner_fingerprint, backlog_class, reason, "
    "pruned_count, attempted_at) VALUES (?, ?, ?, ?, ?, ?)";

// julianday turns the stored text into a number, so rows sort by instant even when their offsets
// or fraction lengths differ. The id breaks ties in favour of the later insert. The trim uses the
// same order, so what it removes is the tail of this list.
constexpr std::string_view kListFetchHistory =
    "SELECT id, owner_fingerprint, delegate_fingerprint, mailbox_fingerprint, attempted_at, "
    "COALESCE(next_attempt_at, ''), consecutive_failures, fetched_count, deleted_count, status, "
    "error_text FROM mailbox_delegate_fetch_history ORDER BY julianday(attempted_at) DESC, id DESC "
    "LIMIT ?";
constexpr std::string_view kListPublishHistory =
    "SELECT id, owner_fingerprint, delegate_fingerprint, mailbox_fingerprint, attempted_at, "
    "status, error_text FROM mailbox_delegate_publish_history "
    "ORDER BY julianday(attempted_at) DESC, id DESC LIMIT ?";
constexpr std::string_view kListAutoPruneHistory =
    "SELECT id, owner_fingerprint, backlog_class, reason, pruned_count, attempted_at "
    "FROM mailbox_auto_prune_history ORDER BY julianday(attempted_at) DESC, id DESC LIMIT ?";

// SUM over no rows is NULL, which COALESCE turns into 0 for an owner without history. The two
// reasons are bound in the order age, retention, and loadAutoPruneSummary scans them in that
// order.
constexpr std::string_view kAutoPruneSummary =
    "SELECT COALESCE(SUM(CASE WHEN reason = ? THEN pruned_count ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN reason = ? THEN pruned_count ELSE 0 END), 0) "
    "FROM mailbox_auto_prune_history WHERE owner_fingerprint = ?";
constexpr std::string_view kLatestAutoPrune =
    "SELECT backlog_class, reason, pruned_count, attempted_at FROM mailbox_auto_prune_history "
    "WHERE owner_fingerprint = ? ORDER BY julianday(attempted_at) DESC, id DESC LIMIT 1";

// The rows past the newest kHistoryKeep, in the lists' order.
std::string beyondKept(std::string_view table, std::string_view columns) {
  // SQLite accepts OFFSET only after a LIMIT, and -1 means no limit. With 1003 rows and 1000 kept,
  // this selects the 3 oldest. Table and column names are pasted into the text, so they must be
  // constants from this code.
  return Sprintf(
      "SELECT %s FROM %s ORDER BY julianday(attempted_at) DESC, id DESC LIMIT -1 OFFSET %d",
      columns, table, kHistoryKeep);
}

// Deletes by id through a subquery, which lets the delete use the ordering and offset of
// beyondKept. A table with no more than the kept number of rows loses nothing.
std::string trimStatement(std::string_view table) {
  return Sprintf("DELETE FROM %s WHERE id IN (%s)", table, beyondKept(table, "id"));
}

// Built once at start-up, after beyondKept's constant and in the order written here.
const std::string kTrimFetchHistory = trimStatement("mailbox_delegate_fetch_history");
const std::string kTrimPublishHistory = trimStatement("mailbox_delegate_publish_history");
// The columns must stay in the order in which foldAutoPrunes scans them.
const std::string kAutoPruneBeyondKept =
    beyondKept("mailbox_auto_prune_history",
               "id, owner_fingerprint, backlog_class, reason, pruned_count, attempted_at");

// The format must hold a %w for the parse error. Callers with an optional time test for empty text
// before they come here.
Result<Time> parseRequiredTime(std::string_view text, std::string_view errorFormat) {
  auto t = ParseRFC3339(text);
  if (!t) return Fail(Errorf(errorFormat, t.error()));
  return *t;
}

// Reads the columns in the order of kListFetchHistory; a change to one needs the same change in
// the other. Fingerprints are normalised again on reading, so rows stored in another form still
// compare equal to those in memory.
Result<DelegateFetchAttempt> scanDelegateFetchAttempt(const sqlite::Rows& row) {
  DelegateFetchAttempt a;
  std::string attemptedAt;
  std::string nextAttemptAt;
  if (auto r = row.Scan(a.ID, a.OwnerFingerprint, a.DelegateFingerprint, a.MailboxFingerprint,
                        attemptedAt, nextAttemptAt, a.ConsecutiveFailures, a.FetchedCount,
                        a.DeletedCount, a.Status, a.ErrorText);
      !r) {
    return Fail(Errorf("scan delegate fetch history: %w", r.error()));
  }
  a.OwnerFingerprint = identity::NormalizeFingerprint(a.OwnerFingerprint);
  a.DelegateFingerprint = identity::NormalizeFingerprint(a.DelegateFingerprint);
  a.MailboxFingerprint = identity::NormalizeFingerprint(a.MailboxFingerprint);
  auto attempted = parseRequiredTime(attemptedAt, "parse delegate fetch attempted_at: %w");
  if (!attempted) return Fail(attempted.error());
  a.AttemptedAt = *attempted;
  // An empty next attempt is allowed and leaves the zero time, whereas the attempt time is
  // required.
  if (!nextAttemptAt.empty()) {
    auto next = parseRequiredTime(nextAttemptAt, "parse delegate fetch next_attempt_at: %w");
    if (!next) return Fail(next.error());
    a.NextAttemptAt = *next;
  }
  return a;
}

// Follows the column order of kListPublishHistory. One row with a bad time makes the whole listing
// fail.
Result<DelegatePublishAttempt> scanDelegatePublishAttempt(const sqlite::Rows& row) {
  DelegatePublishAttempt a;
  std::string attemptedAt;
  if (auto r = row.Scan(a.ID, a.OwnerFingerprint, a.DelegateFingerprint, a.MailboxFingerprint,
                        attemptedAt, a.Status, a.ErrorText);
      !r) {
    return Fail(Errorf("scan delegate publish history: %w", r.error()));
  }
  a.OwnerFingerprint = identity::NormalizeFingerprint(a.OwnerFingerprint);
  a.DelegateFingerprint = identity::NormalizeFingerprint(a.DelegateFingerprint);
  a.MailboxFingerprint = identity::NormalizeFingerprint(a.MailboxFingerprint);
  auto attempted = parseRequiredTime(attemptedAt, "parse delegate publish attempted_at: %w");
  if (!attempted) return Fail(attempted.error());
  a.AttemptedAt = *attempted;
  return a;
}

// Follows the column order of kListAutoPruneHistory. A folded row looks like any other here: its
// count is a sum and its time is that of the newest prune in it.
Result<AutoPruneAttempt> scanAutoPruneAttempt(const sqlite::Rows& row) {
  AutoPruneAttempt a;
  std::string attemptedAt;
  if (auto r =
          row.Scan(a.ID, a.OwnerFingerprint, a.BacklogClass, a.Reason, a.PrunedCount, attemptedAt);
      !r) {
    return Fail(Errorf("scan auto-prune history: %w", r.error()));
  }
  a.OwnerFingerprint = identity::NormalizeFingerprint(a.OwnerFingerprint);
  auto attempted = parseRequiredTime(attemptedAt, "parse auto-prune attempted_at: %w");
  if (!attempted) return Fail(attempted.error());
  a.AttemptedAt = *attempted;
  return a;
}

// The shared body of the three list calls: it binds the limit, runs the query and scans each row.
// The two formats name the history in the error, and the return type is whatever CollectRows gives
// for the scan function.
template <class Scan>
auto listHistory(const Context& ctx, sqlite::Conn db, std::string_view sql, int limit,
                 std::string_view queryFormat, std::string_view iterateFormat, Scan&& scan)
    -> decltype(sqlite::CollectRows(std::declval<sqlite::Rows&>(), iterateFormat, scan)) {
  // Zero and negative limits mean the default, which matters because SQLite would read a negative
  // LIMIT as no limit.
  if (limit < 1) limit = kDefaultHistoryLimit;
  auto rows = db.Query(ctx, sql, limit);
  if (!rows) return Fail(Errorf(queryFormat, rows.error()));
  return sqlite::CollectRows(*rows, iterateFormat, scan);
}

// Inserts one row and trims the table in one transaction. The trim runs as a part of its own:
// when it fails the new row is kept all the same (the next insert trims again) and the trim's
// error is returned for the caller to record.
template <class Insert, class Trim>
Result<void> insertAndTrim(const Context& ctx, sqlite::Conn db, Insert&& insert, Trim&& trim,
                           std::string_view trimFormat) {
  // Kept outside the transaction body, so that a failed trim can be reported while the body itself
  // still returns success and lets the insert be committed.
  std::optional<Error> trimError;
  auto done = db.InTx(ctx, [&](sqlite::Conn tx) -> Result<void> {
    if (auto r = insert(tx); !r) return r;
    // Begins a nested part inside the open transaction, so the trim can be undone without touching
    // the inserted row.
    auto part = tx.Begin(ctx);
    if (!part) {
      trimError = Errorf(trimFormat, part.error());
      return {};
    }
    if (auto r = trim(sqlite::Conn(*part)); !r) {
      trimError = Errorf(trimFormat, r.error());
      (void)part->Rollback();
      // Success on purpose: an error from the body would fail the transaction and take the new row
      // with it.
      return {};
    }
    if (auto r = part->Commit(); !r) trimError = Errorf(trimFormat, r.error());
    return {};
  });
  // A failed insert or commit is reported ahead of a trim error, since in that case no row was
  // kept at all.
  if (!done) return done;
  if (trimError) return Fail(*trimError);
  return {};
}

// Returns the error as it is, because insertAndTrim adds the text that names the table.
Result<void> trimPlain(const Context& ctx, sqlite::Conn tx, std::string_view sql) {
  auto r = tx.Exec(ctx, sql);
  if (!r) return Fail(r.error());
  return {};
}

// The auto-prune totals are sums over the rows, so trimmed rows are folded rather than
// dropped: the rows past the newest of each owner, class and reason become one row holding
// their sum. It takes the id and time of the newest row it replaces, so it still sorts behind
// every kept row and the newest row stays the newest. A row alone in its group stays as it is.
Result<void> foldAutoPrunes(const Context& ctx, sqlite::Conn tx) {
  struct Row {
    int64_t id = 0;
    std::string owner;
    std::string backlogClass;
    std::string reason;
    int64_t count = 0;
    std::string attemptedAt;
  };
  // The rows are read into memory in full before any is deleted, so the query is not walking a
  // table that changes under it.
  auto rows = tx.Query(ctx, kAutoPruneBeyondKept);
  if (!rows) return Fail(rows.error());
  auto beyond = sqlite::CollectRows(*rows, "%w", [](const sqlite::Rows& r) -> Result<Row> {
    Row row;
    if (auto s =
            r.Scan(row.id, row.owner, row.backlogClass, row.reason, row.count, row.attemptedAt);
        !s) {
      return Fail(s.error());
    }
    return row;
  });
  if (!beyond) return Fail(beyond.error());

  // The pointer refers to a row inside the collected vector, which must therefore stay unchanged
  // until the last group is written.
  struct Group {
    std::vector<int64_t> ids;
    int64_t sum = 0;
    const Row* newest = nullptr;
  };
  // Grouping by all three columns keeps the per-owner sums by reason exact, and the class survives
  // as well.
  std::map<std::tuple<std::string, std::string, std::string>, Group> groups;
  for (const Row& row : *beyond) {
    Group& g = groups[{row.owner, row.backlogClass, row.reason}];
    g.ids.push_back(row.id);
    g.sum += row.count;
    if (g.newest == nullptr ||
        std::tie(row.attemptedAt, row.id) > std::tie(g.newest->attemptedAt, g.newest->id)) {
      g.newest = &row;
    }
  }
  for (const auto& [key, g] : groups) {
    // Nothing to add up, and rewriting a single row would give the same row. After a fold each
    // group has one row past the limit, so the table holds at most the kept rows plus one for each
    // group.
    if (g.ids.size() < 2) continue;
    // The deletes come before the insert because the new row reuses one of the deleted ids. For
    // example, rows 7, 8 and 9 with counts 5, 2 and 4 become a single row 9 with count 11.
    for (int64_t id : g.ids) {
      if (auto r = tx.Exec(ctx, "DELETE FROM mailbox_auto_prune_history WHERE id = ?", id); !r) {
        return Fail(r.error());
      }
    }
    const Row& newest = *g.newest;
    // A failure here comes after the deletes, so the caller must roll the part back, or the counts
    // of this group would be lost. insertAndTrim does that.
    if (auto r = tx.Exec(ctx, kInsertCarriedAutoPrune, newest.id, newest.owner, newest.backlogClass,
                         newest.reason, g.sum, newest.attemptedAt);
        !r) {
      return Fail(r.error());
    }
  }
  return {};
}

}  // namespace

// Keys appear in the order they are set. Mailbox and error text go through SetOptional, while the
// other keys are written whatever their value, including a next attempt that is zero.
nlohmann::ordered_json ToJSON(const DelegateFetchAttempt& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = a.ID;
  j["owner_fingerprint"] = a.OwnerFingerprint;
  j["delegate_fingerprint"] = a.DelegateFingerprint;
  SetOptional(j, "mailbox_fingerprint", a.MailboxFingerprint);
  j["attempted_at"] = a.AttemptedAt.FormatRFC3339Nano();
  j["next_attempt_at"] = a.NextAttemptAt.FormatRFC3339Nano();
  j["consecutive_failures"] = a.ConsecutiveFailures;
  j["fetched_count"] = a.FetchedCount;
  j["deleted_count"] = a.DeletedCount;
  j["status"] = a.Status;
  SetOptional(j, "error_text", a.ErrorText);
  return j;
}

// Has no next attempt or failure count, since publishes are logged here without a schedule.
nlohmann::ordered_json ToJSON(const DelegatePublishAttempt& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = a.ID;
  j["owner_fingerprint"] = a.OwnerFingerprint;
  j["delegate_fingerprint"] = a.DelegateFingerprint;
  SetOptional(j, "mailbox_fingerprint", a.MailboxFingerprint);
  j["attempted_at"] = a.AttemptedAt.FormatRFC3339Nano();
  j["status"] = a.Status;
  SetOptional(j, "error_text", a.ErrorText);
  return j;
}

nlohmann::ordered_json ToJSON(const AutoPruneAttempt& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = a.ID;
  j["owner_fingerprint"] = a.OwnerFingerprint;
  j["backlog_class"] = a.BacklogClass;
  j["reason"] = a.Reason;
  j["pruned_count"] = a.PrunedCount;
  j["attempted_at"] = a.AttemptedAt.FormatRFC3339Nano();
  return j;
}

// Reads from the table and not from state_, so it also shows attempts made before a restart and
// needs no lock on mu_.
Result<std::vector<DelegateFetchAttempt>> Service::ListDelegateFetchHistory(const Context& ctx,
                                                                            int limit) const {
  return listHistory(ctx, db_, kListFetchHistory, limit, "query delegate fetch history: %w",
                     "iterate delegate fetch history: %w", scanDelegateFetchAttempt);
}

Result<std::vector<DelegatePublishAttempt>> Service::ListDelegatePublishHistory(const Context& ctx,
                                                                                int limit) const {
  return listHistory(ctx, db_, kListPublishHistory, limit, "query delegate publish history: %w",
                     "iterate delegate publish history: %w", scanDelegatePublishAttempt);
}

// May show more than single prunes when the limit reaches past the kept rows, where an entry can
// stand for several prunes added together.
Result<std::vector<AutoPruneAttempt>> Service::ListAutoPruneHistory(const Context& ctx,
                                                                    int limit) const {
  return listHistory(ctx, db_, kListAutoPruneHistory, limit, "query auto-prune history: %w",
                     "iterate auto-prune history: %w", scanAutoPruneAttempt);
}

// The ID of the given attempt is ignored, as the table assigns its own. Fingerprints and times are
// turned into their stored form before the transaction starts. An error can mean that only the
// trim failed and the row is there.
Result<void> Service::persistDelegateFetchAttempt(const Context& ctx,
                                                  const DelegateFetchAttempt& a) {
  const std::string owner = identity::NormalizeFingerprint(a.OwnerFingerprint);
  const std::string delegate = identity::NormalizeFingerprint(a.DelegateFingerprint);
  const std::string mailbox = identity::NormalizeFingerprint(a.MailboxFingerprint);
  const std::string attemptedAt = timeString(a.AttemptedAt);
  const std::string nextAttemptAt = timeString(a.NextAttemptAt);
  return insertAndTrim(
      ctx, db_,
      [&](sqlite::Conn tx) -> Result<void> {
        auto r =
            tx.Exec(ctx, kInsertFetchAttempt, owner, delegate, mailbox, attemptedAt, nextAttemptAt,
                    a.ConsecutiveFailures, a.FetchedCount, a.DeletedCount, a.Status, a.ErrorText);
        if (!r) return Fail(Errorf("insert delegate fetch history: %w", r.error()));
        return {};
      },
      [&](sqlite::Conn tx) { return trimPlain(ctx, tx, kTrimFetchHistory); },
      "trim delegate fetch history: %w");
}

Result<void> Service::persistDelegatePublishAttempt(const Context& ctx,
                                                    const DelegatePublishAttempt& a) {
  const std::string owner = identity::NormalizeFingerprint(a.OwnerFingerprint);
  const std::string delegate = identity::NormalizeFingerprint(a.DelegateFingerprint);
  const std::string mailbox = identity::NormalizeFingerprint(a.MailboxFingerprint);
  const std::string attemptedAt = timeString(a.AttemptedAt);
  return insertAndTrim(
      ctx, db_,
      [&](sqlite::Conn tx) -> Result<void> {
        auto r = tx.Exec(ctx, kInsertPublishAttempt, owner, delegate, mailbox, attemptedAt,
                         a.Status, a.ErrorText);
        if (!r) return Fail(Errorf("insert delegate publish history: %w", r.error()));
        return {};
      },
      [&](sqlite::Conn tx) { return trimPlain(ctx, tx, kTrimPublishHistory); },
      "trim delegate publish history: %w");
}

// Differs from the other two in its trim, which folds old rows so that the sums over the table
// stay the same.
Result<void> Service::persistAutoPruneAttempt(const Context& ctx, const AutoPruneAttempt& a) {
  const std::string owner = identity::NormalizeFingerprint(a.OwnerFingerprint);
  const std::string attemptedAt = timeString(a.AttemptedAt);
  return insertAndTrim(
      ctx, db_,
      [&](sqlite::Conn tx) -> Result<void> {
        auto r = tx.Exec(ctx, kInsertAutoPruneAttempt, owner, a.BacklogClass, a.Reason,
                         a.PrunedCount, attemptedAt);
        if (!r) return Fail(Errorf("insert auto-prune history: %w", r.error()));
        return {};
      },
      [&](sqlite::Conn tx) { return foldAutoPrunes(ctx, tx); }, "trim auto-prune history: %w");
}

// Records one publish attempt. The counters change under the lock and the row is written after it,
// so database work does not hold up readers of the state. A failed write does not reach the caller
// and is passed to recordError.
void Service::NoteDelegatePublish(std::string_view delegateFingerprint,
                                  const std::optional<Error>& err) {
  const Time now = clock_.Now();
  std::string owner;
  {
    std::unique_lock lock(mu_);
    // Copied while the lock is held, because the row is built after it is released.
    owner = local_.Fingerprint;
    state_.DelegatePublishAttempts++;
    state_.LastDelegatePublishFingerprint = std::string(delegateFingerprint);
    state_.LastDelegatePublishAt = now;
    if (err) {
      state_.DelegatePublishFailures++;
      state_.LastDelegatePublishError = err->Text();
      state_.LastError = err->Text();
    } else {
      // A success also clears the general LastError, whichever call had set it.
      state_.LastDelegatePublishError.clear();
      state_.LastError.clear();
    }
  }
  // The route is published under the delegate's key, so the delegate is also the mailbox.
  DelegatePublishAttempt row;
  row.OwnerFingerprint = owner;
  row.DelegateFingerprint = std::string(delegateFingerprint);
  row.MailboxFingerprint = std::string(delegateFingerprint);
  row.AttemptedAt = now;
  row.Status = std::string(err ? kAttemptFailure : kAttemptSuccess);
  // The error text stays empty on success, and the status alone tells the two apart.
  if (err) row.ErrorText = err->Text();
  if (auto r = persistDelegatePublishAttempt(Context::Background(), row); !r) {
    recordError(r.error());
  }
}

// Records one prune of count messages. A count of zero or less leaves no trace, so prunes that
// removed nothing neither fill the history nor replace the last real one. A zero time means now.
void Service::NoteAutoPrune(std::string_view backlogClass, std::string_view reason, int64_t count,
                            Time at) {
  if (count <= 0) return;
  if (at.IsZero()) at = clock_.Now();
  AutoPruneAttempt row;
  row.BacklogClass = std::string(TrimSpace(backlogClass));
  // Lower case and trimmed, because the reason is compared with the constants here and, once
  // stored, by the exact match in kAutoPruneSummary.
  row.Reason = ToLower(TrimSpace(reason));
  row.PrunedCount = count;
  row.AttemptedAt = at;
  {
    std::unique_lock lock(mu_);
    row.OwnerFingerprint = local_.Fingerprint;
    // Any other reason adds to neither total but still sets the last-prune fields and gets a row.
    // The summary query treats such rows the same way, so the totals agree after a restart.
    if (row.Reason == kAutoPruneReasonAge) state_.AutoPruneAgeCount += count;
    if (row.Reason == kAutoPruneReasonRetention) state_.AutoPruneRetentionCount += count;
    state_.LastAutoPruneReason = row.Reason;
    state_.LastAutoPruneClass = row.BacklogClass;
    state_.LastAutoPruneCount = count;
    state_.LastAutoPruneAt = at;
    state_.LastError.clear();
  }
  if (auto r = persistAutoPruneAttempt(Context::Background(), row); !r) recordError(r.error());
}

// Restores the prune totals and the last prune from the local owner's rows. With rows of 5 and 2
// for age and 3 for retention, the totals become 7 and 3. It assigns the totals and does not add
// to them, so loading twice does not count rows twice.
Result<void> Service::loadAutoPruneSummary(const Context& ctx) {
  const std::string owner = identity::NormalizeFingerprint(localFingerprint());
  auto sums =
      db_.QueryRow(ctx, kAutoPruneSummary, kAutoPruneReasonAge, kAutoPruneReasonRetention, owner);
  if (!sums) return Fail(Errorf("query auto-prune summary: %w", sums.error()));
  int64_t age = 0;
  int64_t retention = 0;
  if (auto r = sums->Scan(age, retention); !r) {
    return Fail(Errorf("query auto-prune summary: %w", r.error()));
  }
  std::optional<AutoPruneAttempt> latest;
  std::string latestAt;
  auto row = db_.QueryRow(ctx, kLatestAutoPrune, owner);
  // A missing row is the normal case for an owner that has never pruned, so only other errors fail
  // the load.
  if (row) {
    AutoPruneAttempt a;
    if (auto r = row->Scan(a.BacklogClass, a.Reason, a.PrunedCount, latestAt); !r) {
      return Fail(Errorf("query latest auto-prune history: %w", r.error()));
    }
    latest = std::move(a);
  } else if (!IsError(row.error(), sqlite::ErrNoRows)) {
    return Fail(Errorf("query latest auto-prune history: %w", row.error()));
  }
  // Both queries are finished by now, so the lock covers only the assignments and the parsing of
  // one time.
  std::unique_lock lock(mu_);
  state_.AutoPruneAgeCount = age;
  state_.AutoPruneRetentionCount = retention;
  // Without a latest row the last-prune fields keep what they had, while the totals are already
  // set to 0.
  if (!latest) return {};
  state_.LastAutoPruneClass = latest->BacklogClass;
  state_.LastAutoPruneReason = latest->Reason;
  state_.LastAutoPruneCount = latest->PrunedCount;
  auto at = ParseRFC3339(latestAt);
  if (!at) return Fail(Errorf("parse latest auto-prune attempted_at: %w", at.error()));
  state_.LastAutoPruneAt = *at;
  return {};
}

}  // namespace norvex::mailbox
