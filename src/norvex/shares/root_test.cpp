/*
 * Pins the exact output of the path, id, search and timestamp helpers with tables of inputs and
 * expected values. The literal digests matter most: ids are stored in the index, so a change in
 * how they are derived would stop matching rows already written. The tests work on strings and
 * look at no shared folder; the one thing they take from their surroundings is the working
 * directory, used to build the expected absolute path.
 */
#include "norvex/shares/root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "norvex/shares/shares_internal.h"
#include "norvex/shares/shares_test_util.h"

namespace norvex::shares {
namespace {

// Aborts on failure, because without the directory the expected value for the relative path could
// not be built.
std::string cwd() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) std::abort();
  return buf;
}

// Keeps the order of the roots, so comparing the result checks sorting as well as content.
std::vector<std::string> pathsOf(const std::vector<Root>& roots) {
  std::vector<std::string> out;
  for (const Root& r : roots) out.push_back(r.Path);
  return out;
}

TEST(NormalizeRoots, TrimsCleansDropsBlanksAndDuplicatesAndSortsByLabelThenPath) {
  const std::string here = cwd();
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::vector<std::string> want;
  };
  // Order is by bytes: 'M' (0x4D) sorts before 'm' (0x6D), so "/a/Music" comes first by its label.
  // The three "docs" folders share a label, and only there does the path decide.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"blank paths give no root", {"", "   ", "\t\n"}, {}},
      {"trailing separator and leading space are one root",
       {"/srv/music/", "  /srv/music"},
       {"/srv/music"}},
      {"lexical cleaning", {"/srv//a/./b/../c"}, {"/srv/a/c"}},
      {"relative against the working directory", {"shared"}, {here + "/shared"}},
      {"labels in byte order: Music before music",
       {"/b/music", "/a/Music"},
       {"/a/Music", "/b/music"}},
      {"equal labels by path",
       {"/z/docs", "/a/docs", "/m/docs"},
       {"/a/docs", "/m/docs", "/z/docs"}},
      {"the file system root is its own label", {"/", "/srv/x"}, {"/", "/srv/x"}},
  };
  for (const Case& c : cases) {
    auto roots = NormalizeRoots(c.paths);
    // Stops before the result is dereferenced, and names the case that failed.
    ASSERT_TRUE(roots) << c.name << ": " << errorText(roots);
    EXPECT_EQ(pathsOf(*roots), c.want) << c.name;
  }
}

TEST(NormalizeRoots, IdsAndLabels) {
  // The id is the first 8 bytes of the SHA-256 of the path, as lower-case hex.
  EXPECT_EQ(RootIDForPath("/srv/music"), "cf038a8b82c04028");
  struct Case {
    const char* path;
    const char* label;
  };
  // These paths go to the label function directly. " a b " keeps its outer spaces, as trimming
  // serves only the blank test, while a last element of nothing but spaces falls back to the whole
  // path.
  for (const Case& c : {Case{"/srv/music", "music"}, Case{"/", "/"}, Case{"/srv/ a b ", " a b "},
                        Case{"/srv/   ", "/srv/   "}}) {
    EXPECT_EQ(RootLabelForPath(c.path), c.label) << c.path;
  }
  // The same id must come out through the full normalization as from the direct call above.
  auto roots = NormalizeRoots(std::vector<std::string>{"/srv/music"});
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0].RootID, "cf038a8b82c04028");
  EXPECT_EQ((*roots)[0].Label, "music");
}

// The first value is the id of a root's own entry, whose relative path is empty.
TEST(ItemID, DigestOfRootIdLineFeedAndRelativePath) {
  EXPECT_EQ(itemID("cf038a8b82c04028", ""), "3397ba89ac1f525d10df02602df67705");
  EXPECT_EQ(itemID("cf038a8b82c04028", "a/b.txt"), "12cb914d2d944a6f402da9a7234c0135");
}

TEST(RelativePath, CleaningAndRefusal) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  // Dots inside a name, as in "a..b" and "..a", are ordinary characters. "./../x" and "/../x"
  // check that a stripped prefix cannot hide a leading "..", and "a/b/../c" that a ".." in the
  // middle is refused even though it would not leave the root.
  const std::vector<Case> cases = {
      {"", ""},
      {" . ", ""},
      {"./a/", "a"},
      {"/a/b", "a/b"},
      {"a/b/", "a/b"},
      {" a ", "a"},
      {"a..b", "a..b"},
      {"..a", "..a"},
      {"a/..", "a/.."},
      {"..", nullptr},
      {"../x", nullptr},
      {"a/../../b", nullptr},
      {"./../x", nullptr},
      {"/../x", nullptr},
      {"a/b/../c", nullptr},
  };
  for (const Case& c : cases) {
    auto got = normalizeRelativePath(c.in);
    if (c.want == nullptr) {
      EXPECT_EQ(errorText(got), "shared relative path must stay within the configured root")
          << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << errorText(got);
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(RelativePath, Parent) {
  struct Case {
    const char* rel;
    const char* parent;
  };
  // The root and a top-level entry both give an empty parent, which is why Browse has to exclude
  // the root's own row.
  for (const Case& c : {Case{"", ""}, Case{"a", ""}, Case{"a/b", "a"}, Case{"a/b/c.txt", "a/b"}}) {
    EXPECT_EQ(parentRelativePath(c.rel), c.parent) << c.rel;
  }
}

TEST(SearchTerms, LowerCasedDistinctInFirstOrder) {
  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  // "b a b" keeps the order of first appearance, and the "%" and "_" of the last case come through
  // as plain characters.
  const std::vector<Case> cases = {
      {"", {}},
      {"   ", {}},
      {"Song", {"song"}},
      {"song SONG Song", {"song"}},
      {"  b\ta\n b  ", {"b", "a"}},
      {"ÄBC\u00a0x", {"äbc", "x"}},  // a no-break space separates words too
      {"50% a_b", {"50%", "a_b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(searchTerms(c.query), c.want) << c.query;
}

// A query of many words: its first kMaxSearchTerms distinct ones count, repeats not among them.
TEST(SearchTerms, AtMostTheFirstDistinctWordsCount) {
  std::string query;
  std::vector<std::string> want;
  // Each step adds a new word and an upper-case repeat of an earlier one: "w0 W0 w1 W0 w2 W1" and
  // so on. The repeats never add to the expected list, which ends as w0 to w63. If repeats used up
  // the limit, the first 64 words would yield only w0 to w31.
  for (size_t i = 0; i < 3 * kMaxSearchTerms; ++i) {
    const std::string word = "w" + std::to_string(i);
    query += word + " W" + std::to_string(i / 2) + " ";
    if (want.size() < kMaxSearchTerms && std::find(want.begin(), want.end(), word) == want.end()) {
      want.push_back(word);
    }
    const std::string half = "w" + std::to_string(i / 2);
    if (want.size() < kMaxSearchTerms && std::find(want.begin(), want.end(), half) == want.end()) {
      want.push_back(half);
    }
  }
  const auto terms = searchTerms(query);
  EXPECT_EQ(terms.size(), kMaxSearchTerms);
  EXPECT_EQ(terms, want);
}

TEST(SearchText, NameRelativePathAndLabelLowerCased) {
  Entry e;
  e.Name = "Ärger.TXT";
  e.RelativePath = "Docs/Ärger.TXT";
  e.RootLabel = "Shared";
  EXPECT_EQ(buildSearchText(e), "ärger.txt docs/ärger.txt shared");
  // The root's relative path is empty, so both separators remain side by side and the text holds
  // two spaces.
  Entry root;
  root.Name = "Music";
  root.RootLabel = "Music";
  EXPECT_EQ(buildSearchText(root), "music  music");
}

TEST(ContentType, ByLowerCasedExtensionElseOctetStream) {
  // The upper-case extension shows that the name is lower-cased before the lookup;
  // "archive.tar.gz" below is typed by ".gz" alone.
  EXPECT_EQ(contentTypeForName("photo.JPG"), "image/jpeg");
  EXPECT_EQ(contentTypeForName("noext"), "application/octet-stream");
  EXPECT_EQ(contentTypeForName("x.unknownext"), "application/octet-stream");
  EXPECT_EQ(contentTypeForName("archive.tar.gz"), "application/gzip");
}

TEST(Timestamp, EmptyOrUnreadableIsZero) {
  EXPECT_TRUE(parseTimestamp("").IsZero());
  EXPECT_TRUE(parseTimestamp("yesterday").IsZero());
  // The fraction .5 has to arrive as 500,000,000 nanoseconds.
  EXPECT_EQ(parseTimestamp("2026-05-22T20:36:14.5Z"), Time::FromUnix(1779482174, 500000000));
}

}  // namespace
}  // namespace norvex::shares
