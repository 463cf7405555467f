/*
 * Checks the shared-folder index end to end: real folders, links and a fifo are built on disk,
 * indexed into a test store, and read back through the public calls. A typical test lays out a
 * tree, runs Reindex or EnsureFresh, and compares counts, order and error text with figures worked
 * out by hand from that tree. Time comes from a manual clock that moves only when a test advances
 * it, so index ages are exact. The tests for failure dump the table before and after the call,
 * since the stored rows must come through unchanged. ShareFixture supplies the small tree that
 * several tests start from, and these may alter it before or after indexing.
 */
#include "norvex/shares/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/shares/shares_internal.h"
#include "norvex/shares/shares_test_util.h"

namespace norvex::shares {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::makeDir;
using testing::TempDir;
using testing::TestStore;
using testing::writeFile;

// Keeps the order of the entries, so comparing the result with ElementsAre checks the sort order
// as well as the contents.
std::vector<std::string> relPaths(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.RelativePath);
  return out;
}

// Keeps order and duplicates, like relPaths; it serves where the display name decides the order.
std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.Name);
  return out;
}

// Every stored row, all columns, in item id order: what "left exactly as it was" compares.
std::vector<std::string> dumpRows(sqlite::Store& store) {
  // Joining the columns in SQL gives one string per row to compare. In SQLite || yields NULL as
  // soon as one operand is NULL, so this relies on the columns being set. The ORDER BY makes two
  // dumps comparable whatever order the rows were inserted in.
  auto rows = store.Query(
      kCtx,
      "SELECT item_id || '|' || root_id || '|' || root_path || '|' || root_label || '|' || "
      "relative_path || '|' || parent_path || '|' || name || '|' || is_dir || '|' || "
      "size_bytes || '|' || content_type || '|' || search_text || '|' || modified_at || '|' || "
      "indexed_at FROM shared_library_index ORDER BY item_id");
  EXPECT_TRUE(rows);
  std::vector<std::string> out;
  auto walked =
      sqlite::ForEachRow(*rows, "iterate: %w", [&](const sqlite::Rows& r) -> Result<void> {
        std::string line;
        // A scan error is handed back to ForEachRow, so it surfaces in walked and fails the test
        // instead of leaving a row out unnoticed.
        if (auto s = r.Scan(line); !s) return s;
        out.push_back(line);
        return {};
      });
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used in
  // a function that returns a vector.
  EXPECT_TRUE(walked);
  return out;
}

// The example of two files and a subfolder that holds one file, under a root "lib".
class ShareFixture : public ::testing::Test {
 protected:
  // Gives five rows once indexed: the root itself, sub, and three files. Their sizes are 5, 8 and
  // 3 bytes, so the total is 16; tests below rely on these figures. The folders lib and sub come
  // into being through writeFile.
  void SetUp() override {
    root = files.str() + "/lib";
    writeFile(root + "/b.txt", "hello");
    writeFile(root + "/a.mp3", "12345678");
    writeFile(root + "/sub/c.pdf", "pdf");
    paths = {root};
  }

  // Builds a new Service for each call, so whatever one call leaves for the next must have gone
  // through the store. The clock is held by reference, so an Advance between two calls is seen by
  // the second.
  Service service() { return Service(*db.store, clock); }

  TestStore db;
  TempDir files;
  // The 123 ms part is there to show that fractions of a second survive being stored as text and
  // read back.
  ManualClock clock{Time::FromUnix(1'800'000'000, 123'000'000)};
  std::string root;
  std::vector<std::string> paths;
};

TEST_F(ShareFixture, ExampleTreeGivesItsCountsIdsAndRows) {
  auto report = service().Reindex(kCtx, paths);
  ASSERT_TRUE(report) << errorText(report);
  // The root folder counts as an entry and as a directory: lib and sub make 2 directories, and
  // with the 3 files that gives 5 entries.
  EXPECT_EQ(*report, (ReindexReport{.Roots = 1, .Entries = 5, .Files = 3, .Directories = 2}));

  const std::string rootID = RootIDForPath(root);
  // An empty relative path asks for the whole root, and limit 0 falls back to 1024, so all five
  // rows fit and the truncated flag stays false.
  auto all = service().Manifest(kCtx, paths, rootID, "", 0);
  ASSERT_TRUE(all) << errorText(all);
  EXPECT_FALSE(all->second);
  // Folders first, then by relative path.
  EXPECT_THAT(relPaths(all->first), ElementsAre("", "sub", "a.mp3", "b.txt", "sub/c.pdf"));

  // The root's own row has an empty relative path and takes its name from the last part of the
  // root's path, which is also the label.
  const Entry& top = all->first[0];
  EXPECT_EQ(top.ItemID, itemID(rootID, ""));
  EXPECT_EQ(top.Name, "lib");
  EXPECT_EQ(top.RootLabel, "lib");
  EXPECT_EQ(top.RootPath, root);
  EXPECT_EQ(top.ParentPath, "");
  EXPECT_TRUE(top.IsDir);
  EXPECT_EQ(top.SizeBytes, 0);
  EXPECT_EQ(top.ContentType, "");
  EXPECT_EQ(top.IndexedAt, clock.Now());

  // Position 4 is last because the two folders take 0 and 1, followed by a.mp3 at 2 and b.txt at
  // 3.
  const Entry& pdf = all->first[4];
  EXPECT_EQ(pdf.ItemID, itemID(rootID, "sub/c.pdf"));
  EXPECT_EQ(pdf.ParentPath, "sub");
  EXPECT_EQ(pdf.Name, "c.pdf");
  EXPECT_EQ(pdf.SizeBytes, 3);
  EXPECT_EQ(pdf.ContentType, "application/pdf");
  EXPECT_FALSE(pdf.IsDir);
  // The modification time is compared with what the file system reports, down to the nanosecond,
  // because the manual clock dates the rebuild and not the files.
  struct stat st {};
  ASSERT_EQ(::lstat((root + "/sub/c.pdf").c_str(), &st), 0);
  EXPECT_EQ(pdf.ModifiedAt, Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  EXPECT_EQ(all->first[2].ContentType, "audio/mpeg");
  EXPECT_EQ(all->first[2].SizeBytes, 8);

  auto status = service().Status(kCtx, paths);
  ASSERT_TRUE(status) << errorText(status);
  EXPECT_TRUE(status->Fresh);
  EXPECT_EQ(status->Entries, 5);
  EXPECT_EQ(status->Files, 3);
  EXPECT_EQ(status->Directories, 2);
  // 5 + 8 + 3 bytes; folders are stored with size 0 and add nothing.
  EXPECT_EQ(status->TotalBytes, 16);
  EXPECT_EQ(status->IndexedAt, clock.Now());
  ASSERT_EQ(status->Roots.size(), 1u);
  EXPECT_EQ(status->Roots[0].Root.RootID, rootID);
  EXPECT_EQ(status->Roots[0].Entries, 5);

  // The stored text: search text lower-cased, times as RFC 3339 in UTC.
  auto row = db.store->QueryRow(
      kCtx, "SELECT search_text, indexed_at FROM shared_library_index WHERE relative_path = ?",
      "sub/c.pdf");
  ASSERT_TRUE(row);
  std::string searchText, indexedAt;
  ASSERT_TRUE(row->Scan(searchText, indexedAt));
  // The text is the name, the relative path and the root label joined by spaces, which is why a
  // search can match on a parent folder or on the label.
  EXPECT_EQ(searchText, "c.pdf sub/c.pdf lib");
  // 1,800,000,000 seconds after the Unix epoch is 08:00:00 UTC on 15 January 2027, and the clock's
  // 123,000,000 nanoseconds become .123.
  EXPECT_EQ(indexedAt, "2027-01-15T08:00:00.123Z");
}

// Four links are added to the example tree, and the result must still be its five rows. Had the
// walk followed link-dir, x.txt would show up under it; had it recorded links as files, the count
// would rise to 9.
TEST_F(ShareFixture, LinksInsideARootAreSkippedAndNotFollowed) {
  const TempDir outside;
  writeFile(outside / "secret.txt", "s");
  writeFile(outside / "deep/x.txt", "x");
  ASSERT_EQ(::symlink((outside / "secret.txt").c_str(), (root + "/link-file").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "deep").c_str(), (root + "/link-dir").c_str()), 0);
  ASSERT_EQ(::symlink("b.txt", (root + "/sub/link-sibling").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", (root + "/dangling").c_str()), 0);
  auto report = service().Reindex(kCtx, paths);
  ASSERT_TRUE(report) << errorText(report);
  EXPECT_EQ(report->Entries, 5);
  auto all = service().Manifest(kCtx, paths, RootIDForPath(root), "", 0);
  ASSERT_TRUE(all);
  EXPECT_THAT(relPaths(all->first), ElementsAre("", "sub", "a.mp3", "b.txt", "sub/c.pdf"));
}

// The walk counts an entry that is neither folder nor link as a file and takes the content type
// from its name, so the fifo appears as audio/mpeg. ResolveFile looks at the type on disk and
// refuses it, which matters because opening a fifo for reading normally blocks until a writer
// comes.
TEST_F(ShareFixture, AFifoIsIndexedButNotServed) {
  ASSERT_EQ(::mkfifo((root + "/pipe.mp3").c_str(), 0600), 0);
  auto report = service().Reindex(kCtx, paths);
  ASSERT_TRUE(report) << errorText(report);
  // The three files of the example tree plus the fifo.
  EXPECT_EQ(report->Files, 4);
  const std::string id = itemID(RootIDForPath(root), "pipe.mp3");
  auto found = service().Search(kCtx, paths, "pipe", 0);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->first.size(), 1u);
  EXPECT_EQ(found->first[0].ItemID, id);
  EXPECT_EQ(found->first[0].ContentType, "audio/mpeg");
  EXPECT_EQ(errorText(service().ResolveFile(kCtx, paths, id)),
            "shared item " + id + " is no longer a regular file");
}

// Covers labels that a case-insensitive collation treats as equal or sorts differently from byte
// order. Music and music lie under different parents, so the tree can also be built on a file
// system that ignores case.
TEST(Shares, TwoRootsThatDifferOnlyInLetterCase) {
  TestStore db;
  TempDir files;
  ManualClock clock;
  writeFile(files / "a/Music/one.ogg");
  writeFile(files / "b/music/two.ogg");
  writeFile(files / "c/my_files/three.ogg");
  writeFile(files / "c/myAfiles/four.ogg");
  // Deliberately not in label order, so the sorted results below cannot come from the configured
  // order.
  const std::vector<std::string> paths = {files / "b/music", files / "a/Music",
                                          files / "c/myAfiles", files / "c/my_files"};
  Service service(*db.store, clock);
  // The empty table does not hold the four roots, so this call has to rebuild whatever the maximum
  // age is.
  auto built = service.EnsureFresh(kCtx, paths, std::chrono::seconds(120));
  ASSERT_TRUE(built) << errorText(built);
  EXPECT_TRUE(built->second);
  EXPECT_EQ(built->first.Roots, 4);
  // Each of the four roots contributes its own row and one file.
  EXPECT_EQ(built->first.Entries, 8);

  // Byte order of labels: Music, music, myAfiles, my_files ('A' < '_' < 'a').
  auto status = service.Status(kCtx, paths);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Fresh);
  std::vector<std::string> labels;
  for (const RootStatus& r : status->Roots) labels.push_back(r.Root.Label);
  EXPECT_THAT(labels, ElementsAre("Music", "music", "myAfiles", "my_files"));
  for (const RootStatus& r : status->Roots) EXPECT_EQ(r.Entries, 2) << r.Root.Label;

  // The index read back under NOCASE orders these differently; the match must not care.
  clock.Advance(std::chrono::seconds(5));
  // Five seconds is well below the limit of 120, so only a failed match of the roots could cause a
  // rebuild here. Under NOCASE 'A' folds to 'a', which sorts after '_', so my_files comes before
  // myAfiles, the reverse of byte order. Comparing the two lists position by position without a
  // common sort would report a difference.
  auto again = service.EnsureFresh(kCtx, paths, std::chrono::seconds(120));
  ASSERT_TRUE(again) << errorText(again);
  EXPECT_FALSE(again->second);
  // These figures are counted from the stored rows, and must equal what the rebuild reported.
  EXPECT_EQ(again->first, (ReindexReport{.Roots = 4, .Entries = 8, .Files = 4, .Directories = 4}));

  auto browse = service.Browse(kCtx, paths, "", "", 0);
  ASSERT_TRUE(browse);
  EXPECT_THAT(names(browse->first), ElementsAre("Music", "music", "myAfiles", "my_files"));
  // The id derives from the full path, so it picks music and not Music, although the labels differ
  // only in case.
  auto one = service.Browse(kCtx, paths, RootIDForPath(files / "b/music"), "", 0);
  ASSERT_TRUE(one);
  EXPECT_THAT(names(one->first), ElementsAre("two.ogg"));
}

// Each bad root is configured next to a good one. One refusal must fail the whole rebuild with
// that root's message, and the rows of the earlier successful build must remain.
TEST(Shares, BadRootsFailTheRebuildAndKeepTheIndex) {
  TestStore db;
  TempDir files;
  ManualClock clock;
  writeFile(files / "good/x.txt", "x");
  writeFile(files / "real/inner/y.txt", "y");
  writeFile(files / "plain.txt", "p");
  ASSERT_EQ(::symlink((files / "real").c_str(), (files / "alias").c_str()), 0);
  Service service(*db.store, clock);
  ASSERT_TRUE(service.Reindex(kCtx, std::vector<std::string>{files / "good"}));
  const auto before = dumpRows(*db.store);
  // The good folder itself and x.txt.
  ASSERT_EQ(before.size(), 2u);

  struct Case {
    std::string name;
    std::string root;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a link", files / "alias",
       "shared root " + (files / "alias") + " must not be a symlink or traverse symlinks"},
      {"below a link", files / "alias/inner",
       "shared root " + (files / "alias/inner") + " must not be a symlink or traverse symlinks"},
      {"a file", files / "plain.txt",
       "shared root " + (files / "plain.txt") + " is not a directory"},
      {"missing", files / "gone",
       "stat shared root " + (files / "gone") + ": stat " + (files / "gone") +
           ": no such file or directory"},
  };
  for (const Case& c : cases) {
    // Moves the clock so that rows rewritten with identical contents would still differ in
    // indexed_at and show in the dump.
    clock.Advance(std::chrono::seconds(1));
    // Next to a good root, whichever of the two is walked first.
    const std::vector<std::string> paths = {files / "good", c.root};
    EXPECT_EQ(errorText(service.Reindex(kCtx, paths)), c.want) << c.name;
    EXPECT_EQ(dumpRows(*db.store), before) << c.name;
    // A maximum age of 0 switches the age check off, but the index holds only the good root and
    // two are configured, so EnsureFresh still tries to rebuild and must pass on the same error.
    auto fresh = service.EnsureFresh(kCtx, paths, Duration(0));
    EXPECT_EQ(errorText(fresh), c.want) << c.name;
    EXPECT_EQ(dumpRows(*db.store), before) << c.name;
  }
}

TEST(Shares, AnUnreadableFolderStopsTheWalk) {
  TestStore db;
  TempDir files;
  ManualClock clock;
  writeFile(files / "r/locked/x.txt", "x");
  Service service(*db.store, clock);
  // The superuser can open a folder whatever its mode, so the chmod below would not make the walk
  // fail.
  if (::geteuid() == 0) {
    // Permission bits do not stop root; a root path that is not a folder fails the same walk.
    std::vector<Entry> out;
    // Calls walkRoot directly, since Reindex refuses a plain file earlier with "is not a
    // directory" and would never get as far as opening it.
    const Root notDir{RootIDForPath(files / "r/locked/x.txt"), files / "r/locked/x.txt", "x.txt"};
    EXPECT_EQ(errorText(walkRoot(kCtx, notDir, Time(), out)),
              "walk shared root " + notDir.Path + ": open " + notDir.Path + ": not a directory");
    GTEST_SKIP() << "running as root: permission bits cannot make a folder unreadable";
  }
  // With mode 0 the folder can still be seen from its parent but not opened, so the walk fails
  // below the root and not at it. The message names both: the root being walked and the folder
  // that could not be opened.
  ASSERT_EQ(::chmod((files / "r/locked").c_str(), 0), 0);
  const std::string want = "walk shared root " + (files / "r") + ": open " + (files / "r/locked") +
                           ": permission denied";
  // EXPECT and not ASSERT, so that a mismatch does not leave the test before the mode is given
  // back.
  EXPECT_EQ(errorText(service.Reindex(kCtx, std::vector<std::string>{files / "r"})), want);
  ::chmod((files / "r/locked").c_str(), 0700);
}

TEST_F(ShareFixture, FailedAndCancelledRebuildsLeaveRowsAndTimesExactly) {
  ASSERT_TRUE(service().Reindex(kCtx, paths));
  const auto before = dumpRows(*db.store);
  ASSERT_EQ(before.size(), 5u);
  // This file is not in the index yet. It is the row the trigger refuses, and it makes the
  // difference between 5 and 6 entries once a rebuild succeeds.
  writeFile(root + "/new.txt", "n");
  // Ten minutes is past the 120 seconds used below, so EnsureFresh must rebuild by age although
  // the roots match. It would also give any rewritten row a different time.
  clock.Advance(std::chrono::minutes(10));

  // An insert that fails part-way through the transaction, after the delete: a trigger in the
  // test's database refuses one row.
  ASSERT_TRUE(
      db.store->Exec(kCtx,
                     "CREATE TRIGGER refuse_one BEFORE INSERT ON shared_library_index "
                     "WHEN NEW.name = 'new.txt' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto failed = service().Reindex(kCtx, paths);
  EXPECT_EQ(errorText(failed), "insert shared index entry new.txt: refused");
  // The old rows were already deleted when the insert was refused, so finding them here shows that
  // the transaction was rolled back as a whole.
  EXPECT_EQ(dumpRows(*db.store), before);
  auto fresh = service().EnsureFresh(kCtx, paths, std::chrono::seconds(120));
  EXPECT_EQ(errorText(fresh), "insert shared index entry new.txt: refused");
  EXPECT_EQ(dumpRows(*db.store), before);
  // The trigger has to go before the last rebuild, which must be able to insert new.txt.
  ASSERT_TRUE(db.store->Exec(kCtx, "DROP TRIGGER refuse_one"));

  // Cancelled through its context: the walk stops and nothing is written.
  auto [cancelled, cancel] = WithCancel(kCtx);
  // Cancelled before the call begins, so the outcome does not depend on how fast the walk runs.
  cancel();
  auto stopped = service().Reindex(cancelled, paths);
  ASSERT_FALSE(stopped);
  // The error must still be recognisable as a cancellation after the walk has put the root's path
  // in front of its text.
  EXPECT_TRUE(IsError(stopped.error(), ErrCanceled)) << stopped.error().Text();
  EXPECT_EQ(stopped.error().Text(), "walk shared root " + root + ": context canceled");
  EXPECT_EQ(dumpRows(*db.store), before);

  // And the next rebuild goes through.
  auto report = service().Reindex(kCtx, paths);
  ASSERT_TRUE(report) << errorText(report);
  EXPECT_EQ(report->Entries, 6);
}

// Runs the rebuild decision as a table of cases: match of the roots, age against the limit, and
// stored times that cannot be read. The cases share one store and one clock, so each clears the
// table first and measures its age from its own build.
TEST_F(ShareFixture, EnsureFreshDecides) {
  struct Case {
    const char* name;
    // What the table holds before the call.
    enum { kEmpty, kBuilt, kOtherRoot, kUnreadableTime, kMixedRootPath } table;
    bool rootsConfigured;
    Duration age;  // how long ago the index was built
    // Zero or less turns the age check off; a mismatch of the roots still causes a rebuild.
    Duration maxAge;
    bool rebuilt;
    int roots;    // the report's Roots
    int entries;  // the report's Entries
    // Counted in the table itself, so a report that disagrees with the stored rows is noticed.
    size_t rowsAfter;
  };
  using std::chrono::seconds;
  // The limit is strict: with a maximum of 120 seconds, an index 120 seconds old is kept and one
  // of 121 is rebuilt. A time that cannot be read counts as too old, but only when there is a
  // limit, so the same rows are kept with age 0.
  const std::vector<Case> cases = {
      {"no roots, empty table", Case::kEmpty, false, seconds(0), seconds(120), false, 0, 0, 0},
      {"no roots, rows left are emptied", Case::kBuilt, false, seconds(0), seconds(120), true, 0, 0,
       0},
      {"roots, empty table", Case::kEmpty, true, seconds(0), seconds(120), true, 1, 5, 5},
      {"roots moved", Case::kOtherRoot, true, seconds(0), seconds(120), true, 1, 5, 5},
      {"matching and young", Case::kBuilt, true, seconds(60), seconds(120), false, 1, 5, 5},
      {"matching at exactly the age", Case::kBuilt, true, seconds(120), seconds(120), false, 1, 5,
       5},
      {"matching and old", Case::kBuilt, true, seconds(121), seconds(120), true, 1, 5, 5},
      {"age 0 never rebuilds by age", Case::kBuilt, true, seconds(100000), seconds(0), false, 1, 5,
       5},
      {"negative age neither", Case::kBuilt, true, seconds(100000), seconds(-1), false, 1, 5, 5},
      {"unreadable indexed_at", Case::kUnreadableTime, true, seconds(0), seconds(120), true, 1, 5,
       5},
      // One root id whose rows name two root paths (the odd one sorting last): the index does
      // not hold what is configured.
      {"rows of one root id disagree on its path", Case::kMixedRootPath, true, seconds(0),
       seconds(120), true, 1, 5, 5},
      {"unreadable indexed_at, age 0", Case::kUnreadableTime, true, seconds(0), seconds(0), false,
       1, 5, 5},
  };
  const TempDir other;
  // An empty folder is enough: it is indexed as one row under a root id that is not the configured
  // one.
  makeDir(other / "elsewhere");
  for (const Case& c : cases) {
    ASSERT_TRUE(db.store->Exec(kCtx, "DELETE FROM shared_library_index"));
    const std::vector<std::string> configured =
        c.rootsConfigured ? paths : std::vector<std::string>{};
    switch (c.table) {
      case Case::kEmpty:
        break;
      case Case::kBuilt:
        ASSERT_TRUE(service().Reindex(kCtx, paths));
        break;
      case Case::kOtherRoot:
        ASSERT_TRUE(service().Reindex(kCtx, std::vector<std::string>{other / "elsewhere"}));
        break;
      case Case::kUnreadableTime:
        ASSERT_TRUE(service().Reindex(kCtx, paths));
        // Not a time in any form the index writes, while the root ids and paths still match, so
        // only the age check can ask for the rebuild.
        ASSERT_TRUE(db.store->Exec(kCtx, "UPDATE shared_library_index SET indexed_at = 'soon'"));
        break;
      case Case::kMixedRootPath:
        ASSERT_TRUE(service().Reindex(kCtx, paths));
        // '~' sorts after the letters, so the altered path is the greatest for its root id. A
        // check that took only the first or smallest path of the id would see the configured one
        // and miss the mismatch.
        ASSERT_TRUE(db.store->Exec(
            kCtx,
            "UPDATE shared_library_index SET root_path = '/~elsewhere' WHERE name = 'b.txt'"));
        {
          auto status = service().Status(kCtx, configured);
          ASSERT_TRUE(status);
          // Status must judge the roots as EnsureFresh does; its total of 5 still includes the
          // altered row.
          EXPECT_FALSE(status->Fresh);
          EXPECT_EQ(status->Entries, 5);
        }
        break;
    }
    // Advanced after the table is filled, so the index is exactly c.age old when EnsureFresh looks
    // at it.
    clock.Advance(c.age);
    auto got = service().EnsureFresh(kCtx, configured, c.maxAge);
    ASSERT_TRUE(got) << c.name << ": " << errorText(got);
    EXPECT_EQ(got->second, c.rebuilt) << c.name;
    EXPECT_EQ(got->first.Roots, c.roots) << c.name;
    EXPECT_EQ(got->first.Entries, c.entries) << c.name;
    EXPECT_EQ(dumpRows(*db.store).size(), c.rowsAfter) << c.name;
    // A rebuild must date the rows with the current time. Without rows there is no stored time to
    // compare, so the case that empties the table is left out.
    if (c.rebuilt && c.rowsAfter > 0) {
      auto status = service().Status(kCtx, configured);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->IndexedAt, clock.Now()) << c.name;
    }
  }
}

TEST_F(ShareFixture, StatusCoversTheWholeIndexAndListsConfiguredRoots) {
  const TempDir more;
  writeFile(more / "extra/e.bin", "123");
  const std::string extra = more / "extra";
  // Stores 5 rows of 16 bytes for lib, and 2 rows of 3 bytes for extra.
  ASSERT_TRUE(service().Reindex(kCtx, std::vector<std::string>{root, extra}));
  const Time first = clock.Now();
  // Only "lib" stays configured, and a new root is added that is not indexed yet.
  const std::string added = more / "added";
  makeDir(added);
  auto status = service().Status(kCtx, std::vector<std::string>{added, root});
  ASSERT_TRUE(status) << errorText(status);
  // Two things differ: the index still holds extra, and it lacks added.
  EXPECT_FALSE(status->Fresh);
  // The totals include the root that is no longer configured: 5 + 2 entries here, and 16 + 3 bytes
  // in the next check.
  EXPECT_EQ(status->Entries, 7);
  EXPECT_EQ(status->TotalBytes, 19);
  EXPECT_EQ(status->IndexedAt, first);
  ASSERT_EQ(status->Roots.size(), 2u);
  EXPECT_EQ(status->Roots[0].Root.Path, added);
  // A configured root without rows is still listed, with zero entries and a zero time, so a caller
  // can tell that it was not indexed.
  EXPECT_EQ(status->Roots[0].Entries, 0);
  EXPECT_TRUE(status->Roots[0].IndexedAt.IsZero());
  EXPECT_EQ(status->Roots[1].Root.Path, root);
  EXPECT_EQ(status->Roots[1].Entries, 5);
  EXPECT_EQ(status->Roots[1].TotalBytes, 16);

  // Search, Browse and Manifest already leave out the root that is no longer configured.
  const std::vector<std::string> only = {root};
  // An empty query has no terms and excludes nothing. The 5 results are the rows of lib; the 2
  // rows of extra are still in the table but are filtered out.
  auto found = service().Search(kCtx, only, "", 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first.size(), 5u);
  // A root id that is not configured gives an empty list and not an error.
  auto browsed = service().Browse(kCtx, only, RootIDForPath(extra), "", 0);
  ASSERT_TRUE(browsed);
  EXPECT_TRUE(browsed->first.empty());
  auto manifest = service().Manifest(kCtx, only, RootIDForPath(extra), "", 0);
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(manifest->first.empty());
  // With no roots configured nothing may be returned, although the table still holds 7 rows.
  auto none = service().Search(kCtx, std::vector<std::string>{}, "", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->first.empty());
  EXPECT_FALSE(none->second);
}

TEST(Shares, SearchMatchesLiteralSubstrings) {
  TestStore db;
  TempDir files;
  ManualClock clock;
  const std::string root = files / "Share";
  // The names come in pairs that differ only where a LIKE pattern has a wildcard: 100% against
  // 1000, and a_b against axb. Ärger.md needs lower-casing beyond ASCII, which SQLite's built-in
  // LIKE and NOCASE do not do.
  for (const char* name : {"100% pure.txt", "1000 pure.txt", "a_b.txt", "axb.txt", "Song.MP3",
                           "dir/song two.ogg", "Ärger.md"}) {
    writeFile(root + "/" + name);
  }
  const std::vector<std::string> paths = {root};
  Service service(*db.store, clock);
  ASSERT_TRUE(service.Reindex(kCtx, paths));
  struct Case {
    const char* query;
    int limit;
    std::vector<std::string> want;
    bool truncated;
  };
  // Terms are matched separately, so "two song" finds what "song two" finds and repeated terms
  // change nothing. For "share" all 9 rows match, but the limit of 2 keeps the two folders, dir
  // before Share, and sets the flag.
  const std::vector<Case> cases = {
      // NOCASE: "song two.ogg" before "song.mp3" (' ' sorts before '.').
      {"song", 0, {"song two.ogg", "Song.MP3"}, false},
      {"SONG song Song", 0, {"song two.ogg", "Song.MP3"}, false},
      {"song two", 0, {"song two.ogg"}, false},
      {"two song", 0, {"song two.ogg"}, false},
      {"%", 0, {"100% pure.txt"}, false},
      {"0%", 0, {"100% pure.txt"}, false},
      {"_", 0, {"a_b.txt"}, false},
      {"a_b", 0, {"a_b.txt"}, false},
      {"ärger", 0, {"Ärger.md"}, false},
      {"ÄRGER", 0, {"Ärger.md"}, false},
      {"dir", 0, {"dir", "song two.ogg"}, false},  // folders first; the path matches too
      {"share", 2, {"dir", "Share"}, true},        // the label is in every search text
      {"nothing", 0, {}, false},
  };
  for (const Case& c : cases) {
    auto got = service.Search(kCtx, paths, c.query, c.limit);
    ASSERT_TRUE(got) << c.query << ": " << errorText(got);
    EXPECT_THAT(names(got->first), ElementsAreArray(c.want)) << c.query;
    EXPECT_EQ(got->second, c.truncated) << c.query;
  }
  auto everything = service.Search(kCtx, paths, "  ", 0);
  ASSERT_TRUE(everything);
  // Blanks split into no terms, so everything matches: 7 files, dir and the root, well within the
  // default limit of 64.
  EXPECT_EQ(everything->first.size(), 9u);
}

// The folder sizes are chosen around the limits: three has exactly 3 children, while four has 5,
// namely four files and Sub. This shows that the flag is set only when a child is really left out.
TEST(Shares, BrowseListsOneFolderWithinItsLimit) {
  TestStore db;
  TempDir files;
  ManualClock clock;
  const std::string root = files / "r";
  for (int i = 0; i < 3; ++i) writeFile(root + "/three/f" + std::to_string(i));
  for (int i = 0; i < 4; ++i) writeFile(root + "/four/f" + std::to_string(i));
  writeFile(root + "/four/Sub/x");
  makeDir(files / "s");
  makeDir(files / "t");
  // s and t are configured in reverse order, so the listing of the roots shows that it is sorted.
  const std::vector<std::string> paths = {root, files / "t", files / "s"};
  Service service(*db.store, clock);
  ASSERT_TRUE(service.Reindex(kCtx, paths));
  const std::string id = RootIDForPath(root);
  struct Case {
    const char* name;
    std::string rootID;
    const char* rel;
    int limit;
    std::vector<std::string> want;
    bool truncated;
  };
  // With an empty or blank root id the relative path plays no part. Sub comes before f0 because
  // folders go first, and blanks around the id and extra slashes or "./" in the path are removed
  // before the lookup.
  const std::vector<Case> cases = {
      {"roots, limit 2", "", "ignored/..", 2, {"r", "s"}, true},
      {"roots, all", "  ", "", 0, {"r", "s", "t"}, false},
      {"top level without the root's own row", id, "", 0, {"four", "three"}, false},
      {"exactly limit children", id, "three", 3, {"f0", "f1", "f2"}, false},
      {"limit + 1 children", id, "four", 4, {"Sub", "f0", "f1", "f2"}, true},
      {"./a/ is a", " " + id + " ", "./four/", 0, {"Sub", "f0", "f1", "f2", "f3"}, false},
      {"a file has no children", id, "three/f0", 0, {}, false},
      {"unknown root", "0000000000000000", "", 0, {}, false},
  };
  for (const Case& c : cases) {
    auto got = service.Browse(kCtx, paths, c.rootID, c.rel, c.limit);
    ASSERT_TRUE(got) << c.name << ": " << errorText(got);
    EXPECT_THAT(names(got->first), ElementsAreArray(c.want)) << c.name;
    EXPECT_EQ(got->second, c.truncated) << c.name;
  }
  auto roots = service.Browse(kCtx, paths, "", "", 0);
  ASSERT_TRUE(roots);
  // A root listed this way has the same item id as its own row in the index, the one with an empty
  // relative path.
  EXPECT_EQ(roots->first[0].ItemID, itemID(id, ""));
  EXPECT_TRUE(roots->first[0].IsDir);
  EXPECT_TRUE(roots->first[0].IndexedAt.IsZero());
  // The path is judged after it is resolved: in "a/../../b" the first ".." cancels a, and the
  // second then climbs above the root. Such a path is an error, unlike an unknown folder, which
  // gives an empty list.
  for (const char* bad : {"..", "../x", "a/../../b"}) {
    EXPECT_EQ(errorText(service.Browse(kCtx, paths, id, bad, 0)),
              "shared relative path must stay within the configured root")
        << bad;
    EXPECT_EQ(errorText(service.Manifest(kCtx, paths, id, bad, 0)),
              "shared relative path must stay within the configured root")
        << bad;
  }
}

// The neighbours of docs share its first letters or differ only in case, so a bare prefix test, or
// a match that ignores case, would pull in rows that are not below it. The tree needs a file
// system that keeps docs and Docs apart.
TEST(Shares, ManifestTakesTheSubtreeLiterally) {
  TestStore db;
  TempDir files;
  ManualClock clock;
  const std::string root = files / "r";
  writeFile(root + "/docs/a.txt");
  writeFile(root + "/docs/sub/x");
  writeFile(root + "/docs2/x");
  writeFile(root + "/Docs/y");
  writeFile(root + "/docs.txt");
  writeFile(root + "/docs-old/z");
  const std::vector<std::string> paths = {root};
  Service service(*db.store, clock);
  ASSERT_TRUE(service.Reindex(kCtx, paths));
  const std::string id = RootIDForPath(root);
  struct Case {
    const char* rel;
    int limit;
    std::vector<std::string> want;
    bool truncated;
  };
  // The folder asked for is part of its own manifest, and folders at any depth come before files,
  // so docs/sub precedes docs/a.txt. Asking for a file gives just that file.
  const std::vector<Case> cases = {
      {"docs", 0, {"docs", "docs/sub", "docs/a.txt", "docs/sub/x"}, false},
      {"/docs/", 0, {"docs", "docs/sub", "docs/a.txt", "docs/sub/x"}, false},
      {"docs", 2, {"docs", "docs/sub"}, true},
      {"docs2", 0, {"docs2", "docs2/x"}, false},
      {"Docs", 0, {"Docs", "Docs/y"}, false},
      {"docs/a.txt", 0, {"docs/a.txt"}, false},
      {"nothing", 0, {}, false},
  };
  for (const Case& c : cases) {
    auto got = service.Manifest(kCtx, paths, id, c.rel, c.limit);
    ASSERT_TRUE(got) << c.rel << ": " << errorText(got);
    EXPECT_THAT(relPaths(got->first), ElementsAreArray(c.want)) << c.rel;
    EXPECT_EQ(got->second, c.truncated) << c.rel;
  }
  auto whole = service.Manifest(kCtx, paths, id, "", 0);
  ASSERT_TRUE(whole);
  // Six folders (the root, docs, docs/sub, docs2, Docs and docs-old) and six files.
  EXPECT_EQ(whole->first.size(), 12u);
  EXPECT_EQ(whole->first[0].RelativePath, "");
}

// The index is built once and never refreshed here, so the later refusals come from the checks on
// the disk. The order of the changes matters: b.txt is linked to a.mp3 while that is still a
// regular file, and a.mp3 is replaced last.
TEST_F(ShareFixture, ResolveFileChecksTheFileNow) {
  ASSERT_TRUE(service().Reindex(kCtx, paths));
  const std::string rootID = RootIDForPath(root);
  const std::string fileID = itemID(rootID, "sub/c.pdf");
  // Blanks around the item id are ignored.
  auto ok = service().ResolveFile(kCtx, paths, "  " + fileID + " ");
  ASSERT_TRUE(ok) << errorText(ok);
  EXPECT_EQ(ok->second, root + "/sub/c.pdf");
  EXPECT_EQ(ok->first.Name, "c.pdf");

  const std::string dirID = itemID(rootID, "sub");
  const std::string aID = itemID(rootID, "a.mp3");
  const std::string bID = itemID(rootID, "b.txt");
  // The index row already says that sub is a folder. The last check of this test gets a different
  // message, because there the row still says file and only the disk has changed.
  EXPECT_EQ(errorText(service().ResolveFile(kCtx, paths, dirID)),
            "shared item " + dirID + " is a directory");
  EXPECT_EQ(errorText(service().ResolveFile(kCtx, paths, "feedface")),
            "shared item feedface not found");
  // The row still exists, but without its root among the configured ones the file must not be
  // handed out.
  EXPECT_EQ(errorText(service().ResolveFile(kCtx, std::vector<std::string>{}, fileID)),
            "shared item " + fileID + " no longer belongs to a configured shared root");

  // b.txt becomes a link to another file that exists.
  ASSERT_EQ(::unlink((root + "/b.txt").c_str()), 0);
  // The target is a regular file inside the same root, and it is still refused: any link is
  // rejected, wherever it leads.
  ASSERT_EQ(::symlink((root + "/a.mp3").c_str(), (root + "/b.txt").c_str()), 0);
  EXPECT_EQ(errorText(service().ResolveFile(kCtx, paths, bID)),
            "shared item " + bID + " resolves outside its indexed shared path");
  // sub becomes a link to a folder that holds the same name: a link on the way is refused too.
  std::filesystem::rename(root + "/sub", files.str() + "/moved");
  // sub/c.pdf can still be opened through this link and is a regular file, so looking at the last
  // part of the path alone would not catch it.
  ASSERT_EQ(::symlink((files.str() + "/moved").c_str(), (root + "/sub").c_str()), 0);
  EXPECT_EQ(errorText(service().ResolveFile(kCtx, paths, fileID)),
            "shared item " + fileID + " resolves outside its indexed shared path");
  // a.mp3 becomes a folder.
  ASSERT_EQ(::unlink((root + "/a.mp3").c_str()), 0);
  makeDir(root + "/a.mp3");
  EXPECT_EQ(errorText(service().ResolveFile(kCtx, paths, aID)),
            "shared item " + aID + " is no longer a regular file");
}

}  // namespace
}  // namespace norvex::shares
