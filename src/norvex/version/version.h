#pragma once

#include <optional>
#include <string>

namespace norvex::version {

// The record of the running build.
struct Info {
  std::string Release;
  std::string Commit;
  std::string BuiltAt;
};

// What the build system fixed into the program, and the version-control settings of the source
// tree when the build had them.
struct BuildSettings {
  std::string Release;
  std::string Commit;
  std::string BuiltAt;
  std::optional<std::string> VCSRevision;
  std::optional<std::string> VCSTime;
};

// The build record of this program. It cannot fail.
Info Current();

// Applies the fallbacks to what a build provides; Current() is resolve() over this build.
Info resolve(const BuildSettings& settings);

}  // namespace norvex::version
