/*
 * Runs ParseInt over a table of texts and bit sizes and compares the value or the full error text.
 * A row with an empty wantError must parse; any other row must fail with exactly that text.
 * Failing rows also check which sentinel the error wraps, so a right message over the wrong reason
 * does not pass.
 */
#include "norvex/base/strconv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace norvex {
namespace {

TEST(StrconvTest, ParseIntReadsAsGo) {
  // The rows sit on both sides of each limit: 8 bits takes -128 but not 128, and one bit holds
  // only -1 and 0. Leading zeros cost nothing, since n stays 0 through them, so a 29-digit "42"
  // still parses. The two-byte view is built with a length because a plain literal would end at
  // the NUL.
  struct Case {
    std::string_view in;
    int bits;
    int64_t want;
    std::string wantError;  // empty: parses
    // Null for rows that parse and also for a bad bit size, whose error wraps neither sentinel.
    const Error* reason;
  } cases[] = {
      {"0", 64, 0, "", nullptr},
      {"42", 64, 42, "", nullptr},
      {"+7", 64, 7, "", nullptr},
      {"-0", 64, 0, "", nullptr},
      {"007", 64, 7, "", nullptr},
      {"9223372036854775807", 64, INT64_MAX, "", nullptr},
      {"-9223372036854775808", 64, INT64_MIN, "", nullptr},
      {"-9223372036854775808", 0, INT64_MIN, "", nullptr},
      {"00000000000000000000000000042", 64, 42, "", nullptr},
      {"2147483647", 32, INT32_MAX, "", nullptr},
      {"-2147483648", 32, INT32_MIN, "", nullptr},
      {"-128", 8, -128, "", nullptr},
      {"-1", 1, -1, "", nullptr},
      {"0", 1, 0, "", nullptr},
      {"9223372036854775808", 64, 0,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)", &ErrRange},
      {"-9223372036854775809", 64, 0,
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)", &ErrRange},
      {"99999999999999999999999", 64, 0,
       R"(strconv.ParseInt: parsing "99999999999999999999999": value out of range)", &ErrRange},
      {"2147483648", 32, 0, R"(strconv.ParseInt: parsing "2147483648": value out of range)",
       &ErrRange},
      {"-2147483649", 32, 0, R"(strconv.ParseInt: parsing "-2147483649": value out of range)",
       &ErrRange},
      {"128", 8, 0, R"(strconv.ParseInt: parsing "128": value out of range)", &ErrRange},
      {"1", 1, 0, R"(strconv.ParseInt: parsing "1": value out of range)", &ErrRange},
      {"", 64, 0, R"(strconv.ParseInt: parsing "": invalid syntax)", &ErrSyntax},
      {"+", 64, 0, R"(strconv.ParseInt: parsing "+": invalid syntax)", &ErrSyntax},
      {"-", 64, 0, R"(strconv.ParseInt: parsing "-": invalid syntax)", &ErrSyntax},
      {"+-1", 64, 0, R"(strconv.ParseInt: parsing "+-1": invalid syntax)", &ErrSyntax},
      {" 1", 64, 0, R"(strconv.ParseInt: parsing " 1": invalid syntax)", &ErrSyntax},
      {"1 ", 64, 0, R"(strconv.ParseInt: parsing "1 ": invalid syntax)", &ErrSyntax},
      {"1_000", 64, 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)", &ErrSyntax},
      {"0x10", 64, 0, R"(strconv.ParseInt: parsing "0x10": invalid syntax)", &ErrSyntax},
      {"1.5", 64, 0, R"(strconv.ParseInt: parsing "1.5": invalid syntax)", &ErrSyntax},
      {"1e3", 64, 0, R"(strconv.ParseInt: parsing "1e3": invalid syntax)", &ErrSyntax},
      {"\u0663", 64, 0, "strconv.ParseInt: parsing \"\u0663\": invalid syntax", &ErrSyntax},
      {std::string_view("1\0", 2), 64, 0, R"(strconv.ParseInt: parsing "1\x00": invalid syntax)",
       &ErrSyntax},
      // Syntax is judged over the whole text before its size.
      {"99999999999999999999x", 64, 0,
       R"(strconv.ParseInt: parsing "99999999999999999999x": invalid syntax)", &ErrSyntax},
      {"1", 65, 0, R"(strconv.ParseInt: parsing "1": invalid bit size 65)", nullptr},
      {"1", -1, 0, R"(strconv.ParseInt: parsing "1": invalid bit size -1)", nullptr},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as the assertions below are shared by the whole table.
    SCOPED_TRACE(std::string(c.in) + " bits " + std::to_string(c.bits));
    Result<int64_t> got = ParseInt(c.in, c.bits);
    if (c.wantError.empty()) {
      // ASSERT stops the test here, because reading *got from a failed result below would be
      // invalid.
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    // The same guard the other way round: error() may be read only once the result is known to
    // hold one.
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Text(), c.wantError);
    // Both sentinels are checked on each failing row, so an error that wrapped the two together
    // would fail, and a bad bit size must match neither.
    EXPECT_EQ(IsError(got.error(), ErrSyntax), c.reason == &ErrSyntax);
    EXPECT_EQ(IsError(got.error(), ErrRange), c.reason == &ErrRange);
  }
  // Leaves out bitSize to cover the default of 64, at the value where the magnitude is 2^63 and
  // only the negative limit admits it.
  EXPECT_EQ(ParseInt("-9223372036854775808").value(), INT64_MIN);
}

}  // namespace
}  // namespace norvex
