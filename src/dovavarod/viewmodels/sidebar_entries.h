#pragma once

// The sidebar's entries and rows: gathering with search, the order (pins, activity, label, id),
// the sections, and the rows the list draws with their texts, colours and fonts. Pure functions,
// safe from any thread.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dovavarod/catalog/catalog.h"
#include "dovavarod/viewmodels/sidebar_labels.h"

namespace dovavarod::viewmodels {

inline constexpr std::string_view kKindContact = "contact";
inline constexpr std::string_view kKindChannel = "channel";

// One entry of the sidebar: a contact or a channel.
struct sidebarEntry {
  std::string Kind;
  norvex::contacts::Contact Contact;
  norvex::channels::Channel Channel;

  // The trimmed channel id or fingerprint; empty for another kind.
  std::string ID() const;
};

struct sidebarSection {
  std::string Title;
  std::vector<sidebarEntry> Entries;
};

// Kind, ":" and the trimmed id; empty when the trimmed id is.
std::string entryKey(std::string_view kind, std::string_view id);
std::string entryKey(const sidebarEntry& e);

// The query lower-cased and trimmed; empty matches everything.
bool sidebarEntryMatchesSearch(std::string_view query, const sidebarEntry& e);
std::string sidebarEntryLabel(const sidebarEntry& e);
norvex::Time sidebarEntryActivity(const ActivityMap& contactActivity,
                                  const ActivityMap& channelActivity, const sidebarEntry& e);

// What gathering and the rows read of the window.
struct SidebarState {
  const std::vector<norvex::contacts::Contact>* contacts = nullptr;
  const std::vector<norvex::channels::Channel>* channels = nullptr;
  const ActivityMap* contactActivity = nullptr;
  const ActivityMap* channelActivity = nullptr;
  const std::map<std::string, norvex::messages::StoredMessage>* conversationPreviews = nullptr;
  const std::map<std::string, norvex::channels::Message>* channelPreviews = nullptr;
  const std::map<std::string, std::string>* unreadInboundMessages = nullptr;
  const std::set<std::string>* pendingRequestContacts = nullptr;
  const std::map<std::string, std::string>* conversationDrafts = nullptr;
  const std::set<std::string>* pinnedEntries = nullptr;
  std::string identity;
  std::string theme;
  const catalog::Catalog* texts = nullptr;
};

// The matching contacts then channels, sorted.
std::vector<sidebarEntry> sidebarEntries(const SidebarState& s, std::string_view search);
// Pinned, Messages, Channels, each only with entries.
std::vector<sidebarSection> sidebarSections(const SidebarState& s,
                                            const std::vector<sidebarEntry>& entries);

// One row of the list as drawn: a section header or an entry.
struct SidebarRow {
  bool header = false;
  int entryIndex = -1;  // position in the entries; -1 for a header
  std::string title;
  std::string second;
  std::string titleColor;
  std::string secondColor;
  bool italic = false;     // the second line, and the item's font when not bold
  bool bold = false;       // the item's own font
  std::string foreground;  // the item's foreground; empty for none
  int height = 0;          // the size hint's height
  friend bool operator==(const SidebarRow&, const SidebarRow&) = default;
};

// The rows of the sections, with the selected entry (kind and id as stored) drawn white; the
// time labels against now. selectedRow is the row of the selection, -1 when it is not shown.
std::vector<SidebarRow> sidebarRows(const SidebarState& s, const std::vector<sidebarEntry>& entries,
                                    std::string_view selectedKind, std::string_view selected,
                                    norvex::Time now, int* selectedRow);

}  // namespace dovavarod::viewmodels
