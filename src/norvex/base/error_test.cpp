/*
 * Checks that wrapping builds the right text and keeps the identity of causes, which are separate
 * matters: an error may print another without wrapping it. Errors are built by NewError, Errorf
 * and JoinErrors, then examined through Text, Causes and IsError.
 */
#include "norvex/base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace norvex {
namespace {

const Error ErrSentinel = NewError("sentinel");

TEST(ErrorTest, WrapKeepsIdentityThroughChain) {
  Error wrapped = Errorf("outer: %w", Errorf("inner: %w", ErrSentinel));
  EXPECT_EQ(wrapped.Text(), "outer: inner: sentinel");
  EXPECT_TRUE(IsError(wrapped, ErrSentinel));
  // A new error with the same text is a different value, so a match by text would fail here.
  EXPECT_FALSE(IsError(wrapped, NewError("sentinel")));
}

TEST(ErrorTest, JoinKeepsAllCauses) {
  Error other = NewError("other");
  // The braced list copies both errors, and the copies still match because they share the
  // original's node.
  Error joined = JoinErrors({ErrSentinel, other});
  EXPECT_EQ(joined.Text(), "sentinel\nother");
  EXPECT_TRUE(IsError(joined, ErrSentinel));
  EXPECT_TRUE(IsError(joined, other));
}

TEST(ErrorTest, ErrorfGoStyleChain) {
  const Error denied = NewError("permission denied");
  const std::string path = "/etc/norvex.conf";
  Error err = Errorf("load config: %w", Errorf("read %q: %w", path, denied));
  EXPECT_EQ(err.Text(), "load config: read \"/etc/norvex.conf\": permission denied");
  EXPECT_TRUE(IsError(err, denied));
  // Only the inner error is a direct cause; denied sits one level further down and is found by
  // recursion.
  ASSERT_EQ(err.Causes().size(), 1u);
  EXPECT_EQ(err.Causes()[0].Text(), "read \"/etc/norvex.conf\": permission denied");
}

TEST(ErrorTest, ErrorfKeepsEveryWrappedCauseInOrder) {
  const Error a = NewError("a");
  const Error b = NewError("b");
  const Error c = NewError("c");
  Error err = Errorf("%w, then %v, then %w", a, b, c);
  EXPECT_EQ(err.Text(), "a, then b, then c");
  EXPECT_TRUE(IsError(err, a));
  EXPECT_FALSE(IsError(err, b));  // %v prints an error without wrapping it
  EXPECT_TRUE(IsError(err, c));
  ASSERT_EQ(err.Causes().size(), 2u);
  EXPECT_TRUE(err.Causes()[0].SameAs(a));
  EXPECT_TRUE(err.Causes()[1].SameAs(c));
}

// None of these rows may record a cause. A %w without an error to wrap leaves its complaint in the
// text, as in "bad %!w(int=5)", and still yields a usable Error.
TEST(ErrorTest, ErrorfWithoutWrapping) {
  struct Case {
    const char* name;
    Error err;
    std::string text;
  } cases[] = {
      {"v prints only", Errorf("ctx: %v", ErrSentinel), "ctx: sentinel"},
      {"s prints only", Errorf("ctx: %s", ErrSentinel), "ctx: sentinel"},
      {"w of a non-error", Errorf("bad %w", 5), "bad %!w(int=5)"},
      {"w of a string", Errorf("bad %w", "x"), "bad %!w(string=x)"},
      {"w missing", Errorf("bad %w"), "bad %!w(MISSING)"},
      {"no verbs", Errorf("plain"), "plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text) << c.name;
    EXPECT_TRUE(c.err.Causes().empty()) << c.name;
    EXPECT_FALSE(IsError(c.err, ErrSentinel)) << c.name;
  }
}

TEST(ErrorTest, ErrorfWrapsARepeatedIndexOnce) {
  // As Go does: %[1]w twice names one argument, which is wrapped once.
  Error err = Errorf("%[1]w (%[1]v)", ErrSentinel);
  EXPECT_EQ(err.Text(), "sentinel (sentinel)");
  ASSERT_EQ(err.Causes().size(), 1u);
  EXPECT_TRUE(err.Causes()[0].SameAs(ErrSentinel));
  // Here %w itself is repeated, so causes are counted by argument, not by verb.
  Error twice = Errorf("%[1]w %[1]w", ErrSentinel);
  EXPECT_EQ(twice.Causes().size(), 1u);
}

}  // namespace
}  // namespace norvex
