#pragma once

#include <string>
#include <string_view>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"

namespace norvex::contacts {

// Invite texts kept in the database: a channel invite carries the channel's password and shared
// key, so an invite is stored sealed under the profile storage key (SealAtRest, bound to its
// table and column) as unpadded base64url. Rows written before are plain invite texts, which
// always begin with the invite prefix; base64url has no ':' or '/', so a sealed value never
// does. An empty text is stored as it is.
Result<std::string> SealStoredInvite(ByteView storageKey, std::string_view invite,
                                     std::string_view table, std::string_view column);

// The invite text of a stored value: a plain one as it is, a sealed one opened for the same
// table and column. A value that is neither fails rather than being taken for an invite.
Result<std::string> OpenStoredInvite(ByteView storageKey, std::string_view stored,
                                     std::string_view table, std::string_view column);

}  // namespace norvex::contacts
