/*
 * Checks the index summary, a root's row, the minute text and the size units in one test. The same
 * status is changed step by step, so each expectation differs from the last by what was just set.
 */
#include "dovavarod/paths/library_texts.h"

#include <gtest/gtest.h>

namespace dovavarod::paths {
namespace {

TEST(LibraryTexts, SummaryRowsAndSizes) {
  norvex::shares::LibraryStatus none;
  none.Files = 5;
  none.Directories = 2;
  EXPECT_EQ(sharedLibrarySummaryText(none), "No shared folders configured yet.");

  norvex::shares::LibraryStatus one;
  // Fresh and IndexedAt keep their defaults, so the time is left out and "refreshing needed" is
  // added.
  one.Roots.resize(1);
  one.Files = 3;
  one.Directories = 2;
  one.TotalBytes = 2048;
  EXPECT_EQ(sharedLibrarySummaryText(one),
            "1 shared folders  \u00b7  3 files  \u00b7  2 folders  \u00b7  2.0 KB  \u00b7  "
            "refreshing needed");

  one.Fresh = true;
  one.IndexedAt = norvex::Time::FromUnix(1'700'000'000);
  // The expected time comes from localMinuteText itself, because the digits depend on the
  // machine's time zone; the next check fixes just its length.
  EXPECT_EQ(sharedLibrarySummaryText(one),
            "1 shared folders  \u00b7  3 files  \u00b7  2 folders  \u00b7  2.0 KB  \u00b7  " +
                localMinuteText(one.IndexedAt));
  EXPECT_EQ(localMinuteText(one.IndexedAt).size(), 16u);

  EXPECT_EQ(formatBytes(1023), "1023 B");
  EXPECT_EQ(formatBytes(1536), "1.5 KB");
  EXPECT_EQ(formatBytes(int64_t{5} << 40), "5.0 TB");
  EXPECT_EQ(formatBytes(int64_t{5} << 50), "5120.0 TB");

  norvex::shares::RootStatus root;
  // The label stays blank, so the row falls back to the path.
  root.Root.Path = "/srv/photos";
  root.Files = 4;
  root.Directories = 1;
  root.TotalBytes = 10;
  EXPECT_EQ(sharedRootRowText(root),
            "/srv/photos  \u00b7  4 files  \u00b7  1 folders  \u00b7  10 B");
}

}  // namespace
}  // namespace dovavarod::paths
