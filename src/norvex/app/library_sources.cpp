// What the application learns of each contact it downloads shared files from: the statistics
// per source and their score, and the downloads started from searches, whose outcomes are
// credited to their source once the transfer store shows them. Both live in the settings
// table, each as one JSON value, changed under sharedSourceMu_ from load to save.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/library_internal.h"
#include "norvex/app/modules_internal.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/files/service.h"

namespace norvex::app {
namespace {

using Json = nlohmann::ordered_json;

// In seconds, to compare with ageSeconds.
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 24 * kHour;

// Reads a time member; a missing or unreadable one is the zero time.
Time timeMember(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return Time();
  auto parsed = ParseRFC3339(it->get<std::string>());
  return parsed ? *parsed : Time();
}

// Only a JSON integer counts: a missing member, 1.5 or "3" all read as 0.
int64_t intMember(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

std::string textMember(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The stored object, or nothing for an empty, null or damaged value.
std::optional<Json> storedObject(std::string_view text) {
  if (TrimSpace(text).empty()) return std::nullopt;
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // The decoders call find on every member, so all of them must be objects. A single other value,
  // as in {"a": {}, "b": 5}, rejects the whole text.
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_object()) return std::nullopt;
  }
  return std::move(*parsed);
}

// The age in whole seconds; below zero counts as none.
int64_t ageSeconds(Time now, Time at) { return std::max<int64_t>(0, now.Unix() - at.Unix()); }

// The later of the two times; with only one kind of outcome, the time of that one.
Time lastActivity(const sharedSourceQuality& q) {
  return q.LastSuccessAt.After(q.LastFailureAt) ? q.LastSuccessAt : q.LastFailureAt;
}

}  // namespace

// Text that storedObject rejects gives an empty map rather than an error, so statistics start over
// instead of blocking searches and downloads.
sharedSourceQualityMap decodeSharedSourceQuality(std::string_view text) {
  sharedSourceQualityMap map;
  auto object = storedObject(text);
  if (!object) return map;
  for (const auto& [fingerprint, j] : object->items()) {
    map[fingerprint] = sharedSourceQuality{
        .Successes = intMember(j, "successes"),
        .Failures = intMember(j, "failures"),
        .LastSuccessAt = timeMember(j, "last_success_at"),
        .LastFailureAt = timeMember(j, "last_failure_at"),
        .CompletedBytes = intMember(j, "completed_bytes"),
        .CompletedDurationNanos = intMember(j, "completed_duration_nanos"),
    };
  }
  return map;
}

// Writes the member names that decodeSharedSourceQuality reads, so the two must change together.
// Times are written even when zero.
std::string encodeSharedSourceQuality(const sharedSourceQualityMap& map) {
  Json out = Json::object();
  for (const auto& [fingerprint, q] : map) {
    Json j = Json::object();
    j["successes"] = q.Successes;
    j["failures"] = q.Failures;
    j["last_success_at"] = q.LastSuccessAt.FormatRFC3339Nano();
    j["last_failure_at"] = q.LastFailureAt.FormatRFC3339Nano();
    SetOptional(j, "completed_bytes", q.CompletedBytes);
    SetOptional(j, "completed_duration_nanos", q.CompletedDurationNanos);
    out[fingerprint] = std::move(j);
  }
  auto text = CanonicalJSON(out);
  return text ? *text : std::string("{}");
}

// Total bytes over total time in bytes per second, so large downloads weigh more than small ones.
// Below 262144 bytes in total, or without a duration, the rate is 0, meaning not known. For
// example, 10485760 bytes in 2000000000 ns give 5242880.
int64_t sharedSourceAverageRate(const sharedSourceQuality& q) {
  if (q.CompletedBytes < 262144 || q.CompletedDurationNanos <= 0) return 0;
  return static_cast<int64_t>(static_cast<double>(q.CompletedBytes) /
                              (static_cast<double>(q.CompletedDurationNanos) / 1e9));
}

void applySharedSourceQualityOutcome(sharedSourceQualityMap& map, std::string_view fingerprint,
                                     bool success, Time at, int64_t bytes, int64_t durationNanos) {
  // Creates an empty record for a fingerprint seen for the first time.
  sharedSourceQuality& q = map[std::string(fingerprint)];
  if (success) {
    q.Successes++;
    q.LastSuccessAt = at;
    // Only successes add to the bytes and the duration, so failures never change the average rate.
    if (bytes > 0) q.CompletedBytes += bytes;
    if (durationNanos > 0) q.CompletedDurationNanos += durationNanos;
  } else {
    q.Failures++;
    q.LastFailureAt = at;
  }
}

// Best first, by the balanced score with no contact favoured, so the order does not depend on the
// preference of any one search. Ties go to the latest activity, then the fingerprint.
void sortSharedSourceEntries(std::vector<sharedSourceQualityEntry>& entries, Time now) {
  std::ranges::stable_sort(entries, [now](const auto& a, const auto& b) {
    const int64_t sa = sharedSourceQualityScore(false, now, "balanced", a.Quality);
    const int64_t sb = sharedSourceQualityScore(false, now, "balanced", b.Quality);
    if (sa != sb) return sa > sb;
    const Time la = lastActivity(a.Quality);
    const Time lb = lastActivity(b.Quality);
    if (la != lb) return la.After(lb);
    return a.Fingerprint < b.Fingerprint;
  });
}

// Keeps the kSharedSourceQualityCap best records and drops the rest. A dropped contact is
// afterwards treated like one never downloaded from.
void pruneSharedSourceQuality(sharedSourceQualityMap& map) {
  if (map.size() <= kSharedSourceQualityCap) return;
  std::vector<sharedSourceQualityEntry> entries;
  entries.reserve(map.size());
  for (const auto& [fingerprint, q] : map) entries.push_back({fingerprint, q});
  sortSharedSourceEntries(entries, Time::Now());
  for (size_t i = kSharedSourceQualityCap; i < entries.size(); ++i) {
    map.erase(entries[i].Fingerprint);
  }
}

// Lets the latest outcomes outweigh the totals. With 2 successes and 1 failure, the last success
// 30 minutes ago and the last failure 3 hours ago, the score is 36 - 45 + 120 - 55 = 56.
int64_t recentSourceQualityScore(Time now, const sharedSourceQuality& q) {
  int64_t score = 18 * q.Successes - 45 * q.Failures;
  if (!q.LastSuccessAt.IsZero()) {
    const int64_t age = ageSeconds(now, q.LastSuccessAt);
    // The limits are inclusive, so exactly one hour still adds 120. A time ahead of now has age 0
    // and counts as just happened.
    score += age <= kHour       ? 120
             : age <= 6 * kHour ? 70
             : age <= kDay      ? 30
             : age <= 7 * kDay  ? 10
                                : 0;
  }
  if (!q.LastFailureAt.IsZero()) {
    const int64_t age = ageSeconds(now, q.LastFailureAt);
    score -= age <= kHour       ? 100
             : age <= 6 * kHour ? 55
             : age <= kDay      ? 24
             : age <= 7 * kDay  ? 12
                                : 0;
  }
  return score;
}

// Take 3 successes, 1 failure, the last success 2 hours ago, the last failure 2 days ago and a
// rate of 5242880. Then base is 300 - 80 + 30 + 20 - 10 = 260 and bonus is 24. Balanced gives 284,
// fastest 260 + 144 = 404, reliable 520 + 12 = 532 and recent 67 + 24 = 91.
int64_t sharedSourceQualityScore(bool favoured, Time now, std::string_view preference,
                                 const sharedSourceQuality& q) {
  int64_t base = 100 * q.Successes - 80 * q.Failures;
  // The 30 are for a contact whose latest outcome was a success; equal times do not earn them.
  if (!q.LastSuccessAt.IsZero() &&
      (q.LastFailureAt.IsZero() || q.LastSuccessAt.After(q.LastFailureAt))) {
    base += 30;
  }
  if (!q.LastSuccessAt.IsZero()) {
    const int64_t age = ageSeconds(now, q.LastSuccessAt);
    base += age <= kDay ? 20 : age <= 7 * kDay ? 8 : 0;
  }
  if (!q.LastFailureAt.IsZero()) {
    const int64_t age = ageSeconds(now, q.LastFailureAt);
    base -= age <= kDay ? 25 : age <= 7 * kDay ? 10 : 0;
  }
  const int64_t rate = sharedSourceAverageRate(q);
  // A rate of 0 means not known and must not cost points, so the penalty starts at 1. Rates from
  // 131072 to 524287 are neutral too.
  const int64_t bonus = rate >= 8388608                 ? 35
                        : rate >= 2097152               ? 24
                        : rate >= 524288                ? 12
                        : (rate >= 1 && rate <= 131071) ? -6
                                                        : 0;
  int64_t score = 0;
  if (preference == "fastest") {
    // The rate can now move the score by -36 to 210, as much as about two successes.
    score = base + 6 * bonus;
  } else if (preference == "reliable") {
    // Doubles the weight of the outcomes and halves that of the rate; the division drops the
    // fraction, so 35 becomes 17.
    score = 2 * base + bonus / 2;
  } else if (preference == "recent") {
    // Does not use base at all: the totals and ages are weighed anew by recentSourceQualityScore.
    score = recentSourceQualityScore(now, q) + bonus;
  } else {
    score = base + bonus;
  }
  // Small enough to decide only between nearly equal contacts.
  return favoured ? score + 5 : score;
}

// The keys are transfer ids. As with the statistics, text that cannot be read gives an empty map.
sharedSourceTransferMap decodeSharedSourceTransfers(std::string_view text) {
  sharedSourceTransferMap map;
  auto object = storedObject(text);
  if (!object) return map;
  for (const auto& [id, j] : object->items()) {
    auto dir = j.find("is_dir");
    map[id] = sharedSourceTransferObservation{
        .Fingerprint = textMember(j, "fingerprint"),
        .ItemID = textMember(j, "item_id"),
        .RootID = textMember(j, "root_id"),
        .RelativePath = textMember(j, "relative_path"),
        .ItemName = textMember(j, "item_name"),
        .IsDir = dir != j.end() && dir->is_boolean() && dir->get<bool>(),
        .QueuedAt = timeMember(j, "queued_at"),
        .LastRecordedStatus = textMember(j, "last_recorded_status"),
    };
  }
  return map;
}

std::string encodeSharedSourceTransfers(const sharedSourceTransferMap& map) {
  Json out = Json::object();
  for (const auto& [id, o] : map) {
    Json j = Json::object();
    j["fingerprint"] = o.Fingerprint;
    SetOptional(j, "item_id", o.ItemID);
    SetOptional(j, "root_id", o.RootID);
    SetOptional(j, "relative_path", o.RelativePath);
    SetOptional(j, "item_name", o.ItemName);
    SetOptional(j, "is_dir", o.IsDir);
    j["queued_at"] = o.QueuedAt.FormatRFC3339Nano();
    SetOptional(j, "last_recorded_status", o.LastRecordedStatus);
    out[id] = std::move(j);
  }
  auto text = CanonicalJSON(out);
  return text ? *text : std::string("{}");
}

// Drops entries by age first, then the oldest beyond the cap, so expired ones do not take places
// from others. An entry without a queue time is not dropped for its age.
void pruneSharedSourceTransfers(sharedSourceTransferMap& map, Time now) {
  std::erase_if(map, [now](const auto& entry) {
    const Time queued = entry.second.QueuedAt;
    return !queued.IsZero() && now.Sub(queued) > kSharedSourceTransferMaxAge;
  });
  if (map.size() <= kSharedSourceTransfersCap) return;
  std::vector<std::pair<std::string, Time>> order;
  order.reserve(map.size());
  for (const auto& [id, o] : map) order.emplace_back(id, o.QueuedAt);
  std::ranges::stable_sort(order, [](const auto& a, const auto& b) {
    // Newest first, so what lies past the cap is the oldest; equal times are settled by id to keep
    // the choice repeatable.
    if (a.second != b.second) return a.second.After(b.second);
    return a.first < b.first;
  });
  for (size_t i = kSharedSourceTransfersCap; i < order.size(); ++i) map.erase(order[i].first);
}

// --- The stored forms, under sharedSourceMu_. ---

Result<sharedSourceQualityMap> LibraryImpl::loadSharedSourceQualityLocked(const Context& ctx) {
  // Does not take sharedSourceMu_ itself: the caller holds it, and keeps it until the matching
  // save if it changes the map.
  auto text = app_.LoadUISetting(ctx, kSharedSourceQualityKey);
  if (!text) return Fail(text.error());
  return decodeSharedSourceQuality(*text);
}

Result<void> LibraryImpl::saveSharedSourceQualityLocked(const Context& ctx,
                                                        const sharedSourceQualityMap& map) {
  return app_.SaveUISetting(ctx, kSharedSourceQualityKey, encodeSharedSourceQuality(map));
}

// For readers that want only a snapshot; it takes the lock itself, so code that already holds it
// calls the Locked form.
Result<sharedSourceQualityMap> LibraryImpl::loadSharedSourceQuality(const Context& ctx) {
  std::lock_guard lock(sharedSourceMu_);
  return loadSharedSourceQualityLocked(ctx);
}

// Credits one outcome directly, without a tracked transfer. A blank fingerprint is ignored and
// counts as success.
Result<void> LibraryImpl::recordSharedSourceOutcome(const Context& ctx,
                                                    std::string_view fingerprint, bool success,
                                                    Time at) {
  const std::string fp(TrimSpace(fingerprint));
  if (fp.empty()) return {};
  // Held from load to save, so that two outcomes recorded at once cannot overwrite each other.
  std::lock_guard lock(sharedSourceMu_);
  auto map = loadSharedSourceQualityLocked(ctx);
  if (!map) return Fail(map.error());
  // No bytes or duration are passed, so the average rate stays as it was.
  applySharedSourceQualityOutcome(*map, fp, success, at, 0, 0);
  pruneSharedSourceQuality(*map);
  return saveSharedSourceQualityLocked(ctx, *map);
}

Result<sharedSourceTransferMap> LibraryImpl::loadSharedSourceTransfersLocked(const Context& ctx) {
  auto text = app_.LoadUISetting(ctx, kSharedSourceTransfersKey);
  if (!text) return Fail(text.error());
  return decodeSharedSourceTransfers(*text);
}

Result<void> LibraryImpl::saveSharedSourceTransfersLocked(const Context& ctx,
                                                          const sharedSourceTransferMap& map) {
  return app_.SaveUISetting(ctx, kSharedSourceTransfersKey, encodeSharedSourceTransfers(map));
}

Result<sharedSourceTransferMap> LibraryImpl::loadSharedSourceTransfers(const Context& ctx) {
  std::lock_guard lock(sharedSourceMu_);
  return loadSharedSourceTransfersLocked(ctx);
}

// Remembers which source each transfer came from, so that its outcome can be credited later.
// Nothing is stored for a blank fingerprint or an empty list.
Result<void> LibraryImpl::trackSharedSourceTransfers(const Context& ctx,
                                                     const std::vector<files::Transfer>& transfers,
                                                     Time queuedAt,
                                                     const shares::TrustedSearchSource& source) {
  const std::string fp(TrimSpace(source.Fingerprint));
  if (fp.empty() || transfers.empty()) return {};
  // Both the measured duration and the expiry count from this time, so it must not be zero.
  if (queuedAt.IsZero()) queuedAt = app_.clock_.Now();
  std::lock_guard lock(sharedSourceMu_);
  auto map = loadSharedSourceTransfersLocked(ctx);
  if (!map) return Fail(map.error());
  for (const auto& t : transfers) {
    const std::string id(TrimSpace(t.TransferID));
    // The id is the key and what the store is later searched by, so a transfer without one cannot
    // be followed. A known id is overwritten, which also clears its recorded status.
    if (id.empty()) continue;
    (*map)[id] = sharedSourceTransferObservation{
        .Fingerprint = fp,
        .ItemID = std::string(TrimSpace(source.Item.ItemID)),
        .RootID = std::string(TrimSpace(source.Item.RootID)),
        .RelativePath = std::string(TrimSpace(source.Item.RelativePath)),
        .ItemName = std::string(TrimSpace(source.Item.Name)),
        .IsDir = source.Item.IsDir,
        .QueuedAt = queuedAt,
    };
  }
  pruneSharedSourceTransfers(*map, app_.clock_.Now());
  return saveSharedSourceTransfersLocked(ctx, *map);
}

// Works in two phases. The first takes a snapshot and looks up every transfer without holding the
// lock, sorting what it finds into completions, failures and stale ids; the second applies these
// under the lock. Transfers still under way are left for a later run.
Result<void> LibraryImpl::reconcileTrackedSharedSourceTransfers(const Context& ctx) {
  auto tracked = loadSharedSourceTransfers(ctx);
  if (!tracked) return Fail(tracked.error());
  if (tracked->empty()) return {};
  const Time now = app_.clock_.Now();
  const files::Service store(*app_.store_, app_.storageKey_, app_.clock_);
  std::vector<sharedSourceOutcome> completions;
  std::vector<sharedSourceOutcome> failures;
  std::vector<std::string> stale;
  for (const auto& [id, o] : *tracked) {
    auto found = store.LookupByTransferID(ctx, id);
    // One failed lookup ends the run before anything is changed, so what was collected so far is
    // found again next time.
    if (!found) return Fail(found.error());
    const bool old = now.Sub(o.QueuedAt) > kSharedSourceTransferMaxAge;
    if (!found->has_value()) {
      // A transfer missing from the store is given up only when it is old or has no queue time; a
      // younger one stays tracked and is looked up again.
      if (o.QueuedAt.IsZero() || old) stale.push_back(id);
      continue;
    }
    const files::Transfer& t = **found;
    const Time at = t.UpdatedAt.IsZero() ? now : t.UpdatedAt;
    const std::string status(TrimSpace(t.Status));
    if (status == "downloaded") {
      // The entry stays in the map after crediting, and its recorded status keeps it from being
      // credited twice. A transfer that failed and later completes has a different status, so it
      // counts once as a failure and once as a success.
      if (o.LastRecordedStatus == "downloaded") continue;
      int64_t duration = at.Sub(o.QueuedAt).count();
      // A duration of zero or less, as when the clock was set back, counts as one second, so the
      // bytes never come without a time to divide by.
      if (duration <= 0) duration = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
      completions.push_back(
          {id, std::string(TrimSpace(o.Fingerprint)), at, t.BytesTransferred, duration});
    } else if (status == "download_failed") {
      if (o.LastRecordedStatus == "download_failed") continue;
      failures.push_back({id, std::string(TrimSpace(o.Fingerprint)), at});
    } else if (!o.QueuedAt.IsZero() && old) {
      stale.push_back(id);
    }
  }
  // Avoids taking the lock and writing both settings when there is nothing to change.
  if (completions.empty() && failures.empty() && stale.empty()) return {};

  // The second phase reads both values again under the lock, so that an outcome two
  // reconciliations collected is credited once.
  std::lock_guard lock(sharedSourceMu_);
  auto stats = loadSharedSourceQualityLocked(ctx);
  if (!stats) return Fail(stats.error());
  auto current = loadSharedSourceTransfersLocked(ctx);
  if (!current) return Fail(current.error());
  for (const auto& c : completions) {
    auto it = current->find(c.TransferID);
    // Another run may have credited or removed this transfer since the snapshot, so the entry as
    // it is now decides, and its fingerprint is the one credited.
    if (it == current->end() || it->second.LastRecordedStatus == "downloaded") continue;
    applySharedSourceQualityOutcome(*stats, TrimSpace(it->second.Fingerprint), true, c.At, c.Bytes,
                                    c.DurationNanos);
    it->second.LastRecordedStatus = "downloaded";
  }
  // A transfer had one status when it was looked up, so no id is in both lists.
  for (const auto& f : failures) {
    auto it = current->find(f.TransferID);
    if (it == current->end() || it->second.LastRecordedStatus == "download_failed") continue;
    applySharedSourceQualityOutcome(*stats, TrimSpace(it->second.Fingerprint), false, f.At, 0, 0);
    it->second.LastRecordedStatus = "download_failed";
  }
  // Erasing an id that another run already removed does nothing.
  for (const auto& id : stale) current->erase(id);
  pruneSharedSourceQuality(*stats);
  pruneSharedSourceTransfers(*current, now);
  // The statistics are written first. If that fails, the recorded statuses are not written either,
  // so the same outcomes are collected again by the next run.
  if (auto saved = saveSharedSourceQualityLocked(ctx, *stats); !saved) return saved;
  return saveSharedSourceTransfersLocked(ctx, *current);
}

void LibraryImpl::reconcileSharedSourceTransfersJob(const Context& ctx) {
  // A run cut short is told as well: the job has no limit of its own, so its end is the
  // program's, and the outcomes it did not credit wait for the next start.
  if (auto done = reconcileTrackedSharedSourceTransfers(ctx); !done) {
    // A job has no caller to hand the error to, so it goes to the log.
    app_.logger_.Warn("reconcile shared source transfers", {{"error", done.error()}});
  }
}

Result<std::vector<SharedSourceTransferLink>> LibraryImpl::SharedSourceTransferLinks(
    const Context& ctx) {
  // Makes the recorded statuses in the links match what the store shows now.
  if (auto reconciled = reconcileTrackedSharedSourceTransfers(ctx); !reconciled) {
    return Fail(reconciled.error());
  }
  auto tracked = loadSharedSourceTransfers(ctx);
  if (!tracked) return Fail(tracked.error());
  std::vector<SharedSourceTransferLink> links;
  links.reserve(tracked->size());
  for (const auto& [id, o] : *tracked) {
    // A copy of each tracked entry with its texts trimmed, so the caller can use the list without
    // the lock.
    links.push_back(SharedSourceTransferLink{
        .TransferID = std::string(TrimSpace(id)),
        .Fingerprint = std::string(TrimSpace(o.Fingerprint)),
        .ItemID = std::string(TrimSpace(o.ItemID)),
        .RootID = std::string(TrimSpace(o.RootID)),
        .RelativePath = std::string(TrimSpace(o.RelativePath)),
        .ItemName = std::string(TrimSpace(o.ItemName)),
        .IsDir = o.IsDir,
        .QueuedAt = o.QueuedAt,
        .LastRecordedStatus = o.LastRecordedStatus,
    });
  }
  // Newest first; the id settles equal times, which are usual because all transfers of one
  // download share a queue time.
  std::ranges::stable_sort(links, [](const auto& a, const auto& b) {
    if (a.QueuedAt != b.QueuedAt) return a.QueuedAt.After(b.QueuedAt);
    return a.TransferID < b.TransferID;
  });
  return links;
}

}  // namespace norvex::app
