#pragma once

// Which inbound messages a conversation has read, and which conversations have unread ones.
// Pure functions, safe from any thread.

#include <map>
#include <string>
#include <vector>

#include "dovavarod/bridge/backend.h"
#include "norvex/messages/messages.h"

namespace dovavarod::mainwindow {

// The trimmed id of the newest inbound message with an id (messages oldest first); empty when
// there is none.
std::string latestInboundMessageID(const std::vector<norvex::messages::StoredMessage>& messages);

// Contact fingerprint to message id for every notification (both trimmed, neither empty) whose
// id differs from what the read map holds for that contact.
std::map<std::string, std::string> reconcileUnreadInboundNotifications(
    const std::vector<bridge::InboundNotification>& alerts,
    const std::map<std::string, std::string>& read);

}  // namespace dovavarod::mainwindow
