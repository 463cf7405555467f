#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "norvex/base/duration.h"
#include "norvex/base/error.h"

namespace norvex {

// Proleptic Gregorian calendar arithmetic on days since 1970-01-01, exact for every day an int64
// count of seconds can reach, before 1970 as well.
struct CivilDate {
  int64_t year;
  int month;  // 1–12
  int day;    // 1–31
};
CivilDate CivilFromDays(int64_t days);
int64_t DaysFromCivil(int64_t year, int month, int day);

// An instant with nanosecond precision, as Go's time.Time without a location: every Time is an
// absolute point, shown in UTC unless a function says otherwise. Seconds and nanoseconds are kept
// apart because Go's zero time, 0001-01-01T00:00:00Z, lies outside int64 Unix nanoseconds.
class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z, as Go's time.Time{}.
  Time() = default;

  // The system clock's current time.
  static Time Now();
  // Go's time.Unix: nsec outside [0, 1e9) carries into sec.
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixMilli(int64_t msec);
  static Time FromUnixNano(int64_t nsec);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  int64_t Unix() const { return sec_; }
  // As in Go, a time too far from 1970 for the unit wraps around instead of failing: the zero
  // time's UnixNano is -6795364578871345152.
  int64_t UnixMilli() const;
  int64_t UnixNano() const;
  // The nanosecond within the second, in [0, 999999999].
  int Nanosecond() const { return nsec_; }

  // Go's Time.Add; the result stops at the ends of the range rather than wrapping.
  Time Add(Duration d) const;
  // Go's Time.Sub: *this - u, saturated to the smallest or largest Duration when out of range.
  Duration Sub(Time u) const;

  bool Before(Time u) const { return *this < u; }
  bool After(Time u) const { return *this > u; }
  bool Equal(Time u) const { return *this == u; }
  friend auto operator<=>(const Time&, const Time&) = default;

  // Go's t.UTC().Format(time.RFC3339): "2026-05-22T20:36:14Z".
  std::string FormatRFC3339() const;
  // Go's t.UTC().Format(time.RFC3339Nano): up to nine fraction digits, trailing zeros dropped,
  // "2026-05-22T20:36:14.12Z".
  std::string FormatRFC3339Nano() const;
  // The same in the machine's local time zone with its offset, "2026-05-22T23:36:14.5+03:00",
  // and "Z" where the offset is zero. The zone is read as the C library knows it (TZ, tzset).
  std::string FormatLocalRFC3339Nano() const;
  // The RFC 3339 text with nanoseconds, in UTC, so a Time prints readably through Sprintf.
  std::string String() const { return FormatRFC3339Nano(); }

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  // Seconds since 1970 rounded down, so nsec_ is always in [0, 1e9).
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
};

// Go's time.Parse(time.RFC3339Nano, text), which also accepts what Go's general layout parser
// lets through: a one-digit hour, a comma before the fraction, fractions longer than nine digits
// (truncated), offsets up to 24 hours. The offset is applied, giving the instant. Errors read as
// Go's: `parsing time "x" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse "x" as "2006"`.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace norvex
