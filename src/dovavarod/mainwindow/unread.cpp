#include "dovavarod/mainwindow/unread.h"

#include "norvex/base/text.h"

namespace dovavarod::mainwindow {

std::string latestInboundMessageID(const std::vector<norvex::messages::StoredMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (norvex::TrimSpace(it->Direction) != norvex::messages::kDirectionInbound) continue;
    const std::string_view id = norvex::TrimSpace(it->MessageID);
    if (!id.empty()) return std::string(id);
  }
  return {};
}

std::map<std::string, std::string> reconcileUnreadInboundNotifications(
    const std::vector<bridge::InboundNotification>& alerts,
    const std::map<std::string, std::string>& read) {
  std::map<std::string, std::string> unread;
  for (const auto& a : alerts) {
    const std::string key(norvex::TrimSpace(a.Contact.Fingerprint));
    const std::string value(norvex::TrimSpace(a.Message.MessageID));
    if (key.empty() || value.empty()) continue;
    const auto seen = read.find(key);
    const std::string_view have =
        seen == read.end() ? std::string_view() : norvex::TrimSpace(seen->second);
    if (have != value) unread[key] = value;
  }
  return unread;
}

}  // namespace dovavarod::mainwindow
