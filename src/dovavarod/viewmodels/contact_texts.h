#pragma once

// The texts of the invite, chat-request and contact-info windows: what an import did, how a
// request reads in the list and in its details, the invite meta line and the advanced contact
// information. Pure functions: no widgets, no store, any thread.

#include <string>
#include <string_view>
#include <utility>

#include "dovavarod/bridge/backend.h"
#include "dovavarod/catalog/catalog.h"
#include "norvex/base/time.h"
#include "norvex/channels/channel.h"
#include "norvex/contactrequests/contactrequests.h"
#include "norvex/contacts/contact.h"

namespace dovavarod::viewmodels {

// The notice text of an applied channel invite; the action is compared exactly, and anything
// but "current", "removed", "updated" and "rejoined" reads as newly available.
std::string importedChannelMessage(const catalog::Catalog& t, std::string_view action,
                                   const norvex::channels::Channel& channel);

// The notice title and text of an imported mailbox invite, by its exact kind.
std::pair<std::string, std::string> importedMailboxMessage(const catalog::Catalog& t,
                                                           const bridge::ImportedInvite& invite);

// "<length> chars  ·  QR ready" (or "QR unavailable" for a blank QR path): the length counts
// the trimmed invite text.
std::string inviteMetaLine(std::string_view inviteText, std::string_view qrPath);

// A request's peer: its trimmed nickname, or its short fingerprint.
std::string requestDisplayLabel(const norvex::contactrequests::Request& r);
// "<label>  ·  <direction>  ·  <state>".
std::string contactRequestListText(const norvex::contactrequests::Request& r);
// The details lines: peer, fingerprint, then bio, age and note when set, created, and responded
// when answered; times in local RFC 3339 with whole seconds.
std::string formatContactRequestDetails(const norvex::contactrequests::Request& r);

// The contact's creation time as "YYYY-MM-DD HH:MM:SS" in local time; empty for the zero time.
std::string contactAddedText(norvex::Time createdAt);
// The advanced information of a contact, with the age and added texts fixed when its window
// opened (either may be empty).
std::string contactAdvancedInfo(const catalog::Catalog& t, const norvex::contacts::Contact& c,
                                std::string_view ageText, std::string_view addedText);

}  // namespace dovavarod::viewmodels
