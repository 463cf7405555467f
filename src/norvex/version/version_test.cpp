/*
 * Checks the fallback order on hand-made build settings, then checks that the record of the test's
 * own build has no empty field.
 */
#include "norvex/version/version.h"

#include <gtest/gtest.h>

namespace norvex::version {
namespace {

TEST(VersionTest, ResolveFallbacks) {
  const std::string rev40 = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    const char* name;
    BuildSettings in;
    Info want;
  } cases[] = {
      {"nothing known", {}, {"dev", "unknown", "unknown"}},
      {"revision cut to 12",
       {"", "", "", rev40, "2026-05-22T20:36:14Z"},
       {"dev", "0123456789ab", "2026-05-22T20:36:14Z"}},
      {"fixed unknown commit replaced",
       {"v1", "unknown", "", rev40, std::nullopt},
       {"v1", "0123456789ab", "unknown"}},
      {"fixed commit kept", {"v1", " abc ", "t", rev40, "later"}, {"v1", "abc", "t"}},
      {"blank revision", {"", "", "", "   ", std::nullopt}, {"dev", "unknown", "unknown"}},
      {"release unknown stays",
       {"unknown", "", "", std::nullopt, std::nullopt},
       {"unknown", "unknown", "unknown"}},
      {"vcs time untrimmed", {"", "", "unknown", std::nullopt, " t "}, {"dev", "unknown", " t "}},
  };
  // Each row's name is printed on a mismatch, since all rows share these three checks. Rows with
  // std::nullopt stand for a build without version-control settings.
  for (const auto& c : cases) {
    Info got = resolve(c.in);
    EXPECT_EQ(got.Release, c.want.Release) << c.name;
    EXPECT_EQ(got.Commit, c.want.Commit) << c.name;
    EXPECT_EQ(got.BuiltAt, c.want.BuiltAt) << c.name;
  }
}

TEST(VersionTest, CurrentIsComplete) {
  Info info = Current();
  EXPECT_FALSE(info.Release.empty());
  EXPECT_FALSE(info.Commit.empty());
  // resolve() does not shorten a commit fixed by the build, so this bound also requires
  // build::kCommit to have at most 12 characters after trimming.
  EXPECT_LE(info.Commit.size(), 12u);
  EXPECT_FALSE(info.BuiltAt.empty());
}

}  // namespace
}  // namespace norvex::version
