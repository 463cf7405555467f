#pragma once

#include <span>
#include <string>
#include <string_view>

#include "norvex/shares/trusted_search.h"

namespace norvex::shares {

// The category of an item: "docs", "images", "audio", "video", "archives", "code", or "all"
// when neither its extension nor its media type tells.
std::string classifyTrustedSearchCategory(const SharedLibraryItem& item);

// Whether the extension is one of list.
bool extIn(std::string_view ext, std::span<const std::string_view> list);

// The group an item falls in: its root label ("Shared" when blank), its parent folder and the
// title shown for the two.
struct trustedSearchGroupPartsResult {
  std::string RootLabel;
  std::string ParentPath;
  std::string Title;
};
trustedSearchGroupPartsResult trustedSearchGroupParts(const SharedLibraryItem& item);

}  // namespace norvex::shares
