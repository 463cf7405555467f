#pragma once

// What the sidebar shows of core records: labels, row texts, time labels, the sets of pending
// requests, the row accents and the two orders by recent activity. Pure functions, safe from any
// thread. Lengths count code points, except in shortFingerprint, which counts bytes.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dovavarod/catalog/catalog.h"
#include "norvex/base/time.h"
#include "norvex/channels/channel.h"
#include "norvex/channels/members.h"
#include "norvex/contactrequests/contactrequests.h"
#include "norvex/contacts/contact.h"
#include "norvex/discovery/peer.h"
#include "norvex/messages/messages.h"

namespace dovavarod::viewmodels {

using ActivityMap = std::map<std::string, norvex::Time>;

// Two spaces, a middle dot and two spaces.
inline constexpr std::string_view kSeparator = "  \u00b7  ";
// The snippet length of every sidebar preview.
inline constexpr int kPreviewLimit = 56;

// Trimmed; longer than 12 bytes: the first 6 bytes, "…" and the last 4.
std::string shortFingerprint(std::string_view text);
// Trimmed nickname, else the fingerprint as stored.
std::string displayLabel(const norvex::contacts::Contact& c);
// The trimmed label cut to its first 20 code points, without an ellipsis.
std::string contactSidebarDisplayLabel(const norvex::contacts::Contact& c);
std::string channelDisplayLabel(const norvex::channels::Channel& ch);
std::string channelMessageAuthor(const norvex::channels::Message& m);
std::string memberSortLabel(const norvex::channels::Member& m);
std::string discoveredPeerLabel(const norvex::discovery::Peer& p);

// Trimmed, white space runs collapsed to one space, cut to limit code points with "…".
std::string sidebarPreviewSnippet(std::string_view text, int limit);
std::string contactListRowText(bool unread, const norvex::contacts::Contact& c);
std::string contactListRowTextWithBadges(bool unread, const std::vector<std::string>& badges,
                                         const norvex::contacts::Contact& c);
// newest is null when the conversation has no message.
std::string contactPreviewText(std::string_view draft, bool pendingRequest,
                               const catalog::Catalog& texts,
                               const norvex::messages::StoredMessage* newest);
std::string channelPreviewText(std::string_view draft, std::string_view localFingerprint,
                               bool joined, const catalog::Catalog& texts,
                               const norvex::channels::Message* newest);
std::string sidebarSecondaryText(std::string_view timeLabel, std::string_view preview);
// In UTC; now zero means the current time. Empty for an entry without activity.
std::string sidebarTimestampLabel(norvex::Time at, norvex::Time now);
std::string formatContactMeta(const norvex::contacts::Contact& c);
std::string conversationMetaText(std::string_view second, bool metaOnly,
                                 const norvex::contacts::Contact& c);

std::set<std::string> pendingInboundRequestContacts(
    const std::vector<norvex::contactrequests::Request>& requests);
std::map<std::string, norvex::contactrequests::Request> pendingInboundRequestByContact(
    const std::vector<norvex::contactrequests::Request>& requests);

// "#" and six lower-case hexadecimal digits, for the normalised theme.
std::string unreadContactAccent(std::string_view theme);
std::string channelRowAccent(std::string_view theme);

std::vector<norvex::contacts::Contact> sortContactsByRecentActivity(
    const std::vector<norvex::contacts::Contact>& contacts, const ActivityMap& activity);
std::vector<norvex::channels::Channel> sortChannelsByRecentActivity(
    const std::vector<norvex::channels::Channel>& channels, const ActivityMap& activity);

// The activity under the trimmed key, normalised; the epoch when missing.
norvex::Time activityOf(const ActivityMap& activity, std::string_view key);

// The contact list lookups: a contact matches when its trimmed fingerprint equals the trimmed
// fingerprint given, byte for byte; the first match counts.
// Its trimmed nickname, else its fingerprint as stored; shortFingerprint when none matches.
std::string contactLabel(const std::vector<norvex::contacts::Contact>& contacts,
                         std::string_view fingerprint);
bool hasContact(const std::vector<norvex::contacts::Contact>& contacts,
                std::string_view fingerprint);
// A copy of the first match, or an empty record with found cleared.
std::pair<norvex::contacts::Contact, bool> lookupContact(
    const std::vector<norvex::contacts::Contact>& contacts, std::string_view fingerprint);

// The text with its first "%s" replaced by value (Go's Sprintf with one text argument).
std::string formatOne(std::string_view format, std::string_view value);
// Every "%s" replaced by value; any other "%" stays.
std::string replaceAll(std::string_view format, std::string_view value);
// The number of code points of a UTF-8 text, and its first n code points.
size_t codePointCount(std::string_view s);
std::string firstCodePoints(std::string_view s, size_t n);
// Split at runs of Unicode white space, joined with single spaces.
std::string collapseSpace(std::string_view s);

}  // namespace dovavarod::viewmodels
