#pragma once

// Small texts and lookups that the settings dialog, the first-run prompt, the file prompts and
// the other windows share. Pure functions: no widgets, no store, any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/error.h"
#include "norvex/contacts/contact.h"

namespace dovavarod::viewmodels {

// The trimmed label, or fallback exactly as passed when that is empty.
std::string labelOrDefault(std::string_view label, std::string_view fallback);

// The optional age field: blank is 0 (no age); otherwise a whole decimal number, optionally
// signed, from 0 to 150. Fails with "age must be a whole number" or "age must be between 0 and
// 150".
norvex::Result<int64_t> parseOptionalAge(std::string_view text);

// Replaces the contact whose trimmed fingerprint matches in place, or appends it; a contact
// with a blank fingerprint changes nothing.
void upsertContact(std::vector<norvex::contacts::Contact>& contacts,
                   const norvex::contacts::Contact& contact);

// The file name a save dialog may preselect for a name a peer supplied: its last element only;
// "", ".", "..", names with control characters (and what is left of a name ending in a
// separator) become "download", so the choice never leaves the folder the dialog opens in.
std::string safeDownloadName(std::string_view peerName);

}  // namespace dovavarod::viewmodels
