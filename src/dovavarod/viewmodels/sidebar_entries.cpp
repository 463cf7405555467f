/*
 * Turns the contacts and channels of a SidebarState into the rows of the sidebar. sidebarEntries
 * filters them by the search text and sorts them, sidebarSections splits the result into pinned
 * entries, messages and channels, and sidebarRows adds the headers, texts, heights and colours.
 * The later steps keep the order they are given, so sorting has to come first. Pins, drafts and
 * row positions are all looked up by entryKey. Lists and maps that are null in the state count as
 * empty, and null texts mean the English catalog.
 */
#include "dovavarod/viewmodels/sidebar_entries.h"

#include <algorithm>

#include "norvex/base/text.h"

namespace dovavarod::viewmodels {

using norvex::ToLower;
using norvex::TrimSpace;

namespace {

const std::string kSelectedTitle = "#ffffff";
const std::string kSelectedSecond = "rgba(255,255,255,0.86)";
const std::string kPlainTitle = "#37526c";
const std::string kPlainSecond = "#708397";

// Null for a null map as well as for a missing key. The result points into the map, so it holds
// only while that entry exists.
template <typename M>
const typename M::mapped_type* find(const M* map, const std::string& key) {
  if (map == nullptr) return nullptr;
  const auto it = map->find(key);
  return it == map->end() ? nullptr : &it->second;
}

// An entry with a blank id has an empty key and is never pinned.
bool pinned(const SidebarState& s, const sidebarEntry& e) {
  if (s.pinnedEntries == nullptr) return false;
  const std::string key = entryKey(e);
  return !key.empty() && s.pinnedEntries->contains(key);
}

// Only the candidate is folded here; the query has to arrive trimmed and in lower case.
bool containsFolded(std::string_view candidate, std::string_view query) {
  const std::string c = ToLower(TrimSpace(candidate));
  return !c.empty() && c.find(query) != std::string::npos;
}

}  // namespace

std::string sidebarEntry::ID() const {
  if (Kind == kKindChannel) return std::string(TrimSpace(Channel.ID));
  if (Kind == kKindContact) return std::string(TrimSpace(Contact.Fingerprint));
  return {};
}

// The kind in front keeps a contact and a channel with the same id apart. Kind "k" and id " 7 "
// give "k:7"; a blank id gives no key at all.
std::string entryKey(std::string_view kind, std::string_view id) {
  const std::string_view trimmed = TrimSpace(id);
  if (trimmed.empty()) return {};
  return std::string(kind) + ":" + std::string(trimmed);
}

std::string entryKey(const sidebarEntry& e) { return entryKey(e.Kind, e.ID()); }

bool sidebarEntryMatchesSearch(std::string_view search, const sidebarEntry& e) {
  const std::string query(TrimSpace(ToLower(TrimSpace(search))));
  // A blank search keeps every entry, whatever its kind.
  if (query.empty()) return true;
  if (e.Kind == kKindContact) {
    const auto& c = e.Contact;
    // One matching field is enough, but the query is searched for as a whole: "ann lee" does not
    // match "lee ann".
    return containsFolded(displayLabel(c), query) || containsFolded(c.Fingerprint, query) ||
           containsFolded(c.Nickname, query) || containsFolded(c.Description, query);
  }
  if (e.Kind == kKindChannel) {
    return containsFolded(e.Channel.Name, query) || containsFolded(e.Channel.ID, query);
  }
  return false;
}

std::string sidebarEntryLabel(const sidebarEntry& e) {
  if (e.Kind == kKindChannel) return channelDisplayLabel(e.Channel);
  if (e.Kind == kKindContact) return displayLabel(e.Contact);
  return {};
}

// Contacts and channels have separate maps; an entry of another kind has the zero time.
norvex::Time sidebarEntryActivity(const ActivityMap& contactActivity,
                                  const ActivityMap& channelActivity, const sidebarEntry& e) {
  if (e.Kind == kKindChannel) return activityOf(channelActivity, e.Channel.ID);
  if (e.Kind == kKindContact) return activityOf(contactActivity, e.Contact.Fingerprint);
  return {};
}

std::vector<sidebarEntry> sidebarEntries(const SidebarState& s, std::string_view search) {
  const std::string query(TrimSpace(ToLower(search)));
  std::vector<sidebarEntry> out;
  const auto keep = [&](sidebarEntry e) {
    if (sidebarEntryMatchesSearch(query, e)) out.push_back(std::move(e));
  };
  if (s.contacts != nullptr) {
    for (const auto& c : *s.contacts) keep({std::string(kKindContact), c, {}});
  }
  if (s.channels != nullptr) {
    for (const auto& ch : *s.channels) keep({std::string(kKindChannel), {}, ch});
  }
  // Gives the references below something to refer to when a map is null; being static, it outlives
  // the call.
  static const ActivityMap kNone;
  const ActivityMap& ca = s.contactActivity != nullptr ? *s.contactActivity : kNone;
  const ActivityMap& cha = s.channelActivity != nullptr ? *s.channelActivity : kNone;
  // The keys are computed once: the comparison runs n log n times.
  struct Key {
    bool pinned;
    norvex::Time activity;
    std::string label, id;
  };
  std::vector<Key> keys;
  keys.reserve(out.size());
  for (const auto& e : out) {
    // keys[i] belongs to out[i]. The sort moves only the indexes in order, so both vectors have to
    // stay as they are until it is done.
    keys.push_back(
        {pinned(s, e), sidebarEntryActivity(ca, cha, e), ToLower(sidebarEntryLabel(e)), e.ID()});
  }
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t i, size_t j) {
    const Key& a = keys[i];
    const Key& b = keys[j];
    // A pinned entry comes before an unpinned one however recent the other's activity is. After
    // that the latest activity decides, then the lower-case label, and the id or kind only when
    // the labels are equal.
    if (a.pinned != b.pinned) return a.pinned;
    if (a.activity != b.activity) return a.activity > b.activity;
    if (a.label != b.label) return a.label < b.label;
    if (out[i].Kind == out[j].Kind) return a.id < b.id;
    return out[i].Kind < out[j].Kind;
  });
  std::vector<sidebarEntry> sorted;
  sorted.reserve(out.size());
  // Each index occurs once in order, so no entry is moved twice.
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

std::vector<sidebarSection> sidebarSections(const SidebarState& s,
                                            const std::vector<sidebarEntry>& entries) {
  static const catalog::Catalog kEnglish = catalog::Text("en");
  const catalog::Catalog& texts = s.texts != nullptr ? *s.texts : kEnglish;
  sidebarSection pinnedSection{texts.PinnedSection, {}};
  sidebarSection messages{texts.MessagesSection, {}};
  sidebarSection channelSection{texts.Channels, {}};
  for (const auto& e : entries) {
    // Tested before the kind, so a pinned channel is listed under the pinned entries and not a
    // second time among the channels.
    if (pinned(s, e)) {
      pinnedSection.Entries.push_back(e);
    } else if (e.Kind == kKindChannel) {
      channelSection.Entries.push_back(e);
    } else {
      messages.Entries.push_back(e);
    }
  }
  std::vector<sidebarSection> out;
  for (auto* section : {&pinnedSection, &messages, &channelSection}) {
    // An empty section is dropped, so no header stands without rows below it.
    if (!section->Entries.empty()) out.push_back(std::move(*section));
  }
  return out;
}

std::vector<SidebarRow> sidebarRows(const SidebarState& s, const std::vector<sidebarEntry>& entries,
                                    std::string_view selectedKind, std::string_view selected,
                                    norvex::Time now, int* selectedRow) {
  static const catalog::Catalog kEnglish = catalog::Text("en");
  static const ActivityMap kNone;
  const catalog::Catalog& texts = s.texts != nullptr ? *s.texts : kEnglish;
  const ActivityMap& ca = s.contactActivity != nullptr ? *s.contactActivity : kNone;
  const ActivityMap& cha = s.channelActivity != nullptr ? *s.channelActivity : kNone;
  // A zero time stands for the current one, read once so that all the labels are relative to the
  // same moment.
  if (now.IsZero()) now = norvex::Time::Now();
  // Stays -1 when the selected entry is not among the rows.
  if (selectedRow != nullptr) *selectedRow = -1;
  std::map<std::string, int> position;
  // Rows refer to entries by their index in the caller's list, which differs from the row number
  // because of headers and regrouping. With an unpinned contact at 0 and a pinned channel at 1,
  // the rows are a header, entry 1, a header, entry 0. For equal keys emplace keeps the first
  // index.
  for (size_t i = 0; i < entries.size(); ++i) position.emplace(entryKey(entries[i]), i);

  std::vector<SidebarRow> rows;
  // Room for one header in each of at most three sections.
  rows.reserve(entries.size() + 3);
  for (const auto& section : sidebarSections(s, entries)) {
    SidebarRow header;
    header.header = true;
    header.title = std::string(TrimSpace(section.Title));
    header.height = 24;
    rows.push_back(std::move(header));
    for (const auto& e : section.Entries) {
      const std::string key = entryKey(e);
      const std::string* draftText = find(s.conversationDrafts, key);
      // A draft of white space alone counts as none and gives no badge.
      const std::string draft(draftText != nullptr ? TrimSpace(*draftText) : "");
      const std::string draftBadge = draft.empty() ? "" : texts.ContactDraftBadge;
      const std::string timeLabel = sidebarTimestampLabel(sidebarEntryActivity(ca, cha, e), now);
      const bool isPinned = pinned(s, e);
      SidebarRow row;
      const auto it = position.find(key);
      row.entryIndex = it == position.end() ? -1 : it->second;
      std::string preview;
      bool unread = false;
      bool requestBadge = false;
      if (e.Kind == kKindChannel) {
        row.title = "# " + channelDisplayLabel(e.Channel);
        preview = channelPreviewText(draft, s.identity, e.Channel.Joined, texts,
                                     find(s.channelPreviews, e.Channel.ID));
      } else {
        const auto& c = e.Contact;
        // The presence of the fingerprint is enough; the stored value is not looked at.
        unread = find(s.unreadInboundMessages, c.Fingerprint) != nullptr;
        requestBadge = s.pendingRequestContacts != nullptr &&
                       s.pendingRequestContacts->contains(c.Fingerprint);
        row.title = contactListRowTextWithBadges(
            unread, {requestBadge ? texts.ContactRequestBadge : "", draftBadge}, c);
        preview = contactPreviewText(draft, requestBadge, texts,
                                     find(s.conversationPreviews, c.Fingerprint));
      }
      row.second = sidebarSecondaryText(timeLabel, preview);
      // Done after the title is built, so the pin stands in front of the channel's "# ". A pinned
      // channel "news" with the badge "Draft" reads "\U0001F4CC # news  [Draft]".
      if (isPinned) row.title = "\U0001F4CC " + row.title;
      if (e.Kind == kKindChannel && !draftBadge.empty()) row.title += "  [" + draftBadge + "]";
      // A row without a second line is lower, 26 instead of 44.
      row.height = TrimSpace(row.second).empty() ? 26 : 44;
      row.italic = !draftBadge.empty() || requestBadge;
      // Only contacts set unread, so a channel always takes the next branch.
      if (unread) {
        row.bold = true;
        row.foreground = unreadContactAccent(s.theme);
        row.titleColor = row.foreground;
      } else if (e.Kind == kKindChannel) {
        row.bold = true;
        row.foreground = channelRowAccent(s.theme);
        row.titleColor = row.foreground;
      } else {
        row.titleColor = kPlainTitle;
      }
      row.secondColor = kPlainSecond;
      // Comes after the other colours so that the selection overrides them, the unread accent
      // included; bold and foreground stay as set. ID() is trimmed, so selected has to be passed
      // without outer spaces.
      if (e.Kind == selectedKind && e.ID() == selected) {
        row.titleColor = kSelectedTitle;
        row.secondColor = kSelectedSecond;
        // The row is not yet added, so the current size is the index it will get, headers counted.
        if (selectedRow != nullptr) *selectedRow = static_cast<int>(rows.size());
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace dovavarod::viewmodels
