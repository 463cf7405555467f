#pragma once

#include <string>

#include "norvex/base/error.h"

namespace norvex::invites {

// Removes every invite image ("invite-<short code>.png") from directory and returns how many it
// removed; a missing directory has none. A channel invite's image holds the channel's key seed
// and password, so images must not outlive their use: the interface removes one once it was
// shown or exported, and the application removes the rest of the profile's when it closes.
// Other files, and names that only look alike, are left alone.
Result<int> RemoveInviteImages(const std::string& directory);

}  // namespace norvex::invites
