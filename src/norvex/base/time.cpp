/*
 * Converts instants between second and nanosecond pairs, calendar dates and RFC 3339 text, and
 * adds and subtracts durations. Formatting floors the seconds to a day number and turns that into
 * a date with CivilFromDays; parsing eats the text from the front and goes back through
 * DaysFromCivil to Time::FromUnix. Both lean on one rule: nsec_ stays in [0, 1e9) and sec_ is
 * rounded down, which FromUnix and Add restore when a carry or borrow is due. Unix unit
 * conversions wrap on overflow, while Add and Sub stop at the ends of their range.
 */
#include "norvex/base/time.h"

#include <time.h>

#include <chrono>
#include <limits>

namespace norvex {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

bool isLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// C++ division truncates toward zero, which would put the second before 1970 on day 0.
// floorDiv(-1, 86'400) has quotient 0 and remainder -1 with unlike signs, so it gives -1.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Go's appendInt: zero-padded to width, a minus sign ahead of the padding.
void appendInt(std::string& out, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    out += '-';
    // Negated as unsigned, so that the smallest int64, whose magnitude no int64 holds, works too.
    u = 0 - u;
  }
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  // The width counts digits only: -1 at width 4 becomes -0001.
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += digits[--n];
}

// Formats the wall clock `local` (seconds since 1970 in the zone) as Go's RFC3339 layouts do,
// with `offset` the zone's distance from UTC in seconds.
std::string formatRFC3339(int64_t local, int32_t nsec, bool nanos, int64_t offset) {
  const int64_t days = floorDiv(local, kSecondsPerDay);
  // In [0, 86'399] for negative times too, because days was floored: local -1 gives day -1 and
  // 86'399, which is 23:59:59.
  const int64_t secOfDay = local - days * kSecondsPerDay;
  const CivilDate date = CivilFromDays(days);
  std::string out;
  out.reserve(36);
  appendInt(out, date.year, 4);
  out += '-';
  appendInt(out, date.month, 2);
  out += '-';
  appendInt(out, date.day, 2);
  out += 'T';
  appendInt(out, secOfDay / 3600, 2);
  out += ':';
  appendInt(out, secOfDay / 60 % 60, 2);
  out += ':';
  appendInt(out, secOfDay % 60, 2);
  if (nanos && nsec != 0) {
    out += '.';
    appendInt(out, nsec, 9);
    while (out.back() == '0') out.pop_back();
  }
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  // Whole minutes, truncated toward zero as Go does: the seconds of old local mean times drop.
  int64_t zone = offset / 60;
  if (zone < 0) {
    out += '-';
    zone = -zone;
  } else {
    out += '+';
  }
  appendInt(out, zone / 60, 2);
  out += ':';
  appendInt(out, zone % 60, 2);
  return out;
}

// Go's general layout parser narrowed to the RFC3339Nano layout, one layout element after
// another, so that what it accepts and the errors it gives match Go's.
class RFC3339Parser {
 public:
  explicit RFC3339Parser(std::string_view text) : text_(text), value_(text) {}

  // Consumes value_ as it goes, so a parser is good for one call. hold keeps the text from before
  // an element, for the error to quote.
  Result<Time> Parse() {
    // 2006
    std::string_view hold = value_;
    if (value_.size() < 4 || !isDigit(value_, 0) || !isDigit(value_, 1) || !isDigit(value_, 2) ||
        !isDigit(value_, 3)) {
      return Fail(cannotParse(hold, "2006"));
    }
    const int64_t year = (value_[0] - '0') * 1000 + (value_[1] - '0') * 100 +
                         (value_[2] - '0') * 10 + (value_[3] - '0');
    value_.remove_prefix(4);

    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!skip('-')) return Fail(cannotParse(value_, "-"));
    hold = value_;
    if (!getNum(true, &month)) return Fail(cannotParse(hold, "01"));
    // Checked at once, because daysIn later uses the month as an index.
    if (month < 1 || month > 12) return Fail(outOfRange("month"));
    if (!skip('-')) return Fail(cannotParse(value_, "-"));
    // The day is checked against its month once everything else has parsed, as in Go.
    hold = value_;
    if (!getNum(true, &day)) return Fail(cannotParse(hold, "02"));
    if (!skip('T')) return Fail(cannotParse(value_, "T"));
    hold = value_;
    bool ok = getNum(false, &hour);
    // A failed getNum leaves hour at 0, which passes this check, so the syntax error below is the
    // one reported.
    if (hour >= 24) return Fail(outOfRange("hour"));
    if (!ok) return Fail(cannotParse(hold, "15"));
    if (!skip(':')) return Fail(cannotParse(value_, ":"));
    hold = value_;
    ok = getNum(true, &minute);
    if (minute >= 60) return Fail(outOfRange("minute"));
    if (!ok) return Fail(cannotParse(hold, "04"));
    if (!skip(':')) return Fail(cannotParse(value_, ":"));
    hold = value_;
    if (!getNum(true, &second)) return Fail(cannotParse(hold, "05"));
    if (second >= 60) return Fail(outOfRange("second"));

    // .999999999: optional; digits past the ninth are read and dropped.
    int32_t nsec = 0;
    // A separator without a digit after it is left in place and fails as a zone: "14.Z" reports
    // ".Z".
    if (value_.size() >= 2 && (value_[0] == '.' || value_[0] == ',') && isDigit(value_, 1)) {
      size_t n = 1;
      while (isDigit(value_, n)) ++n;
      for (size_t i = 1; i < 10; ++i) {
        nsec = nsec * 10 + (i < n ? value_[i] - '0' : 0);
      }
      value_.remove_prefix(n);
    }

    // Z07:00
    int64_t offset = 0;
    hold = value_;
    if (!value_.empty() && value_[0] == 'Z') {
      value_.remove_prefix(1);
    } else {
      if (value_.size() < 6 || value_[3] != ':') return Fail(cannotParse(hold, "Z07:00"));
      const std::string_view hh = value_.substr(1, 2), mm = value_.substr(4, 2);
      const char sign = value_[0];
      value_.remove_prefix(6);
      int hr = 0, mi = 0;
      ok = parseTwo(hh, &hr) && parseTwo(mm, &mi);
      // Go allows 24 hours and 60 minutes, which some writers use.
      const char* range = nullptr;
      // parseTwo leaves 0 behind on failure, so a range error needs a number that was really read.
      // It outranks bad syntax elsewhere in the zone: "+25:xx" reports the hour.
      if (hr > 24) range = "time zone offset hour";
      if (mi > 60) range = "time zone offset minute";
      if (range != nullptr) return Fail(outOfRange(range));
      if (!ok || (sign != '+' && sign != '-')) return Fail(cannotParse(hold, "Z07:00"));
      offset = (hr * 60 + mi) * 60;
      if (sign == '-') offset = -offset;
    }

    if (!value_.empty()) {
      return Fail(NewError("parsing time " + detail::QuoteTimeText(text_) +
                           ": extra text: " + detail::QuoteTimeText(value_)));
    }
    if (day < 1 || day > daysIn(month, year)) return Fail(outOfRange("day"));

    // The fields are wall clock time at offset, so offset is subtracted: 02:06:14+05:30 loses
    // 19'800 s and becomes 20:36:14 UTC the day before.
    const int64_t sec = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 +
                        minute * 60 + second - offset;
    return Time::FromUnix(sec, nsec);
  }

 private:
  static constexpr std::string_view kLayout = "2006-01-02T15:04:05.999999999Z07:00";

  static bool isDigit(std::string_view s, size_t i) {
    return i < s.size() && s[i] >= '0' && s[i] <= '9';
  }

  bool skip(char c) {
    if (value_.empty() || value_[0] != c) return false;
    value_.remove_prefix(1);
    return true;
  }

  // Go's getnum: one or two digits, exactly two when fixed.
  bool getNum(bool fixed, int* out) {
    if (!isDigit(value_, 0)) return false;
    if (!isDigit(value_, 1)) {
      if (fixed) return false;
      *out = value_[0] - '0';
      value_.remove_prefix(1);
      return true;
    }
    *out = (value_[0] - '0') * 10 + (value_[1] - '0');
    value_.remove_prefix(2);
    return true;
  }

  static bool parseTwo(std::string_view s, int* out) {
    if (!isDigit(s, 0) || !isDigit(s, 1)) return false;
    *out = (s[0] - '0') * 10 + (s[1] - '0');
    return true;
  }

  Error cannotParse(std::string_view valueElem, std::string_view layoutElem) const {
    return NewError("parsing time " + detail::QuoteTimeText(text_) + " as " +
                    detail::QuoteTimeText(kLayout) + ": cannot parse " +
                    detail::QuoteTimeText(valueElem) + " as " + detail::QuoteTimeText(layoutElem));
  }

  Error outOfRange(std::string_view what) const {
    return NewError("parsing time " + detail::QuoteTimeText(text_) + ": " + std::string(what) +
                    " out of range");
  }

  std::string_view text_;
  std::string_view value_;
};

}  // namespace

// The well-known era-based formulas.
CivilDate CivilFromDays(int64_t days) {
  days += 719'468;  // shift the epoch to 0000-03-01, so leap days end each cycle
  // An era is 400 years, 146'097 days. Subtracting 146'096 from a negative count makes the
  // truncating division round down: day -1 lands in era -1, not 0.
  const int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const int64_t doe = days - era * 146'097;
  // Takes out the leap days passed so far, leaving 365 days a year: day 1'460, the leap day
  // closing the fourth year, gives 1'459 / 365 = 3, still that year counted from 0.
  const int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, since five months from March take 153 days. Day 31 gives 157 /
  // 153 = 1, April, and the next line makes it the 1st.
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The inverse of CivilFromDays, on the same March-based years. For 1970-01-01 the year becomes
// 1969, so era is 4, yoe 369, doy 306 and doe 135'080; 584'388 + 135'080 - 719'468 = 0.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

Time Time::Now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return FromUnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    // Wraps at the ends of int64 as Go's arithmetic does, without undefined behaviour.
    int64_t n = nsec / kNanosPerSecond;
    sec = static_cast<int64_t>(static_cast<uint64_t>(sec) + static_cast<uint64_t>(n));
    // The remainder keeps nsec's sign, so a negative one borrows a second: (10, -1) becomes 9 s
    // and 999'999'999 ns.
    nsec -= n * kNanosPerSecond;
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      sec = static_cast<int64_t>(static_cast<uint64_t>(sec) - 1);
    }
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromUnixMilli(int64_t msec) { return FromUnix(msec / 1000, msec % 1000 * 1'000'000); }

Time Time::FromUnixNano(int64_t nsec) {
  return FromUnix(nsec / kNanosPerSecond, nsec % kNanosPerSecond);
}

int64_t Time::UnixMilli() const {
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000u +
                              static_cast<uint64_t>(nsec_ / 1'000'000));
}

// Wrapping is needed even for results that fit: the smallest int64 is stored as -9'223'372'037 s
// and 145'224'192 ns, and the product overflows before the nanoseconds bring it back.
int64_t Time::UnixNano() const {
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * uint64_t{1'000'000'000} +
                              static_cast<uint64_t>(nsec_));
}

Time Time::Add(Duration d) const {
  int64_t dsec = d.count() / kNanosPerSecond;
  // Both terms are under a second in size, so the sum needs at most one carry or borrow.
  int64_t nsec = nsec_ + d.count() % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++dsec;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNanosPerSecond;
  }
  Time t;
  t.nsec_ = static_cast<int32_t>(nsec);
  if (__builtin_add_overflow(sec_, dsec, &t.sec_)) {
    // The sum can only overflow in dsec's direction, so its sign picks the end.
    t.sec_ = dsec > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return t;
}

Duration Time::Sub(Time u) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const Duration saturated = Duration(*this < u ? -kMax - 1 : kMax);
  int64_t dsec = 0;
  if (__builtin_sub_overflow(sec_, u.sec_, &dsec)) return saturated;
  int64_t dnsec = nsec_ - u.nsec_;
  // Give both parts one sign, so that the seconds overflow exactly when the sum does.
  if (dsec > 0 && dnsec < 0) {
    --dsec;
    dnsec += kNanosPerSecond;
  } else if (dsec < 0 && dnsec > 0) {
    // Needed for the smallest Duration: -9'223'372'037 s and +145'224'192 ns would overflow when
    // multiplied, while -9'223'372'036 s and -854'775'808 ns fit exactly.
    ++dsec;
    dnsec -= kNanosPerSecond;
  }
  int64_t total = 0;
  if (__builtin_mul_overflow(dsec, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, dnsec, &total)) {
    return saturated;
  }
  return Duration(total);
}

std::string Time::FormatRFC3339() const { return formatRFC3339(sec_, nsec_, false, 0); }

std::string Time::FormatRFC3339Nano() const { return formatRFC3339(sec_, nsec_, true, 0); }

std::string Time::FormatLocalRFC3339Nano() const {
  // Outside what the C library can break down (years beyond int) the offset stays zero.
  int64_t offset = 0;
  const time_t clock = static_cast<time_t>(sec_);
  struct tm local {};
  // The comparison catches a time_t too narrow for sec_. localtime_r fills the caller's struct, so
  // threads do not share a result.
  if (static_cast<int64_t>(clock) == sec_ && localtime_r(&clock, &local) != nullptr) {
    offset = local.tm_gmtoff;
  }
  return formatRFC3339(sec_ + offset, nsec_, true, offset);
}

Result<Time> ParseRFC3339(std::string_view text) { return RFC3339Parser(text).Parse(); }

}  // namespace norvex
