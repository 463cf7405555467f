/*
 * Builds an ordered list of places where a picture file may lie and picks the first that is there.
 * The running executable's folder feeds the list, and the joining is pure text work, so the disk
 * is touched only to read that folder and to test candidates. Nothing is cached, so each lookup
 * repeats both.
 */
#include "dovavarod/images/assets.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "dovavarod/paths/desktop_path.h"
#include "norvex/base/path.h"
#include "norvex/base/text.h"

namespace dovavarod::images {

std::string executableBaseFolder() {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink adds no terminator and cuts a long path silently, so a result that fills the whole
  // buffer may be incomplete and counts as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
    return ".";
  }
  return norvex::FilepathDir(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

std::vector<std::string> possibleAssetPathsFrom(std::string_view base, std::string_view name) {
  // A blank name would make the folders themselves candidates.
  if (norvex::TrimSpace(name).empty()) {
    return {};
  }
  const std::string candidates[] = {
      norvex::FilepathClean(name),
      norvex::FilepathJoin({"media", name}),
      norvex::FilepathJoin({base, name}),
      norvex::FilepathJoin({base, "media", name}),
      norvex::FilepathJoin({base, "..", "media", name}),
      norvex::FilepathJoin({base, "..", "..", "media", name}),
      norvex::FilepathJoin({base, "..", "Resources", "media", name}),
      norvex::FilepathJoin({base, "..", "Resources", name}),
  };
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    // With the base "." both the name and base/name clean to "x.png", and the media pair coincides
    // too, so eight candidates become six.
    if (std::find(out.begin(), out.end(), c) == out.end()) {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> possibleAssetPaths(std::string_view name) {
  return possibleAssetPathsFrom(executableBaseFolder(), name);
}

std::string firstExistingAssetPath(std::string_view name) {
  for (const std::string& candidate : possibleAssetPaths(name)) {
    if (paths::existingDesktopPath(candidate).exists) {
      return candidate;
    }
  }
  return {};
}

}  // namespace dovavarod::images
