/*
 * Compares the local library texts with exact expected strings, separators and spacing included,
 * so a change of wording there must be repeated here. The fixture sets a fixed time zone before
 * each test, which makes the printed times independent of the machine. Two tests run tables of
 * cases; the activity test builds one state and alters single events to reach the different line
 * forms.
 */
#include "dovavarod/viewmodels/local_library_texts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace dovavarod::viewmodels {
namespace {

using norvex::Time;
using norvex::connectivity::SharedLibraryActivityEvent;
using norvex::connectivity::State;
using norvex::shares::LibraryStatus;
using norvex::shares::Root;
using norvex::shares::RootStatus;

// Local time is three hours ahead of UTC here.
class LocalLibraryTexts : public ::testing::Test {
 protected:
  // POSIX zone strings give the offset to add to local time to reach UTC, so the minus sign means
  // ahead: 05:06 UTC prints as 08:06. tzset makes the C library take up the changed variable,
  // which localtime_r is not required to do itself.
  void SetUp() override {
    ::setenv("TZ", "XST-3", 1);
    ::tzset();
  }
};

// 2026-03-04 05:06:00 UTC.
const Time kIndexed = Time::FromUnix(1772600760);

TEST_F(LocalLibraryTexts, TheLibrarySummaryNamesItsTimeOnlyWhenIndexedAndSaysWhenItIsStale) {
  RootStatus docs;
  docs.Root = Root{"r1", "/home/ann/docs", "docs"};
  // Serves as the base for the cases below. IndexedAt and Fresh stay at their defaults, which
  // makes it the "never indexed, stale" case as it is.
  LibraryStatus counted;
  counted.Roots = {docs};
  counted.Entries = 7;
  counted.Files = 5;
  counted.Directories = 2;
  counted.TotalBytes = 2048;
  struct row {
    const char* name;
    LibraryStatus status;
    std::string want;
  };
  LibraryStatus none;
  none.Entries = 3;  // totals of roots no longer configured do not count
  LibraryStatus neverIndexed = counted;
  neverIndexed.Fresh = true;
  LibraryStatus fresh = counted;
  fresh.IndexedAt = kIndexed;
  fresh.Fresh = true;
  LibraryStatus stale = counted;
  stale.IndexedAt = kIndexed;
  // Shared by the four cases that have a root; 2048 bytes print as 2.0 KB.
  const std::string totals =
      "Indexed 7 entries  \u00b7  5 files  \u00b7  2 folders  \u00b7  2.0 KB";
  for (const auto& r : std::vector<row>{
           {"no roots", none, "No shared folders configured yet."},
           {"never indexed", neverIndexed, totals},
           {"fresh", fresh, totals + "  \u00b7  2026-03-04 08:06"},
           {"stale", stale, totals + "  \u00b7  2026-03-04 08:06  \u00b7  refreshing needed"},
           {"never indexed, stale", counted, totals + "  \u00b7  refreshing needed"},
       }) {
    // The case name is streamed so that a failure tells which row broke.
    EXPECT_EQ(formatLocalLibraryStatus(r.status), r.want) << r.name;
  }
  // Changed only after the loop, so the library cases above ran with the earlier values. The
  // expected "1 folders" shows that the plural is fixed.
  docs.Files = 3;
  docs.Directories = 1;
  docs.TotalBytes = 512;
  EXPECT_EQ(formatLocalRootRow(docs), "docs  \u00b7  3 files  \u00b7  1 folders  \u00b7  512 B");
}

TEST_F(LocalLibraryTexts, ActivityShowsTheCountersAndTheNewestFiveOldestFirst) {
  EXPECT_EQ(formatSharedActivity(std::nullopt), "No recent shared-library activity yet.");
  State state;
  EXPECT_EQ(formatSharedActivity(state), "No recent shared-library activity yet.");
  state.SharedLibraryQueriesServed = 9;
  state.SharedLibraryQueryFailures = 1;
  state.SharedLibraryItemsServed = 40;
  state.SharedLibraryOffersPrepared = 2;
  // Seven events are two more than the text shows, so Peer 1 and Peer 2 must be missing from the
  // result.
  for (int i = 1; i <= 7; ++i) {
    SharedLibraryActivityEvent e;
    // Event i falls i minutes after 08:06 local time, so the shown events run from 08:09 to 08:13.
    e.At = Time::FromUnix(1772600760 + i * 60);
    e.PeerLabel = "Peer " + std::to_string(i);
    // Appears only where the label is blank, shortened to its first six and last four characters
    // around an ellipsis.
    e.Fingerprint = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";
    e.Kind = "browse";
    state.RecentSharedLibraryActivity.push_back(e);
  }
  // Indexes are one below the entry numbers: events[2] is entry 3.
  auto& events = state.RecentSharedLibraryActivity;
  // Entry 3: a query wins over a path; items and an error.
  events[2].Kind = "search";
  events[2].Query = "plan";
  events[2].RelativePath = "notes";
  events[2].Items = 4;
  // The expected line ends in the bare word "error", without this text.
  events[2].Error = "too many";
  // Entry 4: no label, a path, offers.
  events[3].PeerLabel = "  ";
  events[3].RelativePath = "notes/2024";
  events[3].Offers = 2;
  // Entry 5: nothing after the kind.
  EXPECT_EQ(formatSharedActivity(state),
            "served 9 queries  \u00b7  failures 1  \u00b7  items 40  \u00b7  offers 2\n"
            "08:09  Peer 3  search  \u201cplan\u201d  \u00b7  4 items  \u00b7  error\n"
            "08:10  b0b0b0\u2026b0b0  browse  notes/2024  \u00b7  2 offers\n"
            "08:11  Peer 5  browse\n"
            "08:12  Peer 6  browse\n"
            "08:13  Peer 7  browse");
}

TEST_F(LocalLibraryTexts, AddedFoldersReportTheirFailuresAndListingsTheirCounts) {
  const Root a{"r1", "/home/ann/a", "a"};
  const Root b{"r2", "/home/ann/b", "b"};
  // The single-folder cases fill the path into this format; the two-folder cases ignore it.
  const std::string format = "Shared folder added: %s";
  struct row {
    std::vector<Root> added;
    int failed;
    std::string want;
  };
  for (const auto& r : std::vector<row>{
           {{a}, 0, "Shared folder added: /home/ann/a"},
           {{a}, 1, "Shared folder added: /home/ann/a  \u00b7  1 failed"},
           {{a, b}, 0, "Added 2 shared folders"},
           {{a, b}, 1, "Added 2 shared folders  \u00b7  1 failed"},
       }) {
    EXPECT_EQ(formatSharedRootsAdded(format, r.added, r.failed), r.want);
  }
  EXPECT_EQ(localBrowseSummary(256, true), "256 items  \u00b7  truncated");
  EXPECT_EQ(localBrowseSummary(0, false), "0 items");
  EXPECT_EQ(localSearchSummary("plan", 3, true), "3 matches  \u00b7  truncated");
  // Spaces alone count as an empty query, and the truncated flag then leaves no trace.
  EXPECT_EQ(localSearchSummary("  ", 256, true), "256 indexed entries");
}

}  // namespace
}  // namespace dovavarod::viewmodels
