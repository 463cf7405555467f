/*
 * Builds display text from index snapshots, served peer activity, listing counts and selected
 * entries. The functions keep no state between calls. A root's row is its label followed by its
 * counts text, and both the index time and the activity times pass through one conversion, so they
 * follow the time zone of the process. Optional parts are appended after the fixed ones, each
 * behind the kDot separator.
 */
#include "dovavarod/viewmodels/local_library_texts.h"

#include <ctime>

#include "dovavarod/paths/library_texts.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "dovavarod/viewmodels/text_internal.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::viewmodels {

using norvex::Sprintf;
using norvex::TrimSpace;

namespace {

struct tm localParts(norvex::Time t) {
  const time_t sec = static_cast<time_t>(t.Unix());
  struct tm parts {};
  // localtime_r fills the caller's struct rather than a shared static one, so concurrent calls do
  // not overwrite each other's result.
  localtime_r(&sec, &parts);
  return parts;
}

// Limits the event lines only; the counter line comes on top of these.
constexpr size_t kActivityLines = 5;

}  // namespace

std::string formatLocalLibraryStatus(const norvex::shares::LibraryStatus& status) {
  // Tested before any total is read, so counts left over from removed roots are not shown.
  if (status.Roots.empty()) return "No shared folders configured yet.";
  std::string out =
      Sprintf("Indexed %d entries%s%d files%s%d folders%s%s", status.Entries, kDot, status.Files,
              kDot, status.Directories, kDot, paths::formatBytes(status.TotalBytes));
  if (!status.IndexedAt.IsZero()) {
    const struct tm p = localParts(status.IndexedAt);
    // tm_year counts from 1900 and tm_mon from 0: 126 and 2 print as 2026-03.
    out += kDot + Sprintf("%04d-%02d-%02d %02d:%02d", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday,
                          p.tm_hour, p.tm_min);
  }
  // Independent of the index time, so a library that was never indexed can still carry this note.
  if (!status.Fresh) out += std::string(kDot) + "refreshing needed";
  return out;
}

std::string formatLocalRootCounts(const norvex::shares::RootStatus& status) {
  return Sprintf("%d files%s%d folders%s%s", status.Files, kDot, status.Directories, kDot,
                 paths::formatBytes(status.TotalBytes));
}

std::string formatLocalRootRow(const norvex::shares::RootStatus& status) {
  return status.Root.Label + kDot + formatLocalRootCounts(status);
}

std::string formatSharedActivity(const std::optional<norvex::connectivity::State>& state) {
  // Without events the counters are left out too, even when they are not zero.
  if (!state || state->RecentSharedLibraryActivity.empty()) {
    return "No recent shared-library activity yet.";
  }
  std::vector<std::string> lines;
  lines.push_back(Sprintf("served %d queries%sfailures %d%sitems %d%soffers %d",
                          state->SharedLibraryQueriesServed, kDot,
                          state->SharedLibraryQueryFailures, kDot, state->SharedLibraryItemsServed,
                          kDot, state->SharedLibraryOffersPrepared));
  const auto& events = state->RecentSharedLibraryActivity;
  // The comparison guards an unsigned subtraction: 7 events start at index 2, while 3 minus 5
  // would wrap to a huge index.
  const size_t first = events.size() > kActivityLines ? events.size() - kActivityLines : 0;
  for (size_t i = first; i < events.size(); ++i) {
    const auto& e = events[i];
    const struct tm p = localParts(e.At);
    const std::string_view label = TrimSpace(e.PeerLabel);
    std::string line =
        Sprintf("%02d:%02d  %s  %s", p.tm_hour, p.tm_min,
                label.empty() ? shortFingerprint(e.Fingerprint) : std::string(label), e.Kind);
    // A query hides the path. Trimming only decides whether there is text; the query itself is
    // printed untrimmed.
    if (!TrimSpace(e.Query).empty()) {
      line += "  \u201c" + e.Query + "\u201d";
    } else if (!TrimSpace(e.RelativePath).empty()) {
      line += "  " + e.RelativePath;
    }
    if (e.Items > 0) line += kDot + Sprintf("%d items", e.Items);
    if (e.Offers > 0) line += kDot + Sprintf("%d offers", e.Offers);
    // Only the word is shown; the error's own text stays out of the line.
    if (!TrimSpace(e.Error).empty()) line += std::string(kDot) + "error";
    lines.push_back(std::move(line));
  }
  return norvex::Join(lines, "\n");
}

std::string localBrowseSummary(size_t items, bool truncated) {
  return Sprintf("%d items", items) + (truncated ? std::string(kDot) + "truncated" : "");
}

std::string localSearchSummary(std::string_view query, size_t matches, bool truncated) {
  // A blank query returns early, so truncated has no effect on it.
  if (TrimSpace(query).empty()) return Sprintf("%d indexed entries", matches);
  return Sprintf("%d matches", matches) + (truncated ? std::string(kDot) + "truncated" : "");
}

std::string formatSharedRootsAdded(std::string_view addedFormat,
                                   const std::vector<norvex::shares::Root>& added, int failed) {
  // addedFormat needs one %s for the path. An empty list takes the other branch and reads "Added 0
  // shared folders".
  std::string out = added.size() == 1 ? Sprintf(addedFormat, added.front().Path)
                                      : Sprintf("Added %d shared folders", added.size());
  if (failed > 0) out += kDot + Sprintf("%d failed", failed);
  return out;
}

std::string formatLocalSelectionSummary(const std::vector<norvex::shares::Entry>& entries) {
  int files = 0;
  int folders = 0;
  int64_t total = 0;
  // The conditional yields the chosen counter itself, so the increment lands in files or folders.
  for (const auto& e : entries) {
    (e.IsDir ? folders : files)++;
    total += e.SizeBytes;
  }
  std::string out =
      Sprintf("%d items selected\n%d files%s%d folders", entries.size(), files, kDot, folders);
  // Left out for a zero sum, as with a selection of empty files.
  if (total > 0) out += "\ntotal size: " + paths::formatBytes(total);
  return out;
}

}  // namespace dovavarod::viewmodels
