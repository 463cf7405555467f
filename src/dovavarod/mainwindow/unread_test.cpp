#include "dovavarod/mainwindow/unread.h"

#include <gtest/gtest.h>

namespace dovavarod::mainwindow {
namespace {

norvex::messages::StoredMessage message(std::string direction, std::string id) {
  norvex::messages::StoredMessage m;
  m.Direction = std::move(direction);
  m.MessageID = std::move(id);
  return m;
}

TEST(Unread, LatestInboundMessageID) {
  using M = std::vector<norvex::messages::StoredMessage>;
  struct Case {
    M messages;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{message("outbound", "o1")}, ""},
      {{message("inbound", " i1 "), message("outbound", "o2")}, "i1"},
      {{message("inbound", "i1"), message(" inbound ", "  ")}, "i1"},  // blank id: the one before
      {{message("inbound", "i1"), message("Inbound", "i2")}, "i1"},
      {{message("inbound", "i1"), message("inbound", "i2")}, "i2"},
  };
  for (const auto& c : cases) EXPECT_EQ(latestInboundMessageID(c.messages), c.want);
}

TEST(Unread, ReconcileKeepsWhatTheReadMapLacks) {
  const auto alert = [](std::string fp, std::string id) {
    bridge::InboundNotification n;
    n.Contact.Fingerprint = std::move(fp);
    n.Message.MessageID = std::move(id);
    return n;
  };
  const std::map<std::string, std::string> read{{"a", " m1 "}, {"b", "m1"}};
  const auto unread = reconcileUnreadInboundNotifications(
      {alert(" a ", "m1"), alert("b", "m2"), alert("c", " m3 "), alert("", "m4"), alert("d", " ")},
      read);
  EXPECT_EQ(unread, (std::map<std::string, std::string>{{"b", "m2"}, {"c", "m3"}}));
  EXPECT_EQ(read.size(), 2u);
  EXPECT_TRUE(reconcileUnreadInboundNotifications({}, read).empty());
}

}  // namespace
}  // namespace dovavarod::mainwindow
