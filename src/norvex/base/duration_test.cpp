/*
 * Checks FormatDuration and ParseDuration against tables of literal texts and nanosecond counts,
 * then against each other. The tables cover formatting, accepted input, rejected input and the
 * exact error texts; the last test feeds formatted text back to the parser. Much of the data sits
 * at the limits of int64, where an overflow or a rounding step would show first. The tests share
 * no state beyond two constants.
 */
#include "norvex/base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace norvex {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Its magnitude is 2^63, one more than kMax, so it cannot be negated as an int64; both functions
// work on unsigned magnitudes for its sake.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Below one second the unit follows the size and trailing zeros go: 1500ns leaves the fraction
// digits 500, printed as 5, and a whole part of 1, giving 1.5 microseconds. From one second on,
// minutes and hours are split off, so 90s becomes 1m30s, and hours are the largest unit, as
// 2160h0m0s shows.
TEST(DurationTest, FormatMatchesGo) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {milliseconds(250), "250ms"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(2'200'000), "2.2ms"},
      {seconds(1), "1s"},
      {milliseconds(3300), "3.3s"},
      {seconds(90), "1m30s"},
      {minutes(4) + seconds(5) + milliseconds(1), "4m5.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(1), "1h0m0s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {hours(2160), "2160h0m0s"},
      {-seconds(90), "-1m30s"},
      {-nanoseconds(1500), "-1.5\u00b5s"},
      {Duration(kMax), "2562047h47m16.854775807s"},
      {Duration(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

// A bare number passes only if it is exactly 0 after the sign. Units may come in any order, and
// whole digits never go through a double, which could not hold 2^53 + 1. In 0.1h with a long tail
// of zeros, the digits after the nineteenth are dropped: 10^18 times 3.6e12 / 10^19 is 3.6e11ns,
// or 6 minutes.
TEST(DurationTest, ParseAcceptsGoGrammar) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"5s", seconds(5)},
      {"-5s", -seconds(5)},
      {"+5s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100'001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},  // micro sign
      {"12\u03bcs", microseconds(12)},  // Greek mu
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"1.5h", minutes(90)},
      {"3h30m", hours(3) + minutes(30)},
      {"10.5s4m", minutes(4) + milliseconds(10'500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14'425)},
      {"52763797000ns", nanoseconds(52'763'797'000)},
      // Fractions of hours go through Go's double arithmetic.
      {"0.3333333333333333333h", minutes(20)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372'539'827)},
      {"0.100000000000000000000h", minutes(6)},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", Duration(kMax)},
      {"9223372036854775.807us", Duration(kMax)},
      {"9223372036s854ms775us807ns", Duration(kMax)},
      {"-9223372036854775808ns", Duration(kMin)},
      {"-9223372036s854ms775us808ns", Duration(kMin)},
      {"-2562047h47m16.854775808s", Duration(kMin)},
  };
  for (const auto& c : cases) {
    Result<Duration> got = ParseDuration(c.text);
    // Must stop the test on failure, as the next check dereferences got. The streamed text is
    // evaluated only when the assertion fails, which is the only time an error is there to read.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// The overflow rows stop at different guards. 2^63 ns passes every check on the magnitude and
// fails only at the end for lack of a minus sign; with a minus sign, one more fails while its last
// digit is read. 2562048h is refused before the multiplication, since 2^63 / 3.6e12 is 2562047 in
// whole hours.
TEST(DurationTest, ParseRejects) {
  for (const char* text : {"",
                           "3",
                           "-",
                           "s",
                           ".",
                           "-.",
                           ".s",
                           "+.s",
                           "1d",
                           "1.",
                           "00",
                           "5 s",
                           "1x",
                           "1h 2m",
                           "\x85\x85",
                           "\xff"
                           "ff",
                           "9223372036854775808ns",
                           "9223372036854775.808us",
                           "9223372036854ms775us808ns",
                           "-9223372036854775809ns",
                           "2562048h",
                           "99999999999999999999s"}) {
    EXPECT_FALSE(ParseDuration(text).has_value()) << text;
  }
}

TEST(DurationTest, ParseErrorTextsMatchGo) {
  // Go's time package quotes with its own quote: non-ASCII bytes as \xNN, unlike %q.
  struct Case {
    const char* text;
    // Raw strings, so a backslash here is a character of the expected message. The quoted input is
    // the whole original text, even when parsing stopped in the middle of it.
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1.", R"(time: missing unit in duration "1.")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      // The unit runs to the next digit or dot, so the space belongs to it.
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"3\u00b5x", R"(time: unknown unit "\xc2\xb5x" in duration "3\xc2\xb5x")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"\uFFFD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"\"1\"", R"(time: invalid duration "\"1\"")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
  };
  for (const auto& c : cases) {
    Result<Duration> got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), c.want) << c.text;
  }
}

TEST(DurationTest, RoundTrips) {
  for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{-999}, int64_t{1'500}, int64_t{-1'000'001},
                    int64_t{59'999'999'999}, int64_t{3'600'000'000'000},
                    int64_t{86'400'123'456'789}, kMax, kMin, kMin + 1}) {
    // The trip is exact because at most nine fraction digits are printed: -1'000'001 becomes
    // -1.000001ms, which parses as 1'000'000 plus 1, negated. kMin and its neighbour take the
    // negative path with magnitudes 2^63 and 2^63 - 1.
    std::string text = FormatDuration(Duration(n));
    Result<Duration> back = ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->count(), n) << text;
  }
}

}  // namespace
}  // namespace norvex
