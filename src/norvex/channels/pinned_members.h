#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/records/contact.h"
#include "norvex/storage/sqlite/conn.h"

// What the channel rosters pin for a peer, for the packages that choose a peer's keys (the
// contact book, the conversations). They need no channel key, so these read calls take the
// store handle alone; on a caller's transaction they run inside it.
namespace norvex::channels {

// One roster row of a fingerprint: its channel and the keys it pins (empty when the roster never
// learned one).
struct PinnedMemberKeys {
  std::string ChannelID;
  Bytes IdentityPublicKey;
  Bytes DevicePublicKey;
};

// Every roster row of the fingerprint, in stored order.
Result<std::vector<PinnedMemberKeys>> ListPinnedMemberKeys(const Context& ctx, sqlite::Conn db,
                                                           std::string_view fingerprint);

// The keys the channel rosters pin for the fingerprint, as a contact under the newest row's
// nickname (the fingerprint when it is blank) and creation time; empty when no roster lists it.
// A row without a key pins nothing, so the result may lack a key; two rows pinning different
// keys fail. Description, Age, InviteBlob and Verified stay empty.
Result<std::optional<records::Contact>> LookupPinnedMemberContact(const Context& ctx,
                                                                  sqlite::Conn db,
                                                                  std::string_view fingerprint);

}  // namespace norvex::channels
