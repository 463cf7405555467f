#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dovavarod::images {

// Where the program looks for picture files when its carried copy cannot be used. Safe from any
// thread: pure text work plus status queries.

// The folder of the running executable (/proc/self/exe), or "." when it cannot be read.
std::string executableBaseFolder();

// The candidates for a file name, cleaned lexically, each kept once at its first place: the name,
// media/name, base/name, base/media/name, base/../media/name, base/../../media/name,
// base/../Resources/media/name, base/../Resources/name. None for a blank name.
std::vector<std::string> possibleAssetPathsFrom(std::string_view base, std::string_view name);

// possibleAssetPathsFrom(executableBaseFolder(), name).
std::vector<std::string> possibleAssetPaths(std::string_view name);

// The first candidate that exists (a file or a folder), or the empty text.
std::string firstExistingAssetPath(std::string_view name);

}  // namespace dovavarod::images
