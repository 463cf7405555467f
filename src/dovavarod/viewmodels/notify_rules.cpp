/*
 * Decides what to announce after a refresh and prepares the texts and the popup position for it.
 * Both select functions clean the caller's map into next, walk the list once, choose the newest
 * entry whose value differs from the recorded one, and record values as they go. The caller has to
 * pass next back as seen on the following refresh, or the same entries are chosen again. The
 * requests that get a token are the same three direction and state pairs that
 * buildContactRequestNotification has a text for.
 */
#include "dovavarod/viewmodels/notify_rules.h"

#include <algorithm>

#include "dovavarod/viewmodels/sidebar_labels.h"
#include "norvex/base/text.h"

namespace dovavarod::viewmodels {

using norvex::TrimSpace;
using norvex::contactrequests::Request;
namespace cr = norvex::contactrequests;

namespace {

// The entries whose trimmed key and value are both non-empty, stored trimmed.
SeenMap cleanSeen(const SeenMap& seen) {
  SeenMap out;
  for (const auto& [k, v] : seen) {
    const std::string_view key = TrimSpace(k);
    const std::string_view value = TrimSpace(v);
    // Keys that become equal when trimmed collapse into one, and the later in map order wins: {"
    // a", "1"} and {"a", "2"} leave {"a", "2"}.
    if (!key.empty() && !value.empty()) out.insert_or_assign(std::string(key), std::string(value));
  }
  return out;
}

}  // namespace

bool notificationIsNewer(const bridge::InboundNotification& candidate,
                         const bridge::InboundNotification& current, bool haveCurrent) {
  // Returns before current is read, since it is only an empty placeholder until something has been
  // chosen.
  if (!haveCurrent) return true;
  const norvex::Time a = bridge::comparableNotificationTime(candidate.Message.CreatedAt);
  const norvex::Time b = bridge::comparableNotificationTime(current.Message.CreatedAt);
  if (a != b) return a > b;
  // The comparison is strict, so with equal times and fingerprints the current choice stays.
  return TrimSpace(candidate.Contact.Fingerprint) > TrimSpace(current.Contact.Fingerprint);
}

InboundChoice selectNewestUnseenInboundNotification(
    const std::vector<bridge::InboundNotification>& alerts, const SeenMap& seen) {
  InboundChoice out;
  out.next = cleanSeen(seen);
  for (const auto& n : alerts) {
    const std::string key(TrimSpace(n.Contact.Fingerprint));
    const std::string value(TrimSpace(n.Message.MessageID));
    if (key.empty() || value.empty()) continue;
    // A contact not seen before gets an empty value here. The message id is known to be non-empty,
    // so it differs and counts as unseen.
    auto [it, added] = out.next.try_emplace(key);
    if (it->second != value && notificationIsNewer(n, out.chosen, out.found)) {
      out.chosen = n;
      out.found = true;
    }
    // Recorded even when the entry is not chosen; otherwise an older unseen message would be
    // announced on the next refresh. A later entry of the same contact is compared with this id.
    it->second = value;
  }
  return out;
}

std::string requestNotificationToken(const Request& r) {
  // Direction and state are compared exactly, without trimming or case folding.
  const bool inboundPending = r.Direction == cr::kDirectionInbound && r.State == cr::kStatePending;
  const bool outboundAnswered = r.Direction == cr::kDirectionOutbound &&
                                (r.State == cr::kStateAccepted || r.State == cr::kStateRejected);
  if (!inboundPending && !outboundAnswered) return {};
  // The update time makes a request that is updated again in the same state count as changed.
  return r.State + "|" + r.UpdatedAt.FormatRFC3339Nano();
}

RequestChoice selectChangedContactRequest(const std::vector<Request>& requests,
                                          const SeenMap& seen) {
  RequestChoice out;
  out.next = cleanSeen(seen);
  for (const auto& r : requests) {
    std::string token = requestNotificationToken(r);
    if (token.empty()) continue;
    // Reached only with a non-empty token, so other requests leave no entry in next. An unknown id
    // starts with an empty value, which differs from every token.
    std::string& kept = out.next[r.RequestID];
    if (kept != token &&
        (!out.found || bridge::comparableNotificationTime(r.UpdatedAt) >
                           bridge::comparableNotificationTime(out.chosen.UpdatedAt))) {
      out.chosen = r;
      out.found = true;
    }
    kept = std::move(token);
  }
  return out;
}

std::string shortNotificationFingerprint(std::string_view fingerprint) {
  return shortFingerprint(fingerprint);
}

std::string contactRequestNotificationLabel(const Request& r) {
  const std::string_view nick = TrimSpace(r.PeerNickname);
  return nick.empty() ? shortNotificationFingerprint(r.PeerFingerprint) : std::string(nick);
}

RequestNotification buildContactRequestNotification(const catalog::Catalog& texts,
                                                    const Request& r) {
  const std::string label = contactRequestNotificationLabel(r);
  const auto filled = [&](std::string_view format) {
    return std::string(TrimSpace(replaceAll(format, label)));
  };
  if (r.Direction == cr::kDirectionInbound && r.State == cr::kStatePending) {
    const std::string_view note = TrimSpace(r.Note);
    // A note from the peer replaces the standard body.
    return {filled(texts.ContactRequestIncomingTitle),
            note.empty() ? texts.ContactRequestIncomingBody : std::string(note), true};
  }
  if (r.Direction == cr::kDirectionOutbound && r.State == cr::kStateAccepted) {
    return {texts.ContactRequestsDialogTitle, filled(texts.ContactRequestAcceptedNotice), true};
  }
  if (r.Direction == cr::kDirectionOutbound && r.State == cr::kStateRejected) {
    return {texts.ContactRequestsDialogTitle, filled(texts.ContactRequestRejectedNotice), true};
  }
  return {};
}

std::string previewNotificationBody(std::string_view text) {
  std::string collapsed = collapseSpace(text);
  // Counted after collapsing and in code points, not bytes: 120 stay whole, while 121 become 119
  // plus the ellipsis, 120 again.
  if (codePointCount(collapsed) <= 120) return collapsed;
  return firstCodePoints(collapsed, 119) + "\u2026";
}

PopupPoint computeQuickReplyPopupPosition(PopupRect anchor, PopupRect screen, int popupWidth,
                                          int popupHeight) {
  // The popup's size has to be settled first because the fallback for the screen is derived from
  // it: 0 by 0 gives a popup of 320 by 180 and an area of 352 by 212.
  if (popupWidth <= 0) popupWidth = 320;
  if (popupHeight <= 0) popupHeight = 180;
  if (screen.width <= 0) screen.width = popupWidth + 32;
  if (screen.height <= 0) screen.height = popupHeight + 32;
  const int left = screen.x + 10;
  // When the popup is wider than the area, the right limit would fall left of the left one; max
  // makes them equal and the popup starts at the left margin. The bottom limit works the same way.
  const int right = std::max(left, screen.x + screen.width - popupWidth - 10);
  const int x = std::min(std::max(anchor.x + anchor.width - popupWidth, left), right);
  const int top = screen.y + 10;
  const int bottom = std::max(top, screen.y + screen.height - popupHeight - 10);
  if (const int below = anchor.y + anchor.height + 10; below <= bottom) return {x, below};
  if (const int above = anchor.y - popupHeight - 10; above >= top) return {x, above};
  // With no room on either side the popup may cover the anchor.
  return {x, bottom};
}

}  // namespace dovavarod::viewmodels
