#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "norvex/contacts/contact.h"
#include "norvex/storage/sqlite/store.h"

namespace norvex::messages {

// The contact book's row for the fingerprint; empty when there is none.
Result<std::optional<contacts::Contact>> lookupContact(const Context& ctx, sqlite::Store& store,
                                                       std::string_view fingerprint);

// The keys the channel rosters pin for the fingerprint, under the newest row's nickname; empty
// when no roster lists it. An empty key column pins nothing, so the result may lack a key.
Result<std::optional<contacts::Contact>> lookupPinnedChannelMemberContact(
    const Context& ctx, sqlite::Store& store, std::string_view fingerprint);

}  // namespace norvex::messages
