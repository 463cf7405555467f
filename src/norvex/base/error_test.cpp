#include "norvex/base/error.h"

#include <gtest/gtest.h>

namespace norvex {
namespace {

const Error ErrSentinel = NewError("sentinel");

TEST(ErrorTest, WrapKeepsIdentityThroughChain) {
  Error wrapped = Errorf("outer: %w", Errorf("inner: %w", ErrSentinel));
  EXPECT_EQ(wrapped.Text(), "outer: inner: sentinel");
  EXPECT_TRUE(IsError(wrapped, ErrSentinel));
  EXPECT_FALSE(IsError(wrapped, NewError("sentinel")));
}

TEST(ErrorTest, JoinKeepsAllCauses) {
  Error other = NewError("other");
  Error joined = JoinErrors({ErrSentinel, other});
  EXPECT_EQ(joined.Text(), "sentinel\nother");
  EXPECT_TRUE(IsError(joined, ErrSentinel));
  EXPECT_TRUE(IsError(joined, other));
}

}  // namespace
}  // namespace norvex
