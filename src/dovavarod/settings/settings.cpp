/*
 * Converts the settings record to and from stored text through one table, in which an entry pairs
 * a key with the function that reads it and the function that writes it. Load starts from a
 * default record and hands each stored text to its reader; Save walks the same table and stops at
 * the first write that fails. Language, theme, pins, paths and sort modes are normalised in both
 * directions, so an odd value is corrected whether it comes from the store or from the interface.
 * The table and the key list are built on first use and only read afterwards.
 */
#include "dovavarod/settings/settings.h"

#include <algorithm>
#include <set>

#include "dovavarod/catalog/catalog.h"
#include "dovavarod/theme/theme.h"
#include "norvex/base/text.h"

namespace dovavarod::settings {
namespace {

using norvex::Result;

// One stored key: how its text is read into the record and how the record writes it.
struct Field {
  // Only a view: the table's keys are string literals, which outlive it.
  std::string_view key;
  // The record already holds defaults when this runs, so a reader may leave its member as it is.
  std::function<void(GUISettings&, std::string_view)> read;
  std::function<std::string(const GUISettings&)> write;
};

std::string boolText(bool v) { return v ? "true" : "false"; }

std::string trimmed(std::string_view s) { return std::string(norvex::TrimSpace(s)); }

// Yields at least one entry: "" gives one empty string and "a\n" gives "a" and "". Callers drop
// the empty ones themselves.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    // substr takes a length, not an end position; npos takes the rest of the text.
    out.emplace_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Callers pass only non-empty entries, so an empty result means that there were none.
std::string joinLines(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += '\n';
    out += e;
  }
  return out;
}

// The member's present value serves as the fallback, so an empty or unknown text keeps the default
// that the record was built with.
Field boolField(std::string_view key, bool GUISettings::*member) {
  return {key,
          [member](GUISettings& s, std::string_view t) {
            s.*member = parseStoredBoolSetting(t, s.*member);
          },
          [member](const GUISettings& s) { return boolText(s.*member); }};
}

Field pathField(std::string_view key, std::string GUISettings::*member) {
  return {key, [member](GUISettings& s, std::string_view t) { s.*member = trimmed(t); },
          [member](const GUISettings& s) { return trimmed(s.*member); }};
}

// Reading an empty text also runs the normaliser, so a key never stored yields that normaliser's
// own default.
Field sortField(std::string_view key, std::string GUISettings::*member,
                std::string (*normalize)(std::string_view)) {
  return {key,
          [member, normalize](GUISettings& s, std::string_view t) { s.*member = normalize(t); },
          [member, normalize](const GUISettings& s) { return normalize(s.*member); }};
}

// The order here decides what a failed save leaves behind: keys above the failing one hold new
// values, those below it old ones.
const std::vector<Field>& fields() {
  static const std::vector<Field> table = {
      {"dovavarod.language",
       [](GUISettings& s, std::string_view t) { s.Language = catalog::NormalizeLanguage(t); },
       [](const GUISettings& s) { return catalog::NormalizeLanguage(s.Language); }},
      boolField("dovavarod.tray_notifications", &GUISettings::TrayNotifications),
      boolField("dovavarod.quick_reply_popup", &GUISettings::QuickReplyPopup),
      boolField("dovavarod.hide_to_tray_on_close", &GUISettings::HideToTrayOnClose),
      boolField("dovavarod.getting_started_on_startup", &GUISettings::ShowGettingStarted),
      {"dovavarod.theme",
       [](GUISettings& s, std::string_view t) { s.Theme = theme::normalizeTheme(t); },
       [](const GUISettings& s) { return theme::normalizeTheme(s.Theme); }},
      {"dovavarod.pinned_entries",
       [](GUISettings& s, std::string_view t) {
         s.PinnedEntries = normalizePinnedEntries(splitLines(t));
       },
       [](const GUISettings& s) { return joinLines(normalizePinnedEntries(s.PinnedEntries)); }},
      pathField("dovavarod.last_send_directory", &GUISettings::LastSendDirectory),
      pathField("dovavarod.last_download_directory", &GUISettings::LastDownloadDir),
      pathField("dovavarod.last_share_root_directory", &GUISettings::LastShareRootDir),
      sortField("dovavarod.files_sort", &GUISettings::FilesSort, normalizeTransferListSortMode),
      sortField("dovavarod.local_shares_sort", &GUISettings::LocalSharesSort,
                normalizeShareListSortMode),
      sortField("dovavarod.remote_shares_sort", &GUISettings::RemoteSharesSort,
                normalizeShareListSortMode),
      sortField("dovavarod.remote_transfers_sort", &GUISettings::RemoteTransfersSort,
                normalizeTransferListSortMode),
      // One "id token" line per request; "-" for a run that had seen none, so that it differs
      // from a key never written.
      {"dovavarod.seen_requests",
       [](GUISettings& s, std::string_view t) {
         // Empty text is a key never written, which must stay apart from a recorded empty map.
         if (norvex::TrimSpace(t).empty()) {
           s.SeenRequests.reset();
           return;
         }
         std::map<std::string, std::string> seen;
         for (const std::string& line : splitLines(t)) {
           const std::string_view l = norvex::TrimSpace(line);
           const size_t blank = l.find(' ');
           // The "-" marker has no blank and is skipped here, which leaves an empty but present
           // map.
           if (blank == std::string_view::npos) continue;
           const std::string_view id = norvex::TrimSpace(l.substr(0, blank));
           const std::string_view token = norvex::TrimSpace(l.substr(blank + 1));
           // Only the first blank splits the line, so a token may contain blanks; when an id
           // repeats, the later line wins.
           if (!id.empty() && !token.empty()) seen[std::string(id)] = std::string(token);
         }
         s.SeenRequests = std::move(seen);
       },
       [](const GUISettings& s) -> std::string {
         // Mirrors the reader's cases: no map becomes "", an empty map "-", and anything else one
         // line per request.
         if (!s.SeenRequests) return "";
         if (s.SeenRequests->empty()) return "-";
         std::vector<std::string> lines;
         for (const auto& [id, token] : *s.SeenRequests) lines.push_back(id + " " + token);
         return joinLines(lines);
       }},
  };
  return table;
}

std::string lowerTrimmed(std::string_view s) { return norvex::ToLower(norvex::TrimSpace(s)); }

}  // namespace

const std::vector<std::string_view>& settingKeys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    for (const auto& f : fields()) out.push_back(f.key);
    return out;
  }();
  return keys;
}

// A failed read skips the reader, while a key never stored still reaches it as empty text. The two
// can differ: the theme keeps its initial value in the first case and gets the normalised form of
// "" in the second.
GUISettings Load(const norvex::Context& ctx, KeyStore& store, bool relayServerEnabled) {
  GUISettings s;
  s.RelayServerEnabled = relayServerEnabled;
  for (const auto& f : fields()) {
    auto text = store.LoadUISetting(ctx, f.key);
    if (!text) continue;
    f.read(s, *text);
  }
  return s;
}

Result<void> Save(const norvex::Context& ctx, KeyStore& store, const GUISettings& s) {
  for (const auto& f : fields()) {
    if (auto saved = store.SaveUISetting(ctx, f.key, f.write(s)); !saved) return saved;
  }
  return {};
}

std::string normalizeTransferListSortMode(std::string_view mode) {
  std::string m = lowerTrimmed(mode);
  if (m == "name" || m == "state" || m == "largest") return m;
  return "newest";
}

// "state" is no mode for shares, so it becomes "name" here although the transfer lists accept it.
std::string normalizeShareListSortMode(std::string_view mode) {
  std::string m = lowerTrimmed(mode);
  if (m == "newest" || m == "largest") return m;
  return "name";
}

bool parseStoredBoolSetting(std::string_view text, bool fallback) {
  const std::string t = lowerTrimmed(text);
  if (t == "1" || t == "t" || t == "true") return true;
  if (t == "0" || t == "f" || t == "false") return false;
  return fallback;
}

// The set both sorts and removes duplicates. Trimming comes first, so " a" and "a" count as one
// entry: "b", " a", "b", "" gives "a", "b".
std::vector<std::string> normalizePinnedEntries(const std::vector<std::string>& entries) {
  std::set<std::string> kept;
  for (const auto& e : entries) {
    std::string t = trimmed(e);
    if (!t.empty()) kept.insert(std::move(t));
  }
  return {kept.begin(), kept.end()};
}

}  // namespace dovavarod::settings
