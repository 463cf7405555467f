/*
 * Builds display texts for sizes, times and the state of the shared-folder index. The summary and
 * the row for one root both format their size with formatBytes, and the summary formats its index
 * time with localMinuteText. Nothing is stored between calls.
 */
#include "dovavarod/paths/library_texts.h"

#include <ctime>
#include <iterator>

#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::paths {

std::string formatBytes(int64_t bytes) {
  // Negative values also take this branch and are printed as plain bytes.
  if (bytes < 1024) return norvex::Sprintf("%d B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // The value starts in KB, so 1536 gives "1.5 KB" without a turn. The bound on unit stops at TB,
  // and larger sizes just grow: 5 << 50 bytes gives "5120.0 TB".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return norvex::Sprintf("%.1f %s", value, kUnits[unit]);
}

std::string localMinuteText(norvex::Time t, bool withSeconds) {
  const time_t sec = static_cast<time_t>(t.Unix());
  struct tm tm {};
  // localtime_r fills the caller's struct, where localtime would share one buffer between threads.
  localtime_r(&sec, &tm);
  std::string text = norvex::Sprintf("%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                                     tm.tm_mday, tm.tm_hour, tm.tm_min);
  if (withSeconds) text += norvex::Sprintf(":%02d", tm.tm_sec);
  return text;
}

std::string sharedLibrarySummaryText(const norvex::shares::LibraryStatus& status) {
  // Counts are ignored without roots, even when they are not zero.
  if (status.Roots.empty()) return "No shared folders configured yet.";
  std::string text =
      norvex::Sprintf("%d shared folders  \u00b7  %d files  \u00b7  %d folders  \u00b7  %s",
                      static_cast<int>(status.Roots.size()), status.Files, status.Directories,
                      formatBytes(status.TotalBytes));
  if (!status.IndexedAt.IsZero()) text += "  \u00b7  " + localMinuteText(status.IndexedAt);
  if (!status.Fresh) text += "  \u00b7  refreshing needed";
  return text;
}

std::string sharedRootRowText(const norvex::shares::RootStatus& root) {
  const std::string_view label = norvex::TrimSpace(root.Root.Label);
  return norvex::Sprintf("%s  \u00b7  %d files  \u00b7  %d folders  \u00b7  %s",
                         label.empty() ? std::string_view(root.Root.Path) : label, root.Files,
                         root.Directories, formatBytes(root.TotalBytes));
}

}  // namespace dovavarod::paths
