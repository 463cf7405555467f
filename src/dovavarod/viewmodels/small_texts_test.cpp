/*
 * Checks the shared text helpers through tables of input and expected output and through one short
 * contact list that is changed step by step.
 */
#include "dovavarod/viewmodels/small_texts.h"

#include <gtest/gtest.h>

namespace dovavarod::viewmodels {
namespace {

using norvex::contacts::Contact;

TEST(SmallTexts, ParseOptionalAge) {
  const std::string whole = "age must be a whole number";
  const std::string range = "age must be between 0 and 150";
  struct Case {
    std::string in;
    int64_t age;
    // An empty err marks a row that must succeed with age; otherwise the failure text must equal
    // err and age is not looked at.
    std::string err;
  } cases[] = {
      {"", 0, ""},
      {"   ", 0, ""},
      {" 42 ", 42, ""},
      {"+7", 7, ""},
      {"-0", 0, ""},
      {"0", 0, ""},
      {"150", 150, ""},
      {"151", 0, range},
      {"-1", 0, range},
      {"12a", 0, whole},
      {"12.5", 0, whole},
      {"4 2", 0, whole},
      {"abc", 0, whole},
      {"9223372036854775808", 0, whole},
      {"9223372036854775807", 0, range},
  };
  for (const auto& c : cases) {
    auto got = parseOptionalAge(c.in);
    if (c.err.empty()) {
      // ASSERT leaves the test at once, so the next line does not read a value out of a failed
      // result.
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.age) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text(), c.err) << c.in;
    }
  }
}

TEST(SmallTexts, LabelOrDefaultAndUpsert) {
  EXPECT_EQ(labelOrDefault("  Docs ", "x"), "Docs");
  // A blank label selects the fallback, whose own outer blanks must survive.
  EXPECT_EQ(labelOrDefault("   ", "  /srv/a "), "  /srv/a ");

  auto make = [](std::string fp, std::string nick) {
    Contact c;
    c.Fingerprint = std::move(fp);
    c.Nickname = std::move(nick);
    return c;
  };
  std::vector<Contact> list{make("aa", "A"), make("bb", "B")};
  upsertContact(list, make(" aa ", "A2"));   // replaced in place
  upsertContact(list, make("AA", "other"));  // letter case counts: appended
  upsertContact(list, make("  ", "none"));   // ignored
  // Two contacts plus one append make three. The size is asserted before the elements because
  // list[2] is read below.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Nickname, "A2");
  EXPECT_EQ(list[1].Nickname, "B");
  EXPECT_EQ(list[2].Fingerprint, "AA");
}

TEST(SmallTexts, SafeDownloadName) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"a\\b\\c.txt", "c.txt"},
      {"", "download"},
      {".", "download"},
      {"..", "download"},
      {"dir/", "download"},
      {"bad\nname", "download"},
      {"x\x7f", "download"},
      {" spaced name.txt ", "spaced name.txt"},
  };
  // The input is streamed into the message because all rows share this one line, so a failure
  // would not otherwise show which row broke.
  for (const auto& c : cases) EXPECT_EQ(safeDownloadName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace dovavarod::viewmodels
