#pragma once

// The decisions behind the main window's announcements: which inbound message of a refresh is
// announced, which contact request changed since it was last announced and what it says, how a
// message body is shortened, and where the quick-reply popup goes. Pure functions, safe from any
// thread; the window keeps the maps between refreshes.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dovavarod/bridge/backend.h"
#include "dovavarod/catalog/catalog.h"
#include "norvex/contactrequests/contactrequests.h"

namespace dovavarod::viewmodels {

using SeenMap = std::map<std::string, std::string>;

struct InboundChoice {
  bridge::InboundNotification chosen;  // all empty when none
  SeenMap next;
  bool found = false;
};

// The newest unseen notification (latest CreatedAt, then the greatest trimmed fingerprint) and
// the seen map with every notification of the list recorded.
InboundChoice selectNewestUnseenInboundNotification(
    const std::vector<bridge::InboundNotification>& alerts, const SeenMap& seen);
bool notificationIsNewer(const bridge::InboundNotification& candidate,
                         const bridge::InboundNotification& current, bool haveCurrent);

// State, "|" and the UTC RFC 3339 update time with its fraction, for an inbound pending request
// or an outbound accepted or rejected one; empty for every other request.
std::string requestNotificationToken(const norvex::contactrequests::Request& r);

struct RequestChoice {
  norvex::contactrequests::Request chosen;
  SeenMap next;
  bool found = false;
};

// The newest request (by update time, the first on ties) whose token differs from the one seen
// for its id, and the map with every token recorded.
RequestChoice selectChangedContactRequest(
    const std::vector<norvex::contactrequests::Request>& requests, const SeenMap& seen);

struct RequestNotification {
  std::string title, body;
  bool ok = false;
};
RequestNotification buildContactRequestNotification(const catalog::Catalog& texts,
                                                    const norvex::contactrequests::Request& r);
std::string contactRequestNotificationLabel(const norvex::contactrequests::Request& r);
std::string shortNotificationFingerprint(std::string_view fingerprint);

// White space runs collapsed to one space; longer than 120 code points: the first 119 and "…".
std::string previewNotificationBody(std::string_view text);

struct PopupRect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const PopupRect&, const PopupRect&) = default;
};
struct PopupPoint {
  int x = 0, y = 0;
  friend bool operator==(const PopupPoint&, const PopupPoint&) = default;
};

// The popup's top left corner: right-aligned under the anchor, else above it, kept 10 pixels
// inside the screen's area.
PopupPoint computeQuickReplyPopupPosition(PopupRect anchor, PopupRect screen, int popupWidth,
                                          int popupHeight);

}  // namespace dovavarod::viewmodels
