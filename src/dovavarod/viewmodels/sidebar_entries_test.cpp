/*
 * Checks how the sidebar's entries are searched, ordered, split into sections and turned into
 * rows. Each test builds its own World, changes its public members, and passes a fresh state() to
 * the functions under test. Because that state holds pointers into the World, a change to a member
 * shows up in the next call without further setup. Expected values are written out as literal
 * keys, titles and colours, so a change to the sort rules, the default theme's accents or the
 * English texts has to be made here too.
 */
#include "dovavarod/viewmodels/sidebar_entries.h"

#include <gtest/gtest.h>

namespace dovavarod::viewmodels {
namespace {

using norvex::Time;
using norvex::channels::Channel;
using norvex::contacts::Contact;

Contact describedContact(std::string fp, std::string nick, std::string description = "") {
  Contact c;
  c.Fingerprint = std::move(fp);
  c.Nickname = std::move(nick);
  c.Description = std::move(description);
  return c;
}

Channel channel(std::string id, std::string name, bool joined = true) {
  Channel ch;
  ch.ID = std::move(id);
  ch.Name = std::move(name);
  ch.Joined = joined;
  return ch;
}

// Fixture with three contacts and two channels. Activity is given to fb, fc and chan-2 only, which
// leaves fa and chan-Xy to be ordered by label. The mixed-case id and description exercise the
// case-insensitive search.
struct World {
  std::vector<Contact> contacts{describedContact("fa", "alice", "Likes TEA"),
                                describedContact("fb", "Bob"), describedContact("fc", "carol")};
  std::vector<Channel> channels{channel("chan-Xy", "general"), channel("chan-2", "alpha")};
  ActivityMap contactActivity{{"fb", Time::FromUnix(300)}, {"fc", Time::FromUnix(100)}};
  ActivityMap channelActivity{{"chan-2", Time::FromUnix(200)}};
  std::set<std::string> pinned;
  std::map<std::string, std::string> drafts, unread;
  std::set<std::string> requests;
  catalog::Catalog texts = catalog::Text("en");

  // The returned state borrows the World's members, so the World must outlive it. The two preview
  // maps are not set and stay null, so the rows are built here without any message previews.
  SidebarState state() const {
    SidebarState s;
    s.contacts = &contacts;
    s.channels = &channels;
    s.contactActivity = &contactActivity;
    s.channelActivity = &channelActivity;
    s.unreadInboundMessages = &unread;
    s.pendingRequestContacts = &requests;
    s.conversationDrafts = &drafts;
    s.pinnedEntries = &pinned;
    s.theme = "default";
    s.texts = &texts;
    return s;
  }
  // Reduces the sorted entries to "kind:id" strings, so one comparison covers both which entries
  // matched and their order.
  std::vector<std::string> keys(std::string_view search) const {
    std::vector<std::string> out;
    for (const auto& e : sidebarEntries(state(), search)) out.push_back(entryKey(e));
    return out;
  }
};

TEST(SidebarEntries, SearchAndOrder) {
  World w;
  struct Case {
    std::string search;
    std::vector<std::string> want;
  };
  // With no search the times 300, 200 and 100 put fb, chan-2 and fc first; fa and chan-Xy have no
  // activity and follow by label, "alice" before "general". A blank query acts like an empty one,
  // " TEA " is found in a description, and "XY" in a channel id.
  const Case cases[] = {
      {"", {"contact:fb", "channel:chan-2", "contact:fc", "contact:fa", "channel:chan-Xy"}},
      {"   ", {"contact:fb", "channel:chan-2", "contact:fc", "contact:fa", "channel:chan-Xy"}},
      {" TEA ", {"contact:fa"}},
      {"XY", {"channel:chan-Xy"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(w.keys(c.search), c.want) << c.search;
  w.pinned = {"contact:fa", "channel:chan-Xy"};
  // The pinned entries come first even though neither has activity, and the rest keep their former
  // order.
  EXPECT_EQ(w.keys(""), (std::vector<std::string>{"contact:fa", "channel:chan-Xy", "contact:fb",
                                                  "channel:chan-2", "contact:fc"}));
  // Same label and activity: the kind decides between kinds, the id within one.
  w.contacts = {describedContact("z2", "same"), describedContact("z1", "same")};
  w.channels = {channel("y", "same")};
  w.pinned.clear();
  w.contactActivity.clear();
  w.channelActivity.clear();
  // The contacts are stored as z2, z1, so an order that merely kept the input would fail here.
  EXPECT_EQ(w.keys(""), (std::vector<std::string>{"channel:y", "contact:z1", "contact:z2"}));
}

TEST(SidebarEntries, SectionsWithoutEmptyOnes) {
  World w;
  // Captures the World by reference, so each call gathers again from its current contents and
  // gives "title:count" for each section.
  const auto titles = [&] {
    std::vector<std::string> out;
    for (const auto& s : sidebarSections(w.state(), sidebarEntries(w.state(), ""))) {
      out.push_back(s.Title + ":" + std::to_string(s.Entries.size()));
    }
    return out;
  };
  EXPECT_EQ(titles(), (std::vector<std::string>{"Messages:3", "Channels:2"}));
  w.pinned = {"contact:fb", "channel:chan-2"};
  // A pinned entry moves out of its own section instead of showing twice: 3 and 2 entries become 2
  // pinned, 2 and 1.
  EXPECT_EQ(titles(), (std::vector<std::string>{"Pinned:2", "Messages:2", "Channels:1"}));
  w.channels.clear();
  w.pinned = {"contact:fa", "contact:fb", "contact:fc"};
  EXPECT_EQ(titles(), (std::vector<std::string>{"Pinned:3"}));
  w.contacts.clear();
  EXPECT_TRUE(titles().empty());
}

TEST(SidebarEntries, RowsWithBadgesColoursAndSelection) {
  World w;
  w.contacts = {describedContact("fa", "alice"), describedContact("fb", "<b>Bob</b>")};
  // The base is a multiple of 86400 and so midnight UTC; 9 hours and 5 minutes later gives
  // "09:05", as now falls on the same day.
  w.contactActivity = {{"fb", Time::FromUnix(1767225600 + 9 * 3600 + 5 * 60)}};
  w.channelActivity.clear();
  w.channels = {channel("c1", "general", false)};
  w.unread = {{"fb", "m1"}};
  w.requests = {"fa"};
  // Drafts are keyed by entry key, whereas unread messages and requests are keyed by the bare
  // fingerprint.
  w.drafts = {{"contact:fa", " hello "}, {"channel:c1", "x"}};
  w.pinned = {"channel:c1"};
  int selectedRow = -2;
  const auto entries = sidebarEntries(w.state(), "");
  const auto rows = sidebarRows(w.state(), entries, "contact", "fa",
                                Time::FromUnix(1767225600 + 12 * 3600), &selectedRow);
  // Two headers and three entries: Pinned, c1, Messages, fb, fa.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_TRUE(rows[0].header);
  EXPECT_EQ(rows[0].title, "Pinned");
  EXPECT_EQ(rows[1].title, "\U0001F4CC # general  [draft]");
  EXPECT_EQ(rows[1].second, "Draft: x");
  EXPECT_TRUE(rows[1].bold);
  EXPECT_EQ(rows[1].titleColor, "#33597d");
  EXPECT_TRUE(rows[2].header);
  EXPECT_EQ(rows[2].title, "Messages");
  EXPECT_EQ(rows[3].title, "\u25cf \U0001F464 <b>Bob</b>");
  EXPECT_EQ(rows[3].second, "09:05");
  EXPECT_EQ(rows[3].titleColor, "#1f4f86");
  EXPECT_EQ(rows[3].foreground, "#1f4f86");
  EXPECT_EQ(rows[3].height, 44);
  EXPECT_EQ(rows[4].title, "\U0001F464 alice  [request]  [draft]");
  // fa has both a draft and a pending request; the draft wins the second line while both badges
  // stay in the title.
  EXPECT_EQ(rows[4].second, "Draft: hello");
  EXPECT_TRUE(rows[4].italic);
  EXPECT_FALSE(rows[4].bold);
  EXPECT_EQ(rows[4].titleColor, "#ffffff");
  EXPECT_EQ(rows[4].secondColor, "rgba(255,255,255,0.86)");
  EXPECT_EQ(selectedRow, 4);
  // Row 4 is not entry 4: headers take up rows, so the entry must be reached through entryIndex.
  EXPECT_EQ(entries[static_cast<size_t>(rows[4].entryIndex)].Contact.Fingerprint, "fa");
  // A request alone: the pending preview, italic; nothing at all: one line.
  w.drafts.clear();
  const auto plain = sidebarRows(w.state(), entries, "", "", Time(), &selectedRow);
  EXPECT_EQ(plain[4].second, "Chat request pending");
  EXPECT_TRUE(plain[4].italic);
  EXPECT_EQ(plain[4].titleColor, "#37526c");
  EXPECT_EQ(plain[1].second, "not joined");
  EXPECT_EQ(selectedRow, -1);
  w.requests.clear();
  // The selection output may be null when the caller does not need it.
  const auto bare = sidebarRows(w.state(), entries, "", "", Time(), nullptr);
  EXPECT_EQ(bare[4].second, "");
  EXPECT_EQ(bare[4].height, 26);
  EXPECT_FALSE(bare[4].italic);
}

}  // namespace
}  // namespace dovavarod::viewmodels
