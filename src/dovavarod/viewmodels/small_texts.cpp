#include "dovavarod/viewmodels/small_texts.h"

#include <ctime>

#include "norvex/base/format.h"
#include "norvex/base/strconv.h"
#include "norvex/base/text.h"

namespace dovavarod::viewmodels {

using norvex::TrimSpace;

std::string labelOrDefault(std::string_view label, std::string_view fallback) {
  const std::string_view trimmed = TrimSpace(label);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

norvex::Result<int64_t> parseOptionalAge(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return int64_t{0};
  auto age = norvex::ParseInt(trimmed, 64);
  if (!age) return norvex::Fail(norvex::NewError("age must be a whole number"));
  if (*age < 0 || *age > 150)
    return norvex::Fail(norvex::NewError("age must be between 0 and 150"));
  return *age;
}

void upsertContact(std::vector<norvex::contacts::Contact>& contacts,
                   const norvex::contacts::Contact& contact) {
  const std::string_view fingerprint = TrimSpace(contact.Fingerprint);
  if (fingerprint.empty()) return;
  for (auto& existing : contacts) {
    if (TrimSpace(existing.Fingerprint) == fingerprint) {
      existing = contact;
      return;
    }
  }
  contacts.push_back(contact);
}

std::string formatBytes(int64_t bytes) {
  if (bytes < 1024) return norvex::Sprintf("%d B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return norvex::Sprintf("%.1f %s", value, kUnits[unit]);
}

std::string localMinuteText(norvex::Time t, bool withSeconds) {
  const time_t sec = static_cast<time_t>(t.Unix());
  struct tm tm {};
  localtime_r(&sec, &tm);
  std::string text = norvex::Sprintf("%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                                     tm.tm_mday, tm.tm_hour, tm.tm_min);
  if (withSeconds) text += norvex::Sprintf(":%02d", tm.tm_sec);
  return text;
}

std::string sharedLibrarySummaryText(const norvex::shares::LibraryStatus& status) {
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
  return norvex::Sprintf("%s  \u00b7  %d files  \u00b7  %d folders  \u00b7  %s",
                         labelOrDefault(root.Root.Label, root.Root.Path), root.Files,
                         root.Directories, formatBytes(root.TotalBytes));
}

std::string safeDownloadName(std::string_view peerName) {
  std::string_view name = TrimSpace(peerName);
  if (const size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos) {
    name = name.substr(cut + 1);
  }
  bool control = false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) control = true;
  }
  if (name.empty() || name == "." || name == ".." || control) return "download";
  return std::string(name);
}

}  // namespace dovavarod::viewmodels
