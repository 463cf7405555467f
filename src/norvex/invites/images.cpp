/*
 * Deletes generated invite images from one directory in two passes: the listing collects the paths
 * whose names pass a strict pattern check, then each path is removed and counted.
 */
#include "norvex/invites/images.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "norvex/base/format.h"

namespace norvex::invites {
namespace {

bool isBase32Lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

// "invite-nor-xxxx-xxxx-xxxx-xxxx.png", as the generators name them.
bool isInviteImageName(std::string_view name) {
  constexpr std::string_view prefix = "invite-nor-";
  constexpr std::string_view suffix = ".png";
  // The 19 covers four groups of four characters and three dashes, so a full name has 11 + 19 + 4
  // = 34 characters.
  if (name.size() != prefix.size() + 19 + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const std::string_view code = name.substr(prefix.size(), 19);
  for (size_t i = 0; i < code.size(); ++i) {
    // Dashes fall at positions 4, 9 and 14 of the code.
    const bool dash = i % 5 == 4;
    if (dash ? code[i] != '-' : !isBase32Lower(code[i])) return false;
  }
  return true;
}

}  // namespace

Result<int> RemoveInviteImages(const std::string& directory) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec == std::errc::no_such_file_or_directory) return 0;
  if (ec) return Fail(Errorf("list invite images in %s: %s", directory, ec.message()));
  // Paths are gathered before any deletion, because it is unspecified whether an open directory
  // listing notices files removed meanwhile.
  std::vector<fs::path> images;
  for (const auto& entry : it) {
    // A link or directory under that name is not ours to follow or remove.
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    if (isInviteImageName(entry.path().filename().string())) images.push_back(entry.path());
  }
  int removed = 0;
  for (const auto& path : images) {
    // A file that is already gone yields false without an error, so it is neither counted nor a
    // failure. On a real error the images removed before it stay removed.
    if (fs::remove(path, ec)) {
      ++removed;
    } else if (ec) {
      return Fail(Errorf("remove invite image %s: %s", path.string(), ec.message()));
    }
  }
  return removed;
}

}  // namespace norvex::invites
