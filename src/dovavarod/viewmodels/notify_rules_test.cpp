/*
 * Checks the choice of notifications and contact requests, the token format, the announcement
 * texts, the preview and the popup position. Most tests run a table of cases through one function,
 * with alert and req building the inputs. The selection tests compare found, the chosen entry and
 * the map for the next refresh, and feed a returned map back in to show that nothing is announced
 * twice.
 */
#include "dovavarod/viewmodels/notify_rules.h"

#include <gtest/gtest.h>

namespace dovavarod::viewmodels {
namespace {

using norvex::Time;
using norvex::contactrequests::Request;

// Sets just the fields the selection reads; the time is in Unix seconds.
bridge::InboundNotification alert(std::string fp, std::string id, int64_t at) {
  bridge::InboundNotification n;
  n.Contact.Fingerprint = std::move(fp);
  n.Message.MessageID = std::move(id);
  n.Message.CreatedAt = Time::FromUnix(at);
  return n;
}

TEST(NotifyRules, NewestUnseenInboundNotification) {
  struct Case {
    std::string name;
    std::vector<bridge::InboundNotification> alerts;
    SeenMap seen;
    bool found;
    // The fingerprint of the chosen notification, empty when none is chosen.
    std::string chosen;
    SeenMap next;
  };
  // The first case shows that keys and values are trimmed and that a blank on either side drops
  // the entry. The tie is tested in both list orders, so a rule that simply kept the first or the
  // last entry would fail one of the two.
  const Case cases[] = {
      {"empty list keeps the clean map",
       {},
       {{" a ", " m1 "}, {"b", " "}, {" ", "x"}},
       false,
       "",
       {{"a", "m1"}}},
      {"seen is not chosen", {alert("a", "m1", 5)}, {{"a", "m1"}}, false, "", {{"a", "m1"}}},
      {"unknown contact is chosen", {alert("a", "m1", 5)}, {}, true, "a", {{"a", "m1"}}},
      {"latest wins",
       {alert("a", "m1", 9), alert("b", "m2", 5)},
       {},
       true,
       "a",
       {{"a", "m1"}, {"b", "m2"}}},
      {"tie: greatest fingerprint, first in list",
       {alert("b", "m2", 5), alert("a", "m1", 5)},
       {},
       true,
       "b",
       {{"a", "m1"}, {"b", "m2"}}},
      {"tie: greatest fingerprint, last in list",
       {alert("a", "m1", 5), alert("b", "m2", 5)},
       {},
       true,
       "b",
       {{"a", "m1"}, {"b", "m2"}}},
      {"blank id or fingerprint ignored",
       {alert("a", " ", 9), alert(" ", "m9", 9)},
       {{"a", "old"}},
       false,
       "",
       {{"a", "old"}}},
      {"second of a contact compared with the first",
       {alert("a", "m1", 1), alert("a", "m1", 9)},
       {{"a", "m0"}},
       true,
       "a",
       {{"a", "m1"}}},
  };
  for (const auto& c : cases) {
    const auto got = selectNewestUnseenInboundNotification(c.alerts, c.seen);
    EXPECT_EQ(got.found, c.found) << c.name;
    EXPECT_EQ(got.chosen.Contact.Fingerprint, c.chosen) << c.name;
    EXPECT_EQ(got.next, c.next) << c.name;
  }
  // The second entry for a contact was compared against the first's id: the first is chosen.
  const auto twice = selectNewestUnseenInboundNotification(
      {alert("a", "m1", 1), alert("a", "m1", 9)}, {{"a", "m0"}});
  // The first entry differs from "m0", is chosen and records "m1". The second then equals the
  // recorded id and is skipped, although its time, 9, is later.
  EXPECT_EQ(twice.chosen.Message.CreatedAt, Time::FromUnix(1));
}

Request req(std::string id, std::string dir, std::string state, Time updated) {
  Request r;
  r.RequestID = std::move(id);
  r.Direction = std::move(dir);
  r.State = std::move(state);
  r.UpdatedAt = updated;
  r.PeerFingerprint = "0123456789abcdef0123456789abcdef";
  return r;
}

TEST(NotifyRules, RequestTokens) {
  const Time t = Time::FromUnix(1767225600, 120000000);  // 2026-01-01T00:00:00.12Z
  struct Case {
    Request r;
    std::string want;
  };
  // The empty results cover both ways to miss: a state that belongs to the other direction, and
  // one that differs by a capital letter or a leading space.
  const Case cases[] = {
      {req("r", "inbound", "pending", t), "pending|2026-01-01T00:00:00.12Z"},
      {req("r", "outbound", "accepted", Time::FromUnix(1767225600)),
       "accepted|2026-01-01T00:00:00Z"},
      {req("r", "outbound", "rejected", t), "rejected|2026-01-01T00:00:00.12Z"},
      {req("r", "inbound", "accepted", t), ""},
      {req("r", "outbound", "pending", t), ""},
      {req("r", "inbound", "Pending", t), ""},
      {req("r", "inbound", " pending", t), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(requestNotificationToken(c.r), c.want) << c.r.State;
}

TEST(NotifyRules, ChangedContactRequest) {
  const Time t1 = Time::FromUnix(100), t2 = Time::FromUnix(200);
  // Requests b and c share the latest time, and d has no token because an accepted request is
  // announced only when it is outbound.
  const std::vector<Request> list{
      req("a", "inbound", "pending", t1), req("b", "outbound", "accepted", t2),
      req("c", "outbound", "rejected", t2), req("d", "inbound", "accepted", t2)};
  const auto first = selectChangedContactRequest(list, {{" ", "x"}});
  ASSERT_TRUE(first.found);
  EXPECT_EQ(first.chosen.RequestID, "b");  // on equal times the first in the list stays
  // One entry each for a, b and c; the blank key passed in was dropped and d was never recorded.
  EXPECT_EQ(first.next.size(), 3u);
  const auto again = selectChangedContactRequest(list, first.next);
  EXPECT_FALSE(again.found);
  EXPECT_EQ(again.next, first.next);
  auto changed = list;
  // 150 is still earlier than the 200 of b and c, but their tokens are unchanged, so a is the only
  // candidate.
  changed[0].UpdatedAt = Time::FromUnix(150);
  const auto third = selectChangedContactRequest(changed, first.next);
  ASSERT_TRUE(third.found);
  EXPECT_EQ(third.chosen.RequestID, "a");
}

TEST(NotifyRules, RequestNotificationTexts) {
  const catalog::Catalog en = catalog::Text("en");
  Request inbound = req("r", "inbound", "pending", Time());
  // White space alone counts as no note, so the standard body is expected.
  inbound.Note = "   ";
  Request noted = inbound;
  noted.Note = " hello ";
  // The percent sign checks that the name is put into the title literally, and the outer spaces
  // that it is trimmed.
  noted.PeerNickname = " 50% Ann ";
  Request accepted = req("r", "outbound", "accepted", Time());
  accepted.PeerNickname = "Ann";
  Request rejected = req("r", "outbound", "rejected", Time());
  struct Case {
    Request r;
    std::string title, body;
    bool ok;
  };
  const Case cases[] = {
      {inbound, "Chat request from 012345\u2026cdef", "Wants to start a chat with you.", true},
      {noted, "Chat request from 50% Ann", "hello", true},
      {accepted, "Chat Requests", "Ann accepted your chat request.", true},
      {rejected, "Chat Requests", "012345\u2026cdef rejected your chat request.", true},
      {req("r", "outbound", "pending", Time()), "", "", false},
  };
  for (const auto& c : cases) {
    const auto got = buildContactRequestNotification(en, c.r);
    EXPECT_EQ(got.title, c.title);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.ok, c.ok);
  }
}

TEST(NotifyRules, PreviewCountsCodePoints) {
  const std::string ascii120(120, 'a');
  const std::string x121(121, 'x');
  std::string wide;
  // This letter takes more than one byte in UTF-8, so cutting by bytes would not give the expected
  // 119 letters.
  for (int i = 0; i < 121; ++i) wide += "ä";
  std::string wide119;
  for (int i = 0; i < 119; ++i) wide119 += "ä";
  EXPECT_EQ(previewNotificationBody(ascii120), ascii120);
  EXPECT_EQ(previewNotificationBody(x121), std::string(119, 'x') + "\u2026");
  EXPECT_EQ(previewNotificationBody(wide), wide119 + "\u2026");
  EXPECT_EQ(previewNotificationBody(" a\tb\n\n c "), "a b c");
  EXPECT_EQ(previewNotificationBody(" \n"), "");
}

TEST(NotifyRules, PopupPosition) {
  struct Case {
    PopupRect anchor, screen;
    int w, h;
    PopupPoint want;
  };
  const PopupRect screen{0, 0, 1440, 900};
  // In the first case x is 1300 + 22 - 340 = 982 and y is 0 + 22 + 10 = 32. In the second, below
  // would be 912, past the limit of 900 - 170 - 10 = 720, so the popup goes above at 880 - 170 -
  // 10 = 700. In the third, x would be -334 and is raised to the margin of 10. In the last, below
  // is 170 against a limit of 120 and above is -30, so y is 120.
  const Case cases[] = {
      {{1300, 0, 22, 22}, screen, 340, 170, {982, 32}},
      {{1300, 880, 22, 22}, screen, 340, 170, {982, 700}},
      {{5, 5, 1, 1}, screen, 340, 170, {10, 16}},
      // Sizes below 1: the popup 320 by 180, the area the popup plus 32.
      {{0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0, {10, 10}},
      // Neither below nor above fits: the bottom limit.
      {{0, 150, 10, 10}, {0, 0, 400, 300}, 340, 170, {10, 120}},
  };
  for (const auto& c : cases) {
    // The anchor is added to the message to tell which case failed.
    EXPECT_EQ(computeQuickReplyPopupPosition(c.anchor, c.screen, c.w, c.h), c.want)
        << c.anchor.x << "," << c.anchor.y;
  }
}

}  // namespace
}  // namespace dovavarod::viewmodels
