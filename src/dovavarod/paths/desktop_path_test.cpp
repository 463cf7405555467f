/*
 * Checks the path functions against real files, folders and links, and the display shapes against
 * tables of text. The tests that touch the disk build their own folder under the temporary
 * directory and remove it at the end. The failure cases for opening and revealing are arranged so
 * that no application starts.
 */
#include "dovavarod/paths/desktop_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace dovavarod::paths {
namespace {

namespace fs = std::filesystem;

TEST(DesktopPathTest, TrimsAndAsksTheDisk) {
  // The process id keeps test processes that run at the same time out of each other's folder;
  // remove_all then clears what an earlier process with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("desktop_path_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "folder");
  {
    std::FILE* f = std::fopen((dir / "file.txt").c_str(), "w");
    std::fclose(f);
  }
  fs::create_symlink(dir / "folder", dir / "to_folder");
  // The target is not created, so the link itself exists while a status query through it fails.
  fs::create_symlink(dir / "gone", dir / "dangling");
  const std::string d = dir.string();

  struct Case {
    std::string in;
    std::string path;
    bool exists;
  };
  // A link to a folder keeps its own name in the result, not its target's. The last row fails
  // because a regular file cannot have anything below it.
  const Case cases[] = {
      {"", "", false},
      {" \t\n", "", false},
      {"  " + d + "/file.txt\n", d + "/file.txt", true},
      {d + "/folder", d + "/folder", true},
      {d + "/to_folder", d + "/to_folder", true},
      {d + "/dangling", "", false},
      {d + "/missing", "", false},
      {d + "/file.txt/below", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const DesktopPath got = existingDesktopPath(c.in);
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.exists, c.exists);
  }
  fs::remove_all(dir);
}

TEST(DesktopPathTest, OpenAndRevealNeedAnExistingPathAndNameTheirFailure) {
  const fs::path dir = fs::temp_directory_path() / ("desktop_open_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string gone = (dir / "gone.txt").string();
  // The two blank texts and the missing file are turned down by existingDesktopPath, before the
  // platform layer is asked for anything.
  for (const std::string& p : {std::string(), std::string("  "), gone}) {
    auto opened = openDesktopPath(p);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Text(), "path not found");
    auto shown = revealDesktopPath(p);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().Text(), "path not found");
  }
  // No opener to start: the cause follows the operation's own phrase.
  const std::string saved = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  ::setenv("PATH", (dir / "none").c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // PATH now names a folder that does not exist, so xdg-open cannot be found. The blanks around
  // the folder's name must be trimmed first, or the answer would be "path not found".
  auto opened = openDesktopPath("  " + dir.string() + " ");
  auto shown = revealDesktopPath(dir.string());
  ::setenv("PATH", saved.c_str(), 1);
  // The assertions wait until PATH is restored, because a failing ASSERT leaves the test at once
  // and would keep the changed PATH for later tests.
  ASSERT_FALSE(opened);
  // Just the start is compared, which leaves the wording of the underlying cause open.
  EXPECT_TRUE(opened.error().Text().starts_with("open path: start xdg-open: "))
      << opened.error().Text();
  ASSERT_FALSE(shown);
  EXPECT_TRUE(shown.error().Text().starts_with("reveal path: start xdg-open: "))
      << shown.error().Text();
  fs::remove_all(dir);
}

TEST(DesktopPathTest, TransferAndSharedEntryPaths) {
  const fs::path dir = fs::temp_directory_path() / ("desktop_shared_" + std::to_string(getpid()));
  fs::create_directories(dir / "a" / "b");
  const std::string d = dir.string();
  norvex::files::Transfer t;
  t.LocalPath = " " + d + "/a ";
  EXPECT_EQ(transferDesktopPath(t), d + "/a");
  t.LocalPath = d + "/missing";
  EXPECT_EQ(transferDesktopPath(t), "");

  struct Case {
    std::string root, rel, path, desktop;
  };
  // The last row separates the two functions: localSharedEntryPath joins text without asking the
  // disk and still names "a/nope", while localSharedEntryDesktopPath finds nothing there and
  // returns the empty text. The row before it shows the join cleaning "./a//b/../b" to "a/b".
  const Case cases[] = {
      {"", "a", "", ""},
      {" " + d + " ", "  ", d, d},
      {d, "a/b", d + "/a/b", d + "/a/b"},
      {d + "/", "./a//b/../b", d + "/a/b", d + "/a/b"},
      {d, "a/nope", d + "/a/nope", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " | " + c.rel);
    norvex::shares::Entry e;
    e.RootPath = c.root;
    e.RelativePath = c.rel;
    EXPECT_EQ(localSharedEntryPath(e), c.path);
    EXPECT_EQ(localSharedEntryDesktopPath(e), c.desktop);
  }
  fs::remove_all(dir);
}

TEST(DesktopPathTest, SharedPathShapes) {
  struct Item {
    std::string display, rel, root, name, want;
  };
  // Going down the rows, one more leading field is blank each time, so each field in turn becomes
  // the first usable one, until nothing is left.
  for (const Item& c : std::initializer_list<Item>{{" D ", "r", "l", "n", "D"},
                                                   {" ", " r ", "l", "n", "r"},
                                                   {"", "", " l ", "n", "l"},
                                                   {"", " ", "", " n ", "n"},
                                                   {"", "", "", " ", ""}}) {
    norvex::shares::SharedLibraryItem item;
    item.DisplayPath = c.display;
    item.RelativePath = c.rel;
    item.RootLabel = c.root;
    item.Name = c.name;
    EXPECT_EQ(sharedLibraryItemPath(item), c.want) << c.want;
  }
  // "\a\b\" becomes "a/b" before its parent "a" is taken. In "a/../b/c" the ".." is resolved as
  // well, which leaves "b".
  const std::pair<std::string, std::string> parents[] = {
      {"a/b/c", "a/b"},      {"a", ""},         {"", ""}, {" / ", ""}, {"\\a\\b\\", "a"},
      {"/a//b/./c/", "a/b"}, {"a/../b/c", "b"},
  };
  for (const auto& [in, want] : parents) EXPECT_EQ(parentSharedRelativePath(in), want) << in;
  EXPECT_EQ(sharedBrowsePathLabel(" Docs ", "/x/y/"), "Docs / x / y");
  EXPECT_EQ(sharedBrowsePathLabel("  ", "x\\y"), "Shared Folder / x / y");
  EXPECT_EQ(sharedBrowsePathLabel("Docs", " / "), "Docs");
}

}  // namespace
}  // namespace dovavarod::paths
