#pragma once

// The owner's mailbox routes as the application publishes them: the delegates the
// configuration names, which of them are usable, and what one publication run put into the DHT.

#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/error.h"
#include "norvex/protocol/dht_advertisements.h"

namespace norvex::app {

// The fingerprint form that every comparison and stored list of delegates, owners and members
// of the application uses: trimmed and lower-cased.
std::string normalizeDelegateFingerprint(std::string_view fingerprint);
// What adding a served owner whose normalised fingerprint is not 32 lower-case hexadecimal digits
// fails with.
inline const Error ErrOwnerFingerprintNotHex =
    NewError("owner fingerprint must be 32 hexadecimal digits");

// Shared by the delegate list and the delegation invites, which refuse the same inputs.
extern const Error errDelegateRequired;
extern const Error errMailboxUnavailable;

// One publication run: the routes of the index in the order senders try them (delegates in
// configuration order, this node last) and the DHT keys of every record put, self first.
struct PublishedMailboxRoutes {
  std::vector<protocol::MailboxRoute> Routes;
  std::vector<std::string> Keys;
};

}  // namespace norvex::app
