/*
 * Checks how Time formats, parses, converts and calculates against fixed expected values, many of
 * them in tables that run through one loop. The tables lean toward places where a carry, a borrow,
 * a leap day or an overflow decides the result. kExample ties them together as an instant with a
 * known text, from which other expected values are offset. The local time test changes process
 * state, the TZ variable, and puts it back through ScopedTimeZone after each case.
 */
#include "norvex/base/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <limits>
#include <optional>
#include <string>

#include "norvex/base/format.h"

namespace norvex {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The texts in the tables below are written out for this value, so the two must change together.
constexpr int64_t kExample = 1'779'482'174;  // 2026-05-22T20:36:14Z

TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Unix(), -62'135'596'800);
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  // Out of int64 nanoseconds; Go's wrapped value.
  EXPECT_EQ(zero.UnixNano(), -6'795'364'578'871'345'152);
  // Unix second 0 is 1970, a real instant; the zero time lies 62'135'596'800 s earlier.
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_FALSE(zero.Add(nanoseconds(1)).IsZero());
  EXPECT_TRUE(Time::FromUnix(-62'135'596'800).IsZero());
}

// Times before 1970 show the rounding down: -500 ms is stored as second -1 plus 500'000'000 ns, so
// it prints 23:59:59.5, and dropping the fraction leaves 23:59:59 rather than midnight.
TEST(TimeTest, FormatsRFC3339) {
  struct Case {
    Time t;
    const char* nano;
    const char* plain;
  } cases[] = {
      {Time::FromUnix(kExample, 123'456'789), "2026-05-22T20:36:14.123456789Z",
       "2026-05-22T20:36:14Z"},
      {Time::FromUnix(kExample), "2026-05-22T20:36:14Z", "2026-05-22T20:36:14Z"},
      {Time::FromUnix(kExample, 120'000'000), "2026-05-22T20:36:14.12Z", "2026-05-22T20:36:14Z"},
      {Time::FromUnix(kExample, 1), "2026-05-22T20:36:14.000000001Z", "2026-05-22T20:36:14Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::FromUnixMilli(-500), "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
      {Time::FromUnix(-2'208'988'800), "1900-01-01T00:00:00Z", "1900-01-01T00:00:00Z"},
      {Time::FromUnix(-310'498'200), "1960-02-29T06:30:00Z", "1960-02-29T06:30:00Z"},
      {Time::FromUnix(1'709'208'000), "2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {Time::FromUnix(253'402'300'799, 999'999'999), "9999-12-31T23:59:59.999999999Z",
       "9999-12-31T23:59:59Z"},
      // Past year 9999 and before year 1 Go's Format still prints, with more digits or a sign.
      {Time::FromUnix(253'402'300'800), "10000-01-01T00:00:00Z", "10000-01-01T00:00:00Z"},
      {Time::FromUnix(-62'135'596'801), "0000-12-31T23:59:59Z", "0000-12-31T23:59:59Z"},
      {Time::FromUnix(-62'167'219'201), "-0001-12-31T23:59:59Z", "-0001-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(c.t.FormatRFC3339(), c.plain);
  }
  EXPECT_EQ(Sprintf("%v", Time::FromUnix(kExample, 5)), "2026-05-22T20:36:14.000000005Z");
}

// Different texts can share one second once the offset is subtracted: 02:06:14+05:30 on the 23rd
// and 17:06:14.5-03:30 on the 22nd both give kExample, the latter with half a second in nsec.
TEST(TimeTest, ParsesRFC3339) {
  struct Case {
    const char* text;
    int64_t sec;
    int nsec;
  } cases[] = {
      {"2026-05-22T20:36:14Z", kExample, 0},
      {"2026-05-22T20:36:14.123456789Z", kExample, 123'456'789},
      {"2026-05-22T20:36:14.12Z", kExample, 120'000'000},
      {"2026-05-22T20:36:14.000000001Z", kExample, 1},
      // Beyond nanoseconds Go truncates; a comma works as the separator too.
      {"2026-05-22T20:36:14.1234567899Z", kExample, 123'456'789},
      {"2026-05-22T20:36:14,5Z", kExample, 500'000'000},
      {"2026-05-23T02:06:14+05:30", kExample, 0},
      {"2026-05-22T17:06:14.5-03:30", kExample, 500'000'000},
      {"2026-05-22T20:36:14+00:00", kExample, 0},
      {"2026-05-22T20:36:14-00:00", kExample, 0},
      {"2026-05-22T01:00:00+05:30", 1'779'391'800, 0},  // 2026-05-21T19:30:00Z
      // Go's general parser lets a one-digit hour and offsets of 24 hours or 60 minutes through.
      {"2026-05-22T2:36:14Z", kExample - 18 * 3600, 0},
      {"2026-05-23T20:36:14+24:00", kExample, 0},
      {"2026-05-22T21:36:14+00:60", kExample, 0},
      {"0001-01-01T00:00:00Z", -62'135'596'800, 0},
      {"0000-03-01T00:00:00Z", -62'162'035'200, 0},
      {"1969-12-31T23:59:59.5Z", -1, 500'000'000},
      {"1960-02-29T06:30:00Z", -310'498'200, 0},
      {"2000-02-29T00:00:00Z", 951'782'400, 0},
      {"9999-12-31T23:59:59.999999999Z", 253'402'300'799, 999'999'999},
  };
  for (const auto& c : cases) {
    Result<Time> got = ParseRFC3339(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->Unix(), c.sec) << c.text;
    EXPECT_EQ(got->Nanosecond(), c.nsec) << c.text;
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

// A syntax error quotes the whole input, then the rest from the element that failed:
// "2026-5-22T20:36:14Z" gets past the year and dash, so "5-22T20:36:14Z" is quoted as "01". An
// impossible day such as 30 February is reported only after the whole text has parsed.
TEST(TimeTest, ParseRejectsWithGoErrors) {
  const std::string as = R"( as "2006-01-02T15:04:05.999999999Z07:00": cannot parse )";
  struct Case {
    const char* text;
    // In the raw strings a backslash stays a backslash, so the last row expects the escaped
    // spelling \xc2\xb5, while its text holds the two bytes themselves.
    std::string want;
  } cases[] = {
      {"", R"(parsing time "")" + as + R"("" as "2006")"},
      {"x", R"(parsing time "x")" + as + R"("x" as "2006")"},
      {"20x6-05-22T20:36:14Z",
       R"(parsing time "20x6-05-22T20:36:14Z")" + as + R"("20x6-05-22T20:36:14Z" as "2006")"},
      {"2026/05/22T20:36:14Z",
       R"(parsing time "2026/05/22T20:36:14Z")" + as + R"("/05/22T20:36:14Z" as "-")"},
      {"2026-5-22T20:36:14Z",
       R"(parsing time "2026-5-22T20:36:14Z")" + as + R"("5-22T20:36:14Z" as "01")"},
      {"2026-05-22 20:36:14Z",
       R"(parsing time "2026-05-22 20:36:14Z")" + as + R"(" 20:36:14Z" as "T")"},
      {"2026-05-22t20:36:14Z",
       R"(parsing time "2026-05-22t20:36:14Z")" + as + R"("t20:36:14Z" as "T")"},
      {"2026-05-22T20:36:14", R"(parsing time "2026-05-22T20:36:14")" + as + R"("" as "Z07:00")"},
      {"2026-05-22T20:36:14z",
       R"(parsing time "2026-05-22T20:36:14z")" + as + R"("z" as "Z07:00")"},
      {"2026-05-22T20:36:14.Z",
       R"(parsing time "2026-05-22T20:36:14.Z")" + as + R"(".Z" as "Z07:00")"},
      {"2026-05-22T20:36:14+0530",
       R"(parsing time "2026-05-22T20:36:14+0530")" + as + R"("+0530" as "Z07:00")"},
      {"2026-05-22T20:36:14 05:30",
       R"(parsing time "2026-05-22T20:36:14 05:30")" + as + R"(" 05:30" as "Z07:00")"},
      {"2026-05-22T20:36:14Zjunk",
       R"(parsing time "2026-05-22T20:36:14Zjunk": extra text: "junk")"},
      {"2026-13-01T00:00:00Z", R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {"2026-00-01T00:00:00Z", R"(parsing time "2026-00-01T00:00:00Z": month out of range)"},
      {"2026-02-30T00:00:00Z", R"(parsing time "2026-02-30T00:00:00Z": day out of range)"},
      {"2025-02-29T00:00:00Z", R"(parsing time "2025-02-29T00:00:00Z": day out of range)"},
      {"1900-02-29T00:00:00Z", R"(parsing time "1900-02-29T00:00:00Z": day out of range)"},
      {"2026-04-31T00:00:00Z", R"(parsing time "2026-04-31T00:00:00Z": day out of range)"},
      {"2026-05-00T00:00:00Z", R"(parsing time "2026-05-00T00:00:00Z": day out of range)"},
      {"2026-05-22T24:00:00Z", R"(parsing time "2026-05-22T24:00:00Z": hour out of range)"},
      {"2026-05-22T20:60:00Z", R"(parsing time "2026-05-22T20:60:00Z": minute out of range)"},
      {"2026-05-22T23:59:60Z", R"(parsing time "2026-05-22T23:59:60Z": second out of range)"},
      {"2026-05-22T20:36:14+25:00",
       R"(parsing time "2026-05-22T20:36:14+25:00": time zone offset hour out of range)"},
      {"2026-05-22T20:36:14+05:61",
       R"(parsing time "2026-05-22T20:36:14+05:61": time zone offset minute out of range)"},
      {"2026-05-22T20:36:14\xc2\xb5",
       R"(parsing time "2026-05-22T20:36:14\xc2\xb5")" + as + R"("\xc2\xb5" as "Z07:00")"},
  };
  for (const auto& c : cases) {
    Result<Time> got = ParseRFC3339(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), c.want) << c.text;
  }
}

// The times chosen stay within years 1 to 9999, since the parser reads a year of exactly four
// digits.
TEST(TimeTest, FormatParseRoundTrip) {
  for (Time t :
       {Time(), Time::FromUnix(kExample, 123'456'789), Time::FromUnixMilli(-1),
        Time::FromUnix(-2'208'988'800, 10), Time::FromUnix(253'402'300'799, 999'999'999)}) {
    Result<Time> back = ParseRFC3339(t.FormatRFC3339Nano());
    ASSERT_TRUE(back.has_value()) << t.FormatRFC3339Nano();
    EXPECT_EQ(*back, t) << t.FormatRFC3339Nano();
  }
}

TEST(TimeTest, UnixUnitsRoundTrip) {
  for (int64_t ms : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{-999}, int64_t{-1'000},
                     int64_t{-1'001}, kExample * 1000 + 123, int64_t{-62'135'596'800'000}}) {
    Time t = Time::FromUnixMilli(ms);
    EXPECT_EQ(t.UnixMilli(), ms) << ms;
    EXPECT_GE(t.Nanosecond(), 0) << ms;
  }
  // The two int64 limits must survive although the smallest overflows on the way: its whole
  // seconds times 1e9 lie below the range until the nanoseconds are added.
  for (int64_t ns : {int64_t{0}, int64_t{-1}, int64_t{-1'000'000'001}, kExample * 1'000'000'000,
                     std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    EXPECT_EQ(Time::FromUnixNano(ns).UnixNano(), ns) << ns;
  }
  // -1'001 splits into -1 s and -1'000'000 ns, and borrowing a second gives -2 s and 999'000'000
  // ns.
  Time t = Time::FromUnixMilli(-1'001);  // rounds down to whole seconds, as Go keeps them
  EXPECT_EQ(t.Unix(), -2);
  EXPECT_EQ(t.Nanosecond(), 999'000'000);
  // Nanoseconds outside one second carry over either way.
  EXPECT_EQ(Time::FromUnix(10, -1), Time::FromUnix(9, 999'999'999));
  EXPECT_EQ(Time::FromUnix(10, 2'500'000'000), Time::FromUnix(12, 500'000'000));
  EXPECT_EQ(Time::FromUnix(0, -2'000'000'000), Time::FromUnix(-2));
}

TEST(TimeTest, AddSubAndOrder) {
  // Set at 0.9 s so that a short duration crosses a second: adding 200 ms makes 1.1 s, and taking
  // 950 ms away makes -0.05 s, stored as one second less and 950'000'000 ns.
  const Time base = Time::FromUnix(kExample, 900'000'000);
  struct Case {
    Duration d;
    int64_t sec;
    int nsec;
  } cases[] = {
      {milliseconds(200), kExample + 1, 100'000'000},
      {-milliseconds(950), kExample - 1, 950'000'000},
      {hours(24) + nanoseconds(1), kExample + 86'400, 900'000'001},
      {-seconds(kExample + 1), -1, 900'000'000},
      {Duration(std::numeric_limits<int64_t>::min()), kExample - 9'223'372'036, 45'224'192},
  };
  for (const auto& c : cases) {
    Time t = base.Add(c.d);
    EXPECT_EQ(t.Unix(), c.sec) << c.d.count();
    EXPECT_EQ(t.Nanosecond(), c.nsec) << c.d.count();
    // Sub must undo Add exactly, also for the smallest Duration, whose size has no positive
    // counterpart.
    EXPECT_EQ(t.Sub(base), c.d) << c.d.count();
  }

  const Duration kMax(std::numeric_limits<int64_t>::max());
  const Duration kMin(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(base.Add(kMax).Sub(base), kMax);
  // The Time holds the extra nanosecond; it is the difference that no longer fits.
  EXPECT_EQ(base.Add(kMax).Add(nanoseconds(1)).Sub(base), kMax);  // saturates
  EXPECT_EQ(Time().Sub(base), kMin);
  EXPECT_EQ(base.Sub(Time()), kMax);
  EXPECT_EQ(Time().Sub(Time()), Duration(0));

  const Time later = base.Add(nanoseconds(1));
  EXPECT_TRUE(base.Before(later));
  EXPECT_TRUE(later.After(base));
  EXPECT_FALSE(base.After(later));
  // 1'900'000'000 ns carries one second, giving the same pair as base, which is what equality
  // compares.
  EXPECT_TRUE(base.Equal(Time::FromUnix(kExample - 1, 1'900'000'000)));
  EXPECT_LT(Time(), Time::FromUnix(0));
  // One nanosecond before 1970: seconds decide the order first, so the large nanosecond part does
  // not matter.
  EXPECT_LT(Time::FromUnix(-1, 999'999'999), Time::FromUnix(0));
}

TEST(TimeTest, NowIsCurrent) {
  Time now = Time::Now();
  EXPECT_GT(now, Time::FromUnix(1'700'000'000));
  EXPECT_LE(now, Time::Now());
  // time() drops the fraction, so nearly a second of difference is normal.
  EXPECT_LT(now.Sub(Time::FromUnix(::time(nullptr))), seconds(2));
}

// Sets TZ for one test and puts the previous value back.
class ScopedTimeZone {
 public:
  // TZ belongs to the whole process, so objects of this class must be nested, not overlapped, and
  // no other thread should read the zone meanwhile.
  explicit ScopedTimeZone(const char* tz) {
    // Copied at once, because setenv may change or free what getenv returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; localtime_r is not required to do so itself.
    tzset();
  }
  ~ScopedTimeZone() {
    // An unset TZ is not the same as an empty one, so it is unset again.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// POSIX zone strings count west as positive, so "<+0530>-5:30" is five and a half hours ahead of
// UTC. The default Time at -03:30 falls back over the year boundary to 0000-12-31T20:30:00.
TEST(TimeTest, FormatsLocalTime) {
  // Summer and winter let zones with daylight saving show two offsets: Vilnius has +03:00 and
  // +02:00.
  const Time summer = Time::FromUnix(kExample, 500'000'000);
  const Time winter = Time::FromUnix(1'768'478'400);  // 2026-01-15T12:00:00Z
  struct Case {
    const char* tz;
    bool needsZoneinfo;
    Time t;
    const char* want;
  } cases[] = {
      // POSIX zone strings need no database.
      {"UTC0", false, summer, "2026-05-22T20:36:14.5Z"},
      {"<+0530>-5:30", false, summer, "2026-05-23T02:06:14.5+05:30"},
      {"<-0330>3:30", false, winter, "2026-01-15T08:30:00-03:30"},
      {"<-0330>3:30", false, Time(), "0000-12-31T20:30:00-03:30"},
      {"UTC", true, summer, "2026-05-22T20:36:14.5Z"},
      {"Europe/Vilnius", true, summer, "2026-05-22T23:36:14.5+03:00"},
      {"Europe/Vilnius", true, winter, "2026-01-15T14:00:00+02:00"},
      {"America/St_Johns", true, summer, "2026-05-22T18:06:14.5-02:30"},
      {"America/St_Johns", true, winter, "2026-01-15T08:30:00-03:30"},
  };
  for (const auto& c : cases) {
    // access returns 0 when the file can be read, so a missing zone file passes over the row
    // instead of failing it.
    if (c.needsZoneinfo && access(("/usr/share/zoneinfo/" + std::string(c.tz)).c_str(), R_OK)) {
      std::cout << "no zoneinfo for " << c.tz << ", skipped\n";
      continue;
    }
    // Declared inside the loop, so the old zone is back before the next row starts.
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(c.t.FormatLocalRFC3339Nano(), c.want) << c.tz;
  }
}

}  // namespace
}  // namespace norvex
