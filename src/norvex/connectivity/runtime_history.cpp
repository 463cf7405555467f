// The runtime counters and the two recent lists in the profile's database: written whenever
// State changes, restored once at Start.
//
// The lists order by julianday(at), then id: the stored time text drops the fraction's trailing
// zeros and so does not sort in time order within a second.

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <variant>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/notes_internal.h"
#include "norvex/connectivity/service.h"
#include "norvex/storage/sqlite/tx.h"

namespace norvex::connectivity {

// Clamps bytes to 0 and the file size, then rounds the percentage down: 512 of 2048 gives
// "512/2048B (25%)", 1500 of 1000 gives "1000/1000B (100%)", and 999 of 1000 still shows 99%.
// Without a known size just the bytes are shown, as "512B".
std::string fileProgressSummary(int64_t bytes, int64_t fileSize) {
  bytes = std::max<int64_t>(bytes, 0);
  if (fileSize <= 0) return Sprintf("%dB", bytes);
  bytes = std::min(bytes, fileSize);
  return Sprintf("%d/%dB (%d%%)", bytes, fileSize, bytes * 100 / fileSize);
}

// The zero time is stored as empty text, which parseNullableTimeString turns back into the zero
// time, so an unset time survives a save and a load.
std::string nullableTimeString(Time t) { return t.IsZero() ? "" : t.FormatRFC3339Nano(); }

// Blank text is an unset time, not an error; other text must parse as RFC 3339 or the error goes
// to the caller.
Result<Time> parseNullableTimeString(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return Time();
  return ParseRFC3339(text);
}

namespace {

// When a column is restored: the counters and texts first, then the two delivery flags, then
// the times in column order, the hole-punch flag before the two hole-punch times.
enum class restoreStage { values, flags, times, holePunchFlag, holePunchTimes };

// Ties a column name to a State member. The member pointer's type picks how the value is bound on
// save and how it is scanned and converted on load, so a new type here needs a branch in
// columnValue and in loadPersistedCounters.
struct counterColumn {
  std::string_view name;
  std::variant<int64_t State::*, std::string State::*, Time State::*, bool State::*> field;
  restoreStage stage = restoreStage::values;
};

constexpr restoreStage kFlag = restoreStage::flags;
constexpr restoreStage kTime = restoreStage::times;

// The counter row's columns in table order, each over the State field with the same JSON key.
const std::array<counterColumn, 61>& counterColumns() {
  // The SELECT list, the INSERT list, the bound values and the column index on load follow this
  // array's order, so they stay in step. The size 61 is repeated for timeTexts and raw and must
  // change with it. A size larger than the number of entries still compiles, but pads the array
  // with nameless columns that break the SQL.
  static const std::array<counterColumn, 61> columns{{
      {"delivery_attempts", &State::DeliveryAttempts},
      {"delivery_successes", &State::DeliverySuccesses},
      {"delivery_failures", &State::DeliveryFailures},
      {"last_delivery_to", &State::LastDeliveryTo},
      {"last_delivery_peer_id", &State::LastDeliveryPeerID},
      {"last_delivery_via", &State::LastDeliveryVia},
      {"last_delivery_at", &State::LastDeliveryAt, kTime},
      {"last_delivery_succeeded", &State::LastDeliverySucceeded, kFlag},
      {"last_delivery_error", &State::LastDeliveryError},
      {"received_messages", &State::ReceivedMessages},
      {"duplicate_messages", &State::DuplicateMessages},
      {"channel_delivery_attempts", &State::ChannelDeliveryAttempts},
      {"channel_delivery_successes", &State::ChannelDeliverySuccesses},
      {"channel_delivery_failures", &State::ChannelDeliveryFailures},
      {"last_channel_delivery_to", &State::LastChannelDeliveryTo},
      {"last_channel_delivery_peer_id", &State::LastChannelDeliveryPeerID},
      {"last_channel_delivery_via", &State::LastChannelDeliveryVia},
      {"last_channel_delivery_at", &State::LastChannelDeliveryAt, kTime},
      {"last_channel_delivery_succeeded", &State::LastChannelDeliverySucceeded, kFlag},
      {"last_channel_delivery_error", &State::LastChannelDeliveryError},
      {"channel_received_messages", &State::ChannelReceivedMessages},
      {"channel_duplicate_messages", &State::ChannelDuplicateMessages},
      {"file_transfer_attempts", &State::FileTransferAttempts},
      {"file_transfer_successes", &State::FileTransferSuccesses},
      {"file_transfer_failures", &State::FileTransferFailures},
      {"file_transfers_served", &State::FileTransfersServed},
      {"file_bytes_sent", &State::FileBytesSent},
      {"file_bytes_received", &State::FileBytesReceived},
      {"last_file_transfer_id", &State::LastFileTransferID},
      {"last_file_transfer_peer_id", &State::LastFileTransferPeerID},
      {"last_file_transfer_at", &State::LastFileTransferAt, kTime},
      {"last_file_transfer_stage", &State::LastFileTransferStage},
      {"last_file_transfer_progress", &State::LastFileTransferProgress},
      {"last_file_transfer_path", &State::LastFileTransferPath},
      {"last_file_transfer_chunk_index", &State::LastFileTransferChunkIndex},
      {"last_file_transfer_resume_offset", &State::LastFileTransferResumeOffset},
      {"last_file_transfer_error", &State::LastFileTransferError},
      {"receipt_attempts", &State::ReceiptAttempts},
      {"receipt_successes", &State::ReceiptSuccesses},
      {"receipt_failures", &State::ReceiptFailures},
      {"last_receipt_target", &State::LastReceiptTarget},
      {"last_receipt_peer_id", &State::LastReceiptPeerID},
      {"last_receipt_via", &State::LastReceiptVia},
      {"last_receipt_at", &State::LastReceiptAt, kTime},
      {"last_receipt_error", &State::LastReceiptError},
      {"hole_punch_attempts", &State::HolePunchAttempts},
      {"hole_punch_successes", &State::HolePunchSuccesses},
      {"hole_punch_failures", &State::HolePunchFailures},
      {"hole_punch_priming_runs", &State::HolePunchPrimingRuns},
      {"hole_punch_priming_connects", &State::HolePunchPrimingConnects},
      {"last_hole_punch_strategy", &State::LastHolePunchStrategy},
      {"last_hole_punch_wait_timeout", &State::LastHolePunchWaitTimeout},
      {"last_hole_punch_priming_attempts", &State::LastHolePunchPrimingAttempts},
      {"last_hole_punch_priming_interval", &State::LastHolePunchPrimingInterval},
      {"last_hole_punch_ack_candidates", &State::LastHolePunchAckCandidates},
      {"last_hole_punch_ack_at", &State::LastHolePunchAckAt, restoreStage::holePunchTimes},
      {"last_hole_punch_relay_path", &State::LastHolePunchRelayPath},
      {"last_hole_punch_peer_id", &State::LastHolePunchPeerID},
      {"last_hole_punch_at", &State::LastHolePunchAt, restoreStage::holePunchTimes},
      {"last_hole_punch_succeeded", &State::LastHolePunchSucceeded, restoreStage::holePunchFlag},
      {"last_hole_punch_error", &State::LastHolePunchError},
  }};
  return columns;
}

// Joins the names in array order, which is what lets loadPersistedCounters read column i of the
// row as entry i of the array.
std::string columnList() {
  std::string out;
  for (const auto& c : counterColumns()) {
    if (!out.empty()) out += ", ";
    out += c.name;
  }
  return out;
}

// Builds one statement that creates the counter row or overwrites it, on first use, and keeps it.
// For two columns a and b it reads "(id, a, b) VALUES (1, ?, ?)" followed by "a = excluded.a, b =
// excluded.b". The id is the literal 1, so the table holds a single row for these counters and a
// repeated save conflicts with it and updates it.
const std::string& upsertCountersSQL() {
  static const std::string sql = [] {
    std::string placeholders;
    std::string updates;
    for (const auto& c : counterColumns()) {
      // The leading comma is wanted even on the first one, since the placeholders follow the
      // literal id.
      placeholders += ", ?";
      if (!updates.empty()) updates += ", ";
      updates += Sprintf("%s = excluded.%s", c.name, c.name);
    }
    return Sprintf(
        "INSERT INTO connectivity_runtime_counters (id, %s) VALUES (1%s) "
        "ON CONFLICT(id) DO UPDATE SET %s",
        columnList(), placeholders, updates);
  }();
  return sql;
}

// Reads back the row that upsertCountersSQL writes under id 1.
const std::string& selectCountersSQL() {
  static const std::string sql =
      Sprintf("SELECT %s FROM connectivity_runtime_counters WHERE id = 1", columnList());
  return sql;
}

// A value binds texts as views: a time's text is kept in text, which must outlive the value.
sqlite::Value columnValue(const State& s, const counterColumn& c, std::string& text) {
  // The visitor is compiled once for each member type in the variant. Times go through text,
  // strings bind as a view into s, and counters and flags share the last branch.
  return std::visit(
      [&](auto field) -> sqlite::Value {
        using T = std::remove_cvref_t<decltype(s.*field)>;
        if constexpr (std::is_same_v<T, Time>) {
          text = nullableTimeString(s.*field);
          return sqlite::Value(std::string_view(text));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return sqlite::Value(std::string_view(s.*field));
        } else {
          return sqlite::Value(s.*field);
        }
      },
      c.field);
}

// Shared by the insert and the select. The bound values in persistOutcomeLocked, its fifteen
// placeholders and the Scan in listPersistedOutcomes follow this order by position, so a change
// here must be made in those places too.
constexpr std::string_view kOutcomeColumns =
    "at, kind, target, peer_id, relay_path, result, via, strategy, wait_timeout, "
    "priming_attempts, priming_interval, error_text, duration_text, ack_candidates, ack_at";
// The same contract for file progress: eleven names, matched by position in
// persistFileProgressLocked and listPersistedFileProgress.
constexpr std::string_view kProgressColumns =
    "at, transfer_id, direction, stage, peer_id, bytes, file_size, chunk_index, resume_offset, "
    "path, error_text";

// Runs one statement in the batch's transaction when there is one, else on its own.
template <class... Args>
Result<sqlite::ExecResult> persistExec(std::optional<sqlite::Tx>& batch, sqlite::Store& store,
                                       const Context& ctx, std::string_view sql,
                                       const Args&... args) {
  if (batch) return batch->Exec(ctx, sql, args...);
  return store.Exec(ctx, sql, args...);
}

}  // namespace

// Opens a transaction that the persist methods then pick up through persistTx_. When one is open
// already, this batch does nothing and owns nothing, so nested batches join the outermost one.
Service::persistBatch::persistBatch(Service& service) : service_(service) {
  if (service_.store_ == nullptr || service_.persistTx_) return;
  auto tx = service_.store_->Begin(Context::Background());
  // Without a transaction each statement runs on its own, as it would have.
  if (!tx) return;
  service_.persistTx_.emplace(std::move(*tx));
  // Set only once the transaction is in place; the destructor relies on it to leave another
  // batch's transaction alone.
  owns_ = true;
}

// The owner commits when its scope ends, also on an early return, so statements that ran before a
// failed one are committed with the rest.
Service::persistBatch::~persistBatch() {
  if (!owns_) return;
  (void)service_.persistTx_->Commit();
  // Emptied so that later statements run on the store again and the next batch can open its own
  // transaction.
  service_.persistTx_.reset();
}

// Writes the whole row from state_ whichever field changed. The caller holds the lock, since the
// bound values point into state_. Without a store the history lives in memory alone and this
// succeeds.
Result<void> Service::persistCountersLocked() {
  if (store_ == nullptr) return {};
  const auto& columns = counterColumns();
  // One slot per column, used by the time columns. The fixed array matters: the values hold views
  // into these strings, and a growing vector could move short strings and leave the views
  // dangling.
  std::array<std::string, 61> timeTexts;
  std::vector<sqlite::Value> values;
  values.reserve(columns.size());
  // The texts bind as views of state_, which the lock holds still until the statement ran.
  for (size_t i = 0; i < columns.size(); ++i) {
    values.push_back(columnValue(state_, columns[i], timeTexts[i]));
  }
  auto done = persistExec(persistTx_, *store_, Context::Background(), upsertCountersSQL(),
                          std::span<const sqlite::Value>(values));
  if (!done) return Fail(Errorf("persist connectivity runtime counters: %w", done.error()));
  return {};
}

// Adds the outcome and then trims the table to the cap. It opens no batch itself, so outside a
// caller's batch the two statements commit one by one, and a failed trim leaves the new row in
// place for a later trim to count.
Result<void> Service::persistOutcomeLocked(const AttemptOutcome& o) {
  if (store_ == nullptr) return {};
  const Context& ctx = Context::Background();
  auto inserted =
      persistExec(persistTx_, *store_, ctx,
                  Sprintf("INSERT INTO connectivity_outcome_history (%s) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          kOutcomeColumns),
                  nullableTimeString(o.At), o.Kind, o.Target, o.PeerID, o.RelayPath, o.Result,
                  o.Via, o.Strategy, o.WaitTimeout, o.PrimingAttempts, o.PrimingInterval, o.Error,
                  o.Duration, o.AckCandidates, nullableTimeString(o.AckAt));
  if (!inserted) return Fail(Errorf("insert connectivity outcome history: %w", inserted.error()));
  // Keeps the newest rows up to the cap and deletes the rest. With the table at the cap, one
  // insert makes one row too many and the oldest goes; among equal times the lower id counts as
  // older.
  auto trimmed =
      persistExec(persistTx_, *store_, ctx,
                  "DELETE FROM connectivity_outcome_history WHERE id NOT IN (SELECT id FROM "
                  "connectivity_outcome_history ORDER BY julianday(at) DESC, id DESC LIMIT ?)",
                  static_cast<int64_t>(kRecentOutcomesCap));
  if (!trimmed) return Fail(Errorf("trim connectivity outcome history: %w", trimmed.error()));
  return {};
}

// Rewrites the newest stored outcome of this kind and target that is not older than since, in
// place of adding a row. Kind, target and peer_id keep their stored values, and so does the id.
// When no row matches, the update touches nothing and still succeeds. The row count does not grow,
// so no trim follows.
Result<void> Service::persistMatchingOutcomeRewriteLocked(std::string_view kind,
                                                          std::string_view target, Time since,
                                                          const AttemptOutcome& o) {
  if (store_ == nullptr) return {};
  auto updated = persistExec(
      persistTx_, *store_, Context::Background(),
      "UPDATE connectivity_outcome_history SET at = ?, result = ?, via = ?, strategy = ?, "
      "relay_path = ?, duration_text = ?, wait_timeout = ?, priming_attempts = ?, "
      "priming_interval = ?, ack_candidates = ?, ack_at = ?, error_text = ? "
      "WHERE id = (SELECT id FROM connectivity_outcome_history WHERE kind = ? AND target = ? "
      "AND julianday(at) >= julianday(?) ORDER BY julianday(at) DESC, id DESC LIMIT 1)",
      nullableTimeString(o.At), o.Result, o.Via, o.Strategy, o.RelayPath, o.Duration, o.WaitTimeout,
      o.PrimingAttempts, o.PrimingInterval, o.AckCandidates, nullableTimeString(o.AckAt), o.Error,
      kind, target, nullableTimeString(since));
  if (!updated) {
    return Fail(Errorf("rewrite matching connectivity outcome history: %w", updated.error()));
  }
  return {};
}

// Appends a progress event and trims the list to its cap, in one transaction where one can be
// opened.
Result<void> Service::persistFileProgressLocked(const FileProgressEvent& e) {
  if (store_ == nullptr) return {};
  const Context& ctx = Context::Background();
  // The insert and the trim touch the same pages and commit together (in the note's batch when
  // there is one): a download notes every chunk on both sides.
  std::optional<persistBatch> own;
  // Left empty when the caller's batch is open, so that the caller decides when to commit.
  // Otherwise own commits as this method returns, on the error paths too. If no transaction could
  // be started, persistTx_ stays empty and both statements run on the store directly.
  if (!persistTx_) own.emplace(*this);
  auto inserted =
      persistExec(persistTx_, *store_, ctx,
                  Sprintf("INSERT INTO connectivity_file_progress_history (%s) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          kProgressColumns),
                  nullableTimeString(e.At), e.TransferID, e.Direction, e.Stage, e.PeerID, e.Bytes,
                  e.FileSize, e.ChunkIndex, e.ResumeOffset, e.Path, e.Error);
  if (!inserted) {
    return Fail(Errorf("insert connectivity file progress history: %w", inserted.error()));
  }
  // A failed trim keeps the record, as it would have on its own.
  auto trimmed = persistExec(
      persistTx_, *store_, ctx,
      "DELETE FROM connectivity_file_progress_history WHERE id NOT IN (SELECT id FROM "
      "connectivity_file_progress_history ORDER BY julianday(at) DESC, id DESC LIMIT ?)",
      static_cast<int64_t>(kRecentFileProgressCap));
  if (!trimmed) return Fail(Errorf("trim connectivity file progress history: %w", trimmed.error()));
  return {};
}

// Fills state_ from the database: counters first, then both lists, then the gaps. The order
// matters because restoreStateFromHistory fills a group only where the counter row left it empty;
// run earlier, it would see every group as empty.
Result<void> Service::loadPersistedHistory(const Context& ctx) {
  if (store_ == nullptr) return {};
  if (auto loaded = loadPersistedCounters(ctx); !loaded) return loaded;
  auto outcomes = listPersistedOutcomes(ctx, static_cast<int>(kRecentOutcomesCap));
  if (!outcomes) return Fail(outcomes.error());
  auto progress = listPersistedFileProgress(ctx, static_cast<int>(kRecentFileProgressCap));
  if (!progress) return Fail(progress.error());
  // Assigned after both queries succeeded, so a failure in the second does not leave one list
  // restored without the other. Counters loaded before that stay set.
  state_.RecentOutcomes = std::move(*outcomes);
  state_.RecentFileProgress = std::move(*progress);
  restoreStateFromHistory();
  return {};
}

// Loads the counter row in two passes: first it scans the columns into raw, then it assigns them
// to state_ stage by stage.
Result<void> Service::loadPersistedCounters(const Context& ctx) {
  auto row = store_->QueryRow(ctx, selectCountersSQL(), std::span<const sqlite::Value>());
  if (!row) {
    // A profile that has not saved counters yet has no row; state_ keeps its values and the load
    // succeeds.
    if (IsError(row.error(), sqlite::ErrNoRows)) return {};
    return Fail(Errorf("load connectivity runtime counters: %w", row.error()));
  }
  const auto& columns = counterColumns();
  // Every column is read before any field is set, so that a row that does not scan sets none.
  std::array<std::variant<int64_t, std::string>, 61> raw;
  for (size_t i = 0; i < columns.size(); ++i) {
    const sqlite::Value v = row->Column(static_cast<int>(i));
    // Times are stored as text and flags as integers, so the four member types come down to two
    // scan types. The assignment below must read the same alternative of raw that is chosen here.
    const bool text = std::holds_alternative<std::string State::*>(columns[i].field) ||
                      std::holds_alternative<Time State::*>(columns[i].field);
    if (text) {
      std::string s;
      if (auto r = sqlite::ScanValue(v, s); !r) {
        return Fail(Errorf("load connectivity runtime counters: %w", r.error()));
      }
      raw[i] = std::move(s);
    } else {
      int64_t n = 0;
      if (auto r = sqlite::ScanValue(v, n); !r) {
        return Fail(Errorf("load connectivity runtime counters: %w", r.error()));
      }
      raw[i] = n;
    }
  }
  // The stages decide what is left in place when a time does not parse, as the load stops there.
  // If last_delivery_at is bad, the counters, texts and both delivery flags are set already, while
  // the times, the hole-punch flag and the hole-punch times are not.
  for (restoreStage stage : {restoreStage::values, restoreStage::flags, restoreStage::times,
                             restoreStage::holePunchFlag, restoreStage::holePunchTimes}) {
    for (size_t i = 0; i < columns.size(); ++i) {
      const counterColumn& c = columns[i];
      if (c.stage != stage) continue;
      if (auto p = std::get_if<int64_t State::*>(&c.field)) {
        // p points at the member pointer held in the variant, so *p is the member pointer and .*
        // applies it to state_.
        state_.** p = std::get<int64_t>(raw[i]);
      } else if (auto p = std::get_if<std::string State::*>(&c.field)) {
        state_.** p = std::get<std::string>(raw[i]);
      } else if (auto p = std::get_if<bool State::*>(&c.field)) {
        // Any nonzero integer reads as true.
        state_.** p = std::get<int64_t>(raw[i]) != 0;
      } else if (auto p = std::get_if<Time State::*>(&c.field)) {
        auto t = parseNullableTimeString(std::get<std::string>(raw[i]));
        if (!t) {
          // Names the column, since the parse error alone would not tell which of the times was
          // bad.
          return Fail(Errorf("parse connectivity runtime counters %s: %w", c.name, t.error()));
        }
        state_.** p = *t;
      }
    }
  }
  return {};
}

// Returns the latest outcomes with the newest at the back, the order in which
// restoreStateFromHistory walks them from the end. With rows at times 1, 2 and 3 and a limit of 2,
// the inner query picks 3 and 2, and the outer one returns 2, 3.
Result<std::vector<AttemptOutcome>> Service::listPersistedOutcomes(const Context& ctx, int limit) {
  // The newest limit rows, handed out oldest first.
  auto rows = store_->Query(
      ctx,
      Sprintf("SELECT %s FROM (SELECT id, %s FROM connectivity_outcome_history "
              "ORDER BY julianday(at) DESC, id DESC LIMIT ?) ORDER BY julianday(at), id",
              kOutcomeColumns, kOutcomeColumns),
      static_cast<int64_t>(limit));
  if (!rows) return Fail(Errorf("query connectivity outcome history: %w", rows.error()));
  return sqlite::CollectRows(
      *rows, "iterate connectivity outcome history: %w",
      [](const sqlite::Rows& row) -> Result<AttemptOutcome> {
        AttemptOutcome o;
        std::string at;
        std::string ackAt;
        // The targets stand in the order of kOutcomeColumns; the two times are scanned as text and
        // parsed below.
        if (auto r = row.Scan(at, o.Kind, o.Target, o.PeerID, o.RelayPath, o.Result, o.Via,
                              o.Strategy, o.WaitTimeout, o.PrimingAttempts, o.PrimingInterval,
                              o.Error, o.Duration, o.AckCandidates, ackAt);
            !r) {
          return Fail(Errorf("scan connectivity outcome history: %w", r.error()));
        }
        // This time has to parse, while ack_at may be blank for an outcome without an
        // acknowledgement, which leaves AckAt at its zero value.
        auto parsed = ParseRFC3339(at);
        if (!parsed)
          return Fail(Errorf("parse connectivity outcome history at: %w", parsed.error()));
        o.At = *parsed;
        if (!TrimSpace(ackAt).empty()) {
          auto ack = ParseRFC3339(TrimSpace(ackAt));
          if (!ack) {
            return Fail(Errorf("parse connectivity outcome history ack_at: %w", ack.error()));
          }
          o.AckAt = *ack;
        }
        return o;
      });
}

// Works as listPersistedOutcomes does, over the progress table. The newest event ends up last,
// where restoreStateFromHistory takes it with back().
Result<std::vector<FileProgressEvent>> Service::listPersistedFileProgress(const Context& ctx,
                                                                          int limit) {
  auto rows = store_->Query(
      ctx,
      Sprintf("SELECT %s FROM (SELECT id, %s FROM connectivity_file_progress_history "
              "ORDER BY julianday(at) DESC, id DESC LIMIT ?) ORDER BY julianday(at), id",
              kProgressColumns, kProgressColumns),
      static_cast<int64_t>(limit));
  if (!rows) return Fail(Errorf("query connectivity file progress history: %w", rows.error()));
  return sqlite::CollectRows(
      *rows, "iterate connectivity file progress history: %w",
      [](const sqlite::Rows& row) -> Result<FileProgressEvent> {
        FileProgressEvent e;
        std::string at;
        if (auto r = row.Scan(at, e.TransferID, e.Direction, e.Stage, e.PeerID, e.Bytes, e.FileSize,
                              e.ChunkIndex, e.ResumeOffset, e.Path, e.Error);
            !r) {
          return Fail(Errorf("scan connectivity file progress history: %w", r.error()));
        }
        auto parsed = ParseRFC3339(at);
        if (!parsed) {
          return Fail(Errorf("parse connectivity file progress history at: %w", parsed.error()));
        }
        e.At = *parsed;
        return e;
      });
}

// Fills the "last ..." groups of state_ from the restored lists where the counter row gave
// nothing. It needs the counters and both lists in place, and changes state_ in memory without
// writing to the database.
void Service::restoreStateFromHistory() {
  connectivity::State& s = state_;
  bool dmSeen = false;
  bool channelSeen = false;
  bool receiptSeen = false;
  bool holePunchSeen = false;
  // A delivery group restores from the newest outcome of its kind, and only when the counter
  // row left it empty.
  auto restoreDelivery = [](connectivity::State& st, const AttemptOutcome& o,
                            const deliveryStats::Fields& f) {
    // A time or a target already there means the counter row covered this group. It is then left
    // whole, so that fields of two different deliveries are not mixed.
    if (!(st.*f.at).IsZero() || !(st.*f.target).empty()) return;
    st.*f.target = o.Target;
    st.*f.peer = o.PeerID;
    st.*f.via = o.Via;
    st.*f.at = o.At;
    // A group without a success flag has a null member pointer here. Any result other than
    // "failed" counts as a success, whichever way the delivery went.
    if (f.succeeded != nullptr) st.*f.succeeded = o.Result != "failed";
    st.*f.error = o.Error;
  };
  // Walks from the newest outcome back. The first one of a kind settles that kind even when its
  // group turns out to be filled, so an older outcome cannot take its place.
  for (auto it = s.RecentOutcomes.rbegin(); it != s.RecentOutcomes.rend(); ++it) {
    if (dmSeen && channelSeen && receiptSeen && holePunchSeen) break;
    const AttemptOutcome& o = *it;
    if (o.Kind == kOutcomeKindDM && !dmSeen) {
      dmSeen = true;
      restoreDelivery(s, o, stats_.dm.fields());
    } else if (o.Kind == kOutcomeKindChannel && !channelSeen) {
      channelSeen = true;
      restoreDelivery(s, o, stats_.channel.fields());
    } else if (o.Kind == kOutcomeKindReceipt && !receiptSeen) {
      receiptSeen = true;
      restoreDelivery(s, o, stats_.receipt.fields());
    }
    // Separate from the chain above, because a single outcome can be both the last delivery of its
    // kind and the last hole punch. A strategy text marks the outcomes that carry hole-punch
    // details.
    if (!o.Strategy.empty() && !holePunchSeen) {
      holePunchSeen = true;
      if (s.LastHolePunchAt.IsZero() && s.LastHolePunchStrategy.empty()) {
        s.LastHolePunchStrategy = o.Strategy;
        s.LastHolePunchWaitTimeout = o.WaitTimeout;
        s.LastHolePunchPrimingAttempts = o.PrimingAttempts;
        s.LastHolePunchPrimingInterval = o.PrimingInterval;
        s.LastHolePunchAckCandidates = o.AckCandidates;
        s.LastHolePunchAckAt = o.AckAt;
        s.LastHolePunchRelayPath = o.RelayPath;
        s.LastHolePunchPeerID = o.PeerID;
        s.LastHolePunchAt = o.At;
        // Stricter than the delivery flag: a message that got through with another result restores
        // its delivery as succeeded and the hole punch as not.
        s.LastHolePunchSucceeded = o.Result == "holepunched";
        s.LastHolePunchError = o.Error;
      }
    }
  }
  // The same rule as for the other groups: the newest event is used only when neither a time nor
  // an id came from the counter row.
  if (!s.RecentFileProgress.empty() && s.LastFileTransferAt.IsZero() &&
      s.LastFileTransferID.empty()) {
    applyLastFileTransferStateFromProgressEvent(s.RecentFileProgress.back());
  }
}

// Sets the last-transfer fields from one event, overwriting what was there; callers check first
// whether that is wanted. The progress text is not stored with the event but rebuilt from its byte
// count and file size.
void Service::applyLastFileTransferStateFromProgressEvent(const FileProgressEvent& e) {
  connectivity::State& s = state_;
  s.LastFileTransferID = e.TransferID;
  s.LastFileTransferPeerID = e.PeerID;
  s.LastFileTransferAt = e.At;
  s.LastFileTransferPath = e.Path;
  s.LastFileTransferError = e.Error;
  s.LastFileTransferProgress = fileProgressSummary(e.Bytes, e.FileSize);
  const std::string_view stage = TrimSpace(e.Stage);
  // These two stages end a transfer, so the chunk index and resume offset go back to 0.
  // "downloaded" is shown as "completed", while "served" keeps its name.
  if (stage == "served" || stage == "downloaded") {
    s.LastFileTransferStage = stage == "served" ? "served" : "completed";
    s.LastFileTransferChunkIndex = 0;
    s.LastFileTransferResumeOffset = 0;
  } else {
    // Any other stage keeps its trimmed text and its position: an event at chunk 7 restores chunk
    // index 7 along with its resume offset.
    s.LastFileTransferStage = std::string(stage);
    s.LastFileTransferChunkIndex = e.ChunkIndex;
    s.LastFileTransferResumeOffset = e.ResumeOffset;
  }
}

}  // namespace norvex::connectivity
