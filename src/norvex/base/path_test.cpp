/*
 * Pins the lexical path functions with tables of inputs and exact results. Cleaning is tested
 * alone first, then through joining, which feeds its text to the same cleaner. The last table runs
 * base, directory and extension on the same input, which shows where they treat a trailing slash
 * differently.
 */
#include "norvex/base/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvex {
namespace {

// Cases from Go's path/filepath examples and tests (Unix).

TEST(PathTest, Clean) {
  // The rows cover both sides of the ".." rule: a rooted path stops at "/", while a relative one
  // keeps each ".." it cannot resolve, so "abc/def/../../.." leaves "..". Names that merely start
  // with dots, such as "..a", are ordinary elements.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a/c", "a/c"},
      {"a//c", "a/c"},
      {"a/c/.", "a/c"},
      {"a/c/b/..", "a/c"},
      {"/../a/c", "/a/c"},
      {"/../a/b/../././/c", "/a/c"},
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"/", "/"},
      {"//", "/"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"/./abc/def", "/abc/def"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/../../././../def", "../../def"},
      {"abc//./../def", "def"},
      {".../a", ".../a"},
      {"..a/b", "..a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(FilepathClean(c.in), c.want) << c.in;
}

TEST(PathTest, Join) {
  EXPECT_EQ(FilepathJoin({"a", "b", "c"}), "a/b/c");
  EXPECT_EQ(FilepathJoin({"a", "b/c"}), "a/b/c");
  EXPECT_EQ(FilepathJoin({"a/b", "c"}), "a/b/c");
  // A leading slash in a later element does not restart the path: "a/b//c" cleans to "a/b/c".
  EXPECT_EQ(FilepathJoin({"a/b", "/c"}), "a/b/c");
  // Cleaning runs over the joined text, so ".." can eat earlier elements: two of the three remove
  // "b" and "a", and the third stays.
  EXPECT_EQ(FilepathJoin({"a/b", "../../../xyz"}), "../xyz");
  EXPECT_EQ(FilepathJoin({}), "");
  EXPECT_EQ(FilepathJoin({""}), "");
  EXPECT_EQ(FilepathJoin({"", ""}), "");
  EXPECT_EQ(FilepathJoin({"", "b"}), "b");
  EXPECT_EQ(FilepathJoin({"a", ""}), "a");
  EXPECT_EQ(FilepathJoin({"/", ""}), "/");
  EXPECT_EQ(FilepathJoin({"/", "a", "b"}), "/a/b");
  EXPECT_EQ(FilepathJoin({"a/", "", "b"}), "a/b");

  // Joins to "/x/y//." before cleaning; the skipped first element adds no separator.
  std::vector<std::string> elems = {"", "/x", "", "y/", "."};
  EXPECT_EQ(FilepathJoin(std::span<const std::string>(elems)), "/x/y");
  std::vector<std::string> empties = {"", ""};
  EXPECT_EQ(FilepathJoin(std::span<const std::string>(empties)), "");
}

TEST(PathTest, BaseDirExt) {
  // For "x/" the base is "x", the directory is also "x" and the extension is empty, because only
  // the base ignores the trailing slash.
  struct Case {
    const char* in;
    const char* base;
    const char* dir;
    const char* ext;
  } cases[] = {
      {"/foo/bar/baz.js", "baz.js", "/foo/bar", ".js"},
      {"/foo/bar/baz", "baz", "/foo/bar", ""},
      {"/foo/bar/baz/", "baz", "/foo/bar/baz", ""},
      {"/dirty//path///", "path", "/dirty/path", ""},
      {"dev.txt", "dev.txt", ".", ".txt"},
      {"../todo.txt", "todo.txt", "..", ".txt"},
      {"..", "..", ".", "."},
      {".", ".", ".", "."},
      {"/", "/", "/", ""},
      {"////", "/", "/", ""},
      {"", ".", ".", ""},
      {"/.", ".", "/", "."},
      {"x/", "x", "x", ""},
      {"main.test.js", "main.test.js", ".", ".js"},
      {"a.dir/b", "b", "a.dir", ""},
      {"a.dir/", "a.dir", "a.dir", ""},
      {"a/b/c.", "c.", "a/b", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilepathBase(c.in), c.base) << c.in;
    EXPECT_EQ(FilepathDir(c.in), c.dir) << c.in;
    EXPECT_EQ(FilepathExt(c.in), c.ext) << c.in;
  }
}

}  // namespace
}  // namespace norvex
