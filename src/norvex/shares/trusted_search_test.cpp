/*
 * Pins down how shared-library items are filtered, sorted into categories and grouped. Small
 * builders make the items and hits, setting just the fields a test depends on and leaving the rest
 * at their defaults. Each test then walks a table of inputs and wanted results. The loops use
 * EXPECT, so a failing row is reported and the rows after it still run. The internal header is
 * included because the category and group-parts functions are called directly, beside the public
 * calls built around the same items.
 */
#include "norvex/shares/trusted_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvex/shares/trusted_search_internal.h"

namespace norvex::shares {
namespace {

using ::testing::ElementsAre;

// Without a contentType the item has only its name to be classified by, so a case that passes one
// argument tests the extension alone.
SharedLibraryItem file(std::string name, std::string contentType = "") {
  SharedLibraryItem item;
  item.Name = std::move(name);
  item.ContentType = std::move(contentType);
  return item;
}

// Content type and size stay unset; IsDir is what tells this item from one made by file.
SharedLibraryItem folder(std::string name) {
  SharedLibraryItem item;
  item.Name = std::move(name);
  item.IsDir = true;
  return item;
}

// The name is the same for each item made here, so a difference in group key can come only from
// the label, the parent path or the relative path.
SharedLibraryItem placed(std::string rootLabel, std::string parentPath, std::string relativePath,
                         bool isDir = false) {
  SharedLibraryItem item;
  item.RootLabel = std::move(rootLabel);
  item.ParentPath = std::move(parentPath);
  item.RelativePath = std::move(relativePath);
  item.Name = "x";
  item.IsDir = isDir;
  return item;
}

// The peer count sits on the hit, not on the item. That is why source limits can be tested on hits
// but have no effect on bare items.
TrustedSearchHit hit(SharedLibraryItem item, int peers) {
  TrustedSearchHit h;
  h.Item = std::move(item);
  h.PeerCount = peers;
  return h;
}

// Kind, category and preference are compared as they stand, with no trimming or case folding:
// "Files" and " files" both fall back to "all", and an unknown preference becomes "balanced". A
// source minimum below 1 is raised to 1, so -3 and 0 both give 1, while 7 is kept. Each field
// falls back on its own: an empty preference leaves "video" in place.
TEST(NormalizeTrustedSearchFilter, ExactValuesOnly) {
  struct Case {
    TrustedSearchFilter in;
    TrustedSearchFilter want;
  };
  const std::vector<Case> cases = {
      {{}, {"all", "all", 1, "balanced"}},
      {{"files", "docs", 2, "recent"}, {"files", "docs", 2, "recent"}},
      {{"folders", "archives", 7, "fastest"}, {"folders", "archives", 7, "fastest"}},
      {{"all", "code", 1, "reliable"}, {"all", "code", 1, "reliable"}},
      {{"Files", "Docs", -3, "Recent"}, {"all", "all", 1, "balanced"}},
      {{" files", "docs ", 0, " fastest "}, {"all", "all", 1, "balanced"}},
      {{"file", "doc", 1, "quick"}, {"all", "all", 1, "balanced"}},
      {{"all", "audio", 1, "balanced"}, {"all", "audio", 1, "balanced"}},
      {{"all", "video", 1, ""}, {"all", "video", 1, "balanced"}},
      {{"all", "images", 1, ""}, {"all", "images", 1, "balanced"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeTrustedSearchFilter(c.in), c.want) << c.in.Kind << "/" << c.in.Category;
    // The overload that takes the four fields one by one must agree with the one that takes the
    // struct.
    EXPECT_EQ(
        NormalizeTrustedSearchFilter(c.in.Kind, c.in.Category, c.in.MinSources, c.in.Preference),
        c.want);
  }
}

// The extension is read from the trimmed name without regard to case, and the media type counts
// only when the extension is in no list. So table.csv sent as application/json stays "docs", while
// data with that same type becomes "code". When neither tells, as for "name." with its empty
// extension, the answer is "all".
TEST(ClassifyTrustedSearchCategory, ExtensionFirstThenMediaType) {
  struct Case {
    SharedLibraryItem item;
    const char* want;
  };
  const std::vector<Case> cases = {
      {file("REPORT.PDF"), "docs"},
      {file("photo.JPEG"), "images"},
      {file("backup.tar.gz"), "archives"},  // the outer extension counts
      {file("notes.md.zip"), "archives"},
      {file("song.opus"), "audio"},
      {file("clip.mpeg"), "video"},
      {file("main.go"), "code"},
      {file(" spaced.py "), "code"},
      {file("dir/inner.rs"), "code"},
      {file("table.csv", "application/json"), "docs"},  // extension before media type
      {file("README", "text/plain"), "docs"},
      {file("README", " TEXT/Plain "), "docs"},
      {file("icon", "image/svg+xml"), "images"},  // rule 1 before the xml of rule 5
      {file("blob", "application/gzip"), "archives"},
      {file("blob", "application/x-7z-compressed"), "archives"},
      {file("blob", "application/x-tar"), "archives"},
      {file("data", "application/json"), "code"},
      {file("feed", "application/rss+xml"), "code"},
      {file("script", "application/x-shellscript"), "code"},
      {file("app", "text/javascript"), "code"},  // rule 5 before rule 6
      {file("letter", "application/msword"), "docs"},
      {file("sheet", "application/vnd.ms-spreadsheet"), "docs"},
      {file("deck", "application/vnd.presentation"), "docs"},
      {file("scan", "application/pdf"), "docs"},
      {file("sound", "audio/x-wav"), "audio"},
      {file("movie", "video/x-matroska"), "video"},
      {file(".bashrc", "text/plain"), "docs"},  // ".bashrc" is in no list
      {file(".bashrc"), "all"},
      {file("blob", "application/octet-stream"), "all"},
      {file("blob"), "all"},
      {file("name."), "all"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyTrustedSearchCategory(c.item), c.want)
        << c.item.Name << " " << c.item.ContentType;
  }
}

// A folder has no category of its own, so docs.pdf as a folder fails "docs" although its extension
// would fit. A file that classifies as "all" matches only the "all" filter: blob with
// application/octet-stream is not "code".
TEST(MatchTrustedSearchCategory, FoldersOnlyUnderAll) {
  struct Case {
    const char* category;
    SharedLibraryItem item;
    bool want;
  };
  const std::vector<Case> cases = {
      {"all", folder("docs.pdf"), true},
      {"all", file("blob"), true},
      {"docs", folder("docs.pdf"), false},
      {"docs", file("a.pdf"), true},
      {"docs", file("a.png"), false},
      {"images", file("a.png"), true},
      {"Docs", file("a.png"), true},  // normalizes to "all"
      {"", folder("x"), true},
      {"code", file("blob", "application/octet-stream"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchTrustedSearchCategory(c.category, c.item), c.want)
        << c.category << " " << c.item.Name;
  }
}

// Kind and category must both hold. With "folders" and "docs" together even the folder x.pdf is
// refused, because a folder fits no category but "all". Empty strings and a zero minimum stand for
// the defaults.
TEST(MatchTrustedSearchItem, KindThenCategory) {
  struct Case {
    TrustedSearchFilter filter;
    SharedLibraryItem item;
    bool want;
  };
  const std::vector<Case> cases = {
      {{}, folder("x"), true},
      {{}, file("x"), true},
      {{"files", "", 0, ""}, folder("x"), false},
      {{"files", "", 0, ""}, file("x"), true},
      {{"folders", "", 0, ""}, folder("x"), true},
      {{"folders", "", 0, ""}, file("x"), false},
      {{"all", "docs", 0, ""}, folder("x.pdf"), false},
      {{"folders", "docs", 0, ""}, folder("x.pdf"), false},
      {{"files", "docs", 0, ""}, file("x.pdf"), true},
      {{"Folders", "", 0, ""}, file("x"), true},  // an unknown kind is "all"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchTrustedSearchItem(c.filter, c.item), c.want)
        << c.filter.Kind << "/" << c.filter.Category << " " << c.item.Name;
  }
}

// The three counters of the result are computed from the hits that survive. A hit counts as
// multi-source from two peers up, so the unfiltered input, with peer counts 1, 3, 3, 2 and 1,
// gives three.
TEST(ApplyTrustedSearchFilter, KeepsOrderCopiesPeerCountsAndRecountsHits) {
  TrustedSearchResult in;
  in.Hits = {hit(file("a.pdf"), 1), hit(folder("d"), 3), hit(file("b.png"), 3),
             hit(file("c.pdf"), 2), hit(folder("e"), 1)};
  in.Truncated = true;
  in.PeersAnswered = 4;
  in.PeerErrors = 2;
  // A count that does not fit the hits: a filter that copied it instead of counting would return
  // 99 where the first case wants 3.
  in.FileHits = 99;
  struct Case {
    const char* name;
    TrustedSearchFilter filter;
    std::vector<std::string> want;
    int files, folders, multi;
  };
  // The numbers after the names are files, folders and multi-source hits. For "docs", a.pdf with 1
  // peer and c.pdf with 2 remain, which makes 2 files, 0 folders and 1 multi-source hit. A minimum
  // of 2 drops a.pdf and e, the two hits with a single peer.
  const std::vector<Case> cases = {
      {"zero filter keeps all, counts anew", {}, {"a.pdf", "d", "b.png", "c.pdf", "e"}, 3, 2, 3},
      {"min sources 2", {"", "", 2, ""}, {"d", "b.png", "c.pdf"}, 2, 1, 3},
      {"min sources 3", {"", "", 3, ""}, {"d", "b.png"}, 1, 1, 2},
      {"docs", {"", "docs", 0, ""}, {"a.pdf", "c.pdf"}, 2, 0, 1},
      {"folders", {"folders", "all", 1, ""}, {"d", "e"}, 0, 2, 1},
      {"nothing left", {"files", "audio", 1, ""}, {}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const TrustedSearchResult out = ApplyTrustedSearchFilter(in, c.filter);
    std::vector<std::string> kept;
    for (const TrustedSearchHit& h : out.Hits) kept.push_back(h.Item.Name);
    EXPECT_EQ(kept, c.want) << c.name;
    EXPECT_EQ(out.FileHits, c.files) << c.name;
    EXPECT_EQ(out.FolderHits, c.folders) << c.name;
    EXPECT_EQ(out.MultiSourceHits, c.multi) << c.name;
    // These three describe the search as a whole, not its hits, so they pass through unchanged
    // even when no hit is left.
    EXPECT_TRUE(out.Truncated) << c.name;
    EXPECT_EQ(out.PeersAnswered, 4) << c.name;
    EXPECT_EQ(out.PeerErrors, 2) << c.name;
  }
  EXPECT_EQ(in.Hits.size(), 5u);  // the input is left alone
  EXPECT_EQ(in.FileHits, 99);
}

// Bare items carry no peer count, so MinSources is ignored here: a minimum of 5 still keeps all
// four items, and 9 with "docs" still keeps both documents. The kept items stay in input order.
TEST(FilterTrustedSearchItemsWithFilter, KindAndCategoryButNeverSources) {
  const std::vector<SharedLibraryItem> items = {file("a.pdf"), folder("d"), file("b.mp3"),
                                                file("c.txt")};
  struct Case {
    const char* name;
    TrustedSearchFilter filter;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"all, all, 5 sources: every item", {"all", "all", 5, ""}, {"a.pdf", "d", "b.mp3", "c.txt"}},
      {"files", {"files", "", 0, ""}, {"a.pdf", "b.mp3", "c.txt"}},
      {"folders", {"folders", "", 0, ""}, {"d"}},
      {"docs, 9 sources", {"", "docs", 9, ""}, {"a.pdf", "c.txt"}},
      {"audio", {"", "audio", 0, ""}, {"b.mp3"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> kept;
    for (const auto& item : FilterTrustedSearchItemsWithFilter(items, c.filter)) {
      kept.push_back(item.Name);
    }
    EXPECT_EQ(kept, c.want) << c.name;
  }
  EXPECT_TRUE(FilterTrustedSearchItemsWithFilter({}, {}).empty());
}

// The key is label, bar, parent folder; the title joins the two with " / " and leaves that out
// when there is no parent. A blank parent is taken from the relative path, so "a/b/c.txt" gives
// "a/b". A parent that is set wins: " rock " is trimmed and used, and "ignored/x" is not looked
// at. A parent of "." means the root itself.
TEST(TrustedSearchGroupParts, LabelParentAndTitle) {
  struct Case {
    SharedLibraryItem item;
    const char* key;
    const char* title;
  };
  const std::vector<Case> cases = {
      {placed("", "", "a.txt"), "Shared|", "Shared"},
      {placed("  ", "docs", "docs/a.txt"), "Shared|docs", "Shared / docs"},
      {placed("Music", "", "a/b/c.txt"), "Music|a/b", "Music / a/b"},
      {placed("Music", "", "top.mp3"), "Music|", "Music"},
      {placed("Music", "", ""), "Music|", "Music"},
      {placed("Music", "", "."), "Music|", "Music"},
      {placed(" Music ", " rock ", "ignored/x"), "Music|rock", "Music / rock"},
      {placed("Music", ".", "x"), "Music|", "Music"},
  };
  for (const Case& c : cases) {
    const auto parts = trustedSearchGroupParts(c.item);
    EXPECT_EQ(TrustedSearchGroupKey(c.item), c.key) << c.key;
    EXPECT_EQ(parts.Title, c.title) << c.key;
  }
}

// Spaces around the given key are dropped, but case counts. The bar belongs to the key even when
// the parent is empty, so "Music" does not match the items at the top of Music, whose key is
// "Music|".
TEST(MatchTrustedSearchGroup, KeyTrimmedThenExact) {
  struct Case {
    const char* key;
    SharedLibraryItem item;
    bool want;
  };
  const std::vector<Case> cases = {
      {"Music|a/b ", placed("Music", "", "a/b/c.txt"), true},
      {" Music|a/b", placed("Music", "a/b", "a/b/c.txt"), true},
      {"music|a/b", placed("Music", "a/b", ""), false},
      {"Music|", placed("Music", "", "top.mp3"), true},
      {"Music", placed("Music", "", "top.mp3"), false},
      {"Shared|", placed("", "", "x"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchTrustedSearchGroup(c.key, c.item), c.want) << "[" << c.key << "]";
  }
}

// Reduces groups to their titles, so that a case can compare the order in one step.
std::vector<std::string> titles(const std::vector<TrustedSearchGroup>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.Title);
  return out;
}

// Groups are ordered by highest peer count, then by hit count, both descending, then by
// lower-cased title and last by key. Each case ties on the earlier rules so that the next one
// decides.
TEST(BuildTrustedSearchGroups, CountsAndOrder) {
  struct Case {
    const char* name;
    std::vector<TrustedSearchHit> hits;
    std::vector<std::string> want;
  };
  // In the second case "A / few" has one hit from 3 peers and leads "A / many" with two hits from
  // 1 peer. In the third both groups peak at 2 peers, so the two hits of "A / two" decide. Plain
  // byte order would put "Beta" before "alpha"; folding the case reverses that.
  const std::vector<Case> cases = {
      {"no hits", {}, {}},
      {"more peers first even with fewer hits",
       {hit(placed("A", "many", ""), 1), hit(placed("A", "many", ""), 1),
        hit(placed("A", "few", ""), 3)},
       {"A / few", "A / many"}},
      {"then more hits",
       {hit(placed("A", "one", ""), 2), hit(placed("A", "two", ""), 2),
        hit(placed("A", "two", ""), 1)},
       {"A / two", "A / one"}},
      {"then lower-cased title: alpha before Beta",
       {hit(placed("Beta", "", "x"), 1), hit(placed("alpha", "", "x"), 1)},
       {"alpha", "Beta"}},
      // Equal titles once lower-cased: the key decides, in byte order, whatever the input order.
      {"then key", {hit(placed("b", "", "x"), 1), hit(placed("B", "", "x"), 1)}, {"B", "b"}},
      {"then key, reversed",
       {hit(placed("B", "", "x"), 1), hit(placed("b", "", "x"), 1)},
       {"B", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(titles(BuildTrustedSearchGroups(c.hits)), c.want) << c.name;
  }

  // The first item gets its parent "rock" from its relative path and the second states it
  // outright, so both land under the key "Music|rock".
  TrustedSearchResult result;
  result.Hits = {hit(placed("Music", "", "rock/a.mp3"), 2),
                 hit(placed("Music", "rock", "", true), 1), hit(placed("", "", "loose.txt"), 4)};
  const auto groups = BuildTrustedSearchGroups(result);
  // An ASSERT, because the lines below index into groups and must not run on a shorter vector.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0], (TrustedSearchGroup{.Key = "Shared|",
                                           .Title = "Shared",
                                           .RootLabel = "Shared",
                                           .ParentPath = "",
                                           .HitCount = 1,
                                           .FileHits = 1,
                                           .FolderHits = 0,
                                           .MaxPeerCount = 4}));
  // MaxPeerCount is the highest count in the group, 2 out of 2 and 1, not their sum. The group
  // comes second because the loose file in Shared was found at 4 peers.
  EXPECT_EQ(groups[1], (TrustedSearchGroup{.Key = "Music|rock",
                                           .Title = "Music / rock",
                                           .RootLabel = "Music",
                                           .ParentPath = "rock",
                                           .HitCount = 2,
                                           .FileHits = 1,
                                           .FolderHits = 1,
                                           .MaxPeerCount = 2}));
}

}  // namespace
}  // namespace norvex::shares
