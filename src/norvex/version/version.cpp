/*
 * Settles the running program's version record from ranked sources: values fixed by the build win,
 * version-control settings fill what is still empty or "unknown", and literal defaults fill the
 * rest, so no field ends empty.
 */
#include "norvex/version/version.h"

#include "norvex/base/text.h"
#include "norvex/version/build_info.h"

namespace norvex::version {

namespace {

// "unknown" is what an earlier fallback leaves, so it counts as not yet known.
bool unset(const std::string& value) { return value.empty() || value == "unknown"; }

std::optional<std::string> nonEmpty(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

Info resolve(const BuildSettings& settings) {
  Info info{std::string(TrimSpace(settings.Release)), std::string(TrimSpace(settings.Commit)),
            std::string(TrimSpace(settings.BuiltAt))};
  if (settings.VCSRevision && unset(info.Commit)) {
    std::string revision(TrimSpace(*settings.VCSRevision));
    // Only a version-control revision is cut, so a longer commit fixed by the build stays whole. A
    // blank revision already gives "unknown" here.
    info.Commit = revision.empty() ? "unknown" : revision.substr(0, 12);
  }
  if (settings.VCSTime && unset(info.BuiltAt)) info.BuiltAt = *settings.VCSTime;
  if (info.Release.empty()) info.Release = "dev";
  if (info.Commit.empty()) info.Commit = "unknown";
  if (info.BuiltAt.empty()) info.BuiltAt = "unknown";
  return info;
}

Info Current() {
  return resolve(BuildSettings{build::kRelease, build::kCommit, build::kBuiltAt,
                               nonEmpty(build::kVCSRevision), nonEmpty(build::kVCSTime)});
}

}  // namespace norvex::version
