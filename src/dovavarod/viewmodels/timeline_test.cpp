/*
 * Pins the timeline rules at their edges: day headers around midnight, the twelve-minute group
 * gap, the merge of messages with transfer cards, channel authors, theme colours and delivery
 * texts. The helpers build records from a local clock time on one fixed day, under a time zone the
 * fixture sets before each test. Many inputs carry stray blanks, which shows where the code trims
 * and where it keeps text as stored.
 */
#include "dovavarod/viewmodels/timeline.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace dovavarod::viewmodels {
namespace {

using norvex::Time;
using norvex::channels::Message;
using norvex::files::Transfer;
using norvex::messages::StoredMessage;

// Local time is three hours ahead of UTC, without daylight saving, in every test here.
class Timeline : public ::testing::Test {
 protected:
  // The sign in a POSIX zone string is reversed, so -3 puts local time ahead of UTC. tzset has to
  // follow the change for the C library to notice it.
  void SetUp() override {
    ::setenv("TZ", "XST-3", 1);
    ::tzset();
  }
};

// 2026-03-04 (a Wednesday) at the local hour and minute, plus nanoseconds.
Time local(int hour, int minute, int64_t nsec = 0, int dayOffset = 0) {
  // The base is midnight UTC, so three hours come off the local hour: local(0, 0) is 21:00 UTC on
  // the day before. A day offset can be a plain 86400 seconds because this zone has no clock
  // changes.
  return Time::FromUnix(1772582400 + int64_t{dayOffset} * 86400 + (hour - 3) * 3600 + minute * 60,
                        nsec);
}

// The blanks around the state let the section test show that the builder trims it.
StoredMessage msg(std::string id, std::string dir, Time at, std::string body = "hi") {
  StoredMessage m;
  m.MessageID = std::move(id);
  m.Direction = std::move(dir);
  m.CreatedAt = at;
  m.BodyPlaintext = std::move(body);
  m.DeliveryState = " delivered ";
  return m;
}

Message chan(std::string sender, std::string label, std::string body, Time at) {
  Message m;
  m.SenderFingerprint = std::move(sender);
  m.SenderLabel = std::move(label);
  m.BodyPlaintext = std::move(body);
  m.CreatedAt = at;
  return m;
}

TEST_F(Timeline, DayHeaders) {
  // The header compares calendar dates and not elapsed hours. With now at 10:00, 23:59 the day
  // before is barely ten hours back and still reads "Yesterday".
  const Time now = local(10, 0);
  struct Row {
    Time day;
    const char* want;
  } rows[] = {
      {local(0, 0), "Today"},
      {local(23, 59), "Today"},
      {local(23, 59, 0, -1), "Yesterday"},  // fewer than 24 hours ago
      {local(0, 0, 0, -1), "Yesterday"},
      {local(23, 59, 0, -2), "Monday, Mar 2"},
      {local(12, 0, 0, 1), "Thursday, Mar 5"},  // a day after today
      {local(12, 0, 0, -365), "Tuesday, Mar 4, 2025"},
      {Time(), "Monday, Jan 1, 0001"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(transcriptDayHeader(r.day, now), r.want) << r.day.String();
  }
}

TEST_F(Timeline, GroupRuleAtTwelveMinutesMidnightAndDirection) {
  // The first two rows differ by one nanosecond: exactly twelve minutes stays in the group,
  // anything more splits it.
  struct Row {
    Time a, b;
    const char* dirB;
    bool starts;
  } rows[] = {
      {local(10, 0), local(10, 12), "inbound", false},
      {local(10, 0), local(10, 12, 1), "inbound", true},
      {local(10, 5), local(10, 0), "inbound", false},       // a negative gap stays
      {local(23, 55), local(0, 1, 0, 1), "inbound", true},  // across local midnight
      {local(10, 0), local(10, 1), "outbound", true},
  };
  for (const auto& r : rows) {
    const auto a = msg("a", "inbound", r.a);
    const auto b = msg("b", r.dirB, r.b);
    EXPECT_EQ(transcriptStartsGroup(&a, b), r.starts) << r.a.String() << " " << r.b.String();
  }
  EXPECT_TRUE(transcriptStartsGroup(nullptr, msg("a", "inbound", local(10, 0))));
  // The senders match once trimmed and the gap is exactly twelve minutes, so these two stay
  // together. Changing the sender alone then splits them.
  const Message c1 = chan(" aa ", "", "", local(10, 0));
  Message c2 = chan("aa", "", "", local(10, 12));
  EXPECT_FALSE(channelTranscriptStartsGroup(&c1, c2));
  c2.SenderFingerprint = "bb";
  EXPECT_TRUE(channelTranscriptStartsGroup(&c1, c2));
}

TEST_F(Timeline, DirectSectionsMergeTransfersAndSplitGroups) {
  const Time now = local(12, 0);
  EXPECT_TRUE(buildDirectConversationSections({}, {}, now).empty());

  Transfer t;
  t.TransferID = " t1 ";
  t.FileName = " a.txt ";
  t.Direction = "outbound";
  t.Status = " sending ";
  t.CreatedAt = local(10, 1);
  // This card has the same time as message m2, so its place after m2 shows that messages win ties
  // against cards.
  Transfer same = t;
  same.TransferID = "t0";
  same.CreatedAt = local(10, 2);
  // The list is out of time order on purpose: m4 belongs to the day before, and m0 has no time at
  // all.
  const std::vector<StoredMessage> messages = {
      msg("m1", "inbound", local(10, 0)),    msg("m2", "inbound", local(10, 2)),
      msg("m3", "inbound", local(10, 2, 5)), msg("m4", "outbound", local(23, 59, 0, -1)),
      msg("m0", "inbound", Time()),
  };
  const auto sections = buildDirectConversationSections(messages, {t, same}, now);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].DayLabel, "Yesterday");
  ASSERT_EQ(sections[0].Items.size(), 1u);
  EXPECT_TRUE(sections[0].Items[0].Group->Outbound);
  EXPECT_EQ(sections[0].Items[0].Group->Messages[0].TimeLabel, "23:59");
  EXPECT_EQ(sections[0].Items[0].Group->Messages[0].DeliveryState, "delivered");

  // m1 | card t1 (10:01) | m2 (10:02) | card t0 (10:02, after the message) | m3 | m0 at now.
  const auto& today = sections[1];
  EXPECT_EQ(today.DayLabel, "Today");
  // Four messages and two cards give six items, one for each. m2 and m3 are just 5 nanoseconds
  // apart, yet card t0 between them separates their groups.
  ASSERT_EQ(today.Items.size(), 6u);
  EXPECT_EQ(today.Items[0].Group->Messages.size(), 1u);
  EXPECT_EQ(today.Items[1].Transfer->TransferID, "t1");
  EXPECT_EQ(today.Items[1].Transfer->Heading, "a.txt");
  EXPECT_EQ(today.Items[1].Transfer->StatusLine, "Sending");
  EXPECT_EQ(today.Items[1].Transfer->TimeLabel, "10:01");
  EXPECT_EQ(today.Items[2].Group->Messages[0].MessageID, "m2");
  EXPECT_EQ(today.Items[3].Transfer->TransferID, "t0");
  EXPECT_EQ(today.Items[4].Group->Messages[0].MessageID, "m3");
  // The zero-time message sits at now and opens its own group: its own time is another day.
  ASSERT_TRUE(today.Items[5].Group);
  // Measured on its own zero time, m0 lies far before m3, and a negative gap does not split. The
  // differing dates are what open this group.
  EXPECT_EQ(today.Items[5].Group->Messages[0].MessageID, "m0");
  EXPECT_EQ(today.Items[5].Group->Messages[0].TimeLabel, "12:00");

  // Only transfers: every item is a card.
  const auto cards = buildDirectConversationSections({}, {t}, now);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_TRUE(cards[0].Items[0].Transfer);
}

// Trimmed, the ids sort as a, b, c, whereas untrimmed the leading blank would put " b" first. The
// directions then alternate, so each message gets its own group, and the ids come out with their
// blanks kept.
TEST_F(Timeline, DirectEntriesAtOneInstantSortByTrimmedID) {
  const Time at = local(9, 0);
  const auto sections = buildDirectConversationSections(
      {msg(" b", "inbound", at), msg("a ", "outbound", at), msg("c", "outbound", at)}, {},
      local(12, 0));
  ASSERT_EQ(sections.size(), 1u);
  ASSERT_EQ(sections[0].Items.size(), 3u);
  EXPECT_EQ(sections[0].Items[0].Group->Messages[0].MessageID, "a ");
  EXPECT_EQ(sections[0].Items[1].Group->Messages[0].MessageID, " b");
  EXPECT_EQ(sections[0].Items[2].Group->Messages[0].MessageID, "c");
}

TEST_F(Timeline, ChannelSectionsAuthorsAndSides) {
  const Time now = local(12, 0);
  // The second and third messages share a sender and are a minute apart, so they form one group
  // although their labels differ. Each still shows its own author: the shortened fingerprint
  // without a label, the trimmed label with one.
  const std::vector<Message> messages = {
      chan("me", "", "mine", local(10, 0)),
      chan("0123456789abcdef", "", "x", local(10, 1)),
      chan("0123456789abcdef", " amy ", "y", local(10, 2)),
      chan("", "", "note", local(10, 3)),
  };
  auto sections = buildChannelBubbleSections(messages, now, " me ");
  ASSERT_EQ(sections.size(), 1u);
  const auto& g = sections[0].Groups;
  ASSERT_EQ(g.size(), 3u);
  EXPECT_TRUE(g[0].Outbound);
  EXPECT_EQ(g[0].Messages[0].Author, "");
  EXPECT_EQ(g[0].Messages[0].DeliveryState, "");
  EXPECT_FALSE(g[1].Outbound);
  EXPECT_EQ(g[1].Messages[0].Author, "012345\u2026cdef");
  EXPECT_EQ(g[1].Messages[1].Author, "amy");
  EXPECT_EQ(g[2].Messages[0].Author, "system");

  // Without a local fingerprint every message is inbound and shows an author.
  sections = buildChannelBubbleSections(messages, now, "  ");
  EXPECT_FALSE(sections[0].Groups[0].Outbound);
  EXPECT_EQ(sections[0].Groups[0].Messages[0].Author, "me");
}

TEST_F(Timeline, ColoursByTheme) {
  EXPECT_EQ(conversationBubbleColors(" Dark ")[8], "#75a4ce");
  EXPECT_EQ(conversationBubbleColors("dark")[0], "#1b2430");
  // Names other than dark, the empty one included, give the light set.
  for (const char* theme : {"", "default", "liquid_glass", "nonsense"}) {
    EXPECT_EQ(conversationBubbleColors(theme)[8], "#adc6df") << theme;
    EXPECT_EQ(conversationBubbleColors(theme)[11], "#738599") << theme;
  }
}

TEST_F(Timeline, DeliveryTexts) {
  const auto& texts = catalog::Text("en");
  struct Row {
    const char* state;
    int64_t attempts;
    const char* via;
    const char* error;
    // An empty state suppresses the whole line, even with attempts, a route and an error present.
    // The error "old" is left out because that message was delivered, and "e" because "queued" is
    // not the failed state.
    const char* want;
  } rows[] = {
      {"", 3, "x", "e", ""},
      {" pending ", 0, "", "", "Delivery: Pending"},
      {"delivered", 2, " direct_ack ", "old",
       "Delivery: Delivered  \u00b7  attempts 2  \u00b7  via direct_ack"},
      {"failed", 1, "", " no route ", "Delivery: Failed  \u00b7  attempts 1  \u00b7  no route"},
      {"queued", 0, "", "e", "Delivery: queued"},
  };
  for (const auto& r : rows) {
    StoredMessage m;
    m.DeliveryState = r.state;
    m.AttemptCount = r.attempts;
    m.DeliveredVia = r.via;
    m.LastError = r.error;
    EXPECT_EQ(formatConversationDeliveryStatus(texts, m), r.want) << r.state;
  }
  EXPECT_EQ(deliveryStateLabel(" delivering", texts), "Delivering");
}

}  // namespace
}  // namespace dovavarod::viewmodels
