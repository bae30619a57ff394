// Proleptic Gregorian day numbers over the engine's full date range,
// -262143-01-01 to 262142-12-31 (year 0 is 1 BCE). Day 1 is 0001-01-01, so
// 1970-01-01 is day 719163. Plain 64-bit arithmetic; no time zones.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "expressions/value.h"

namespace tarnvel::calendar {

inline constexpr int64_t kMinYear = -262143;
inline constexpr int64_t kMaxYear = 262142;
inline constexpr int64_t kUnixEpochDayNumber = 719163;
// The day numbers of 0001-01-01 and 9999-12-31: the dates (years 1 to
// 9999) that Python's date holds; and as days since 1970-01-01.
inline constexpr int32_t kFirstPythonDay = 1;
inline constexpr int32_t kLastPythonDay = 3652059;
inline constexpr int64_t kFirstPythonUnixDay = kFirstPythonDay - kUnixEpochDayNumber;
inline constexpr int64_t kLastPythonUnixDay = kLastPythonDay - kUnixEpochDayNumber;
// Days from 0000-03-01 to 1970-01-01: the era arithmetic below counts
// from there.
inline constexpr int64_t kMarchZeroDays = 719468;

// Whether Python's date holds `date` (the years 1 to 9999).
constexpr bool python_date(Date date) {
  return date.day_number >= kFirstPythonDay && date.day_number <= kLastPythonDay;
}

// The day (since 1970-01-01) a count of milliseconds since then falls in,
// rounded down.
constexpr int64_t unix_days_of_millis(int64_t millis) {
  constexpr int64_t kMillisPerDay = 86'400'000;
  return millis / kMillisPerDay - (millis % kMillisPerDay < 0 ? 1 : 0);
}

struct CivilDate {
  int64_t year = 1;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
};

bool is_leap_year(int64_t year);
unsigned days_in_month(int64_t year, unsigned month);

// Days since 1970-01-01 for any valid civil date (no range check), and
// back. Era-based conversion: 400-year eras of 146097 days, years counted
// from March so the leap day falls at the end of each year. Inline, so
// that a loop over many days (year() over a column) keeps what it uses.
constexpr int64_t unix_days_from_civil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t month_index = month > 2 ? month - 3 : month + 9;
  const int64_t day_of_year = (153 * month_index + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - kMarchZeroDays;
}

constexpr CivilDate civil_from_unix_days(int64_t days) {
  days += kMarchZeroDays;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_index = (5 * day_of_year + 2) / 153;
  const unsigned day = static_cast<unsigned>(day_of_year - (153 * month_index + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(month_index < 10 ? month_index + 3 : month_index - 9);
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

// The year of a count of days since 0000-03-01 below 2^32 (days since
// 1970-01-01 plus kMarchZeroDays): civil_from_unix_days' arithmetic on
// unsigned 32-bit numbers, whose divisions by constants cost less (and a
// loop over many may go several at a time).
constexpr uint32_t year_of_march_days(uint32_t days) {
  const uint32_t era = days / 146097;
  const uint32_t day_of_era = days - era * 146097;
  const uint32_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const uint32_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // January and February count to the next year.
  return year_of_era + era * 400 + (day_of_year >= 306 ? 1 : 0);
}

// The year and month the same way (the day left out).
constexpr CivilDate year_and_month_of_march_days(uint32_t days) {
  const uint32_t era = days / 146097;
  const uint32_t day_of_era = days - era * 146097;
  const uint32_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const uint32_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const uint32_t month_index = (5 * day_of_year + 2) / 153;
  const unsigned month = month_index < 10 ? month_index + 3 : month_index - 9;
  return CivilDate{static_cast<int64_t>(year_of_era + era * 400 + (month <= 2 ? 1 : 0)), month, 1};
}

// Whether days since 1970-01-01 count days since 0000-03-01 below 2^32.
constexpr bool within_march_days(int64_t days) {
  return days >= -kMarchZeroDays && days <= static_cast<int64_t>(UINT32_MAX) - kMarchZeroDays;
}

constexpr int64_t year_from_unix_days(int64_t days) {
  if (!within_march_days(days)) return civil_from_unix_days(days).year;
  return year_of_march_days(static_cast<uint32_t>(days + kMarchZeroDays));
}

// The intervals intck() counts between two days: the days between them,
// or the month or year boundaries crossed (a civil date's month or year
// against the other's).
enum class Interval : uint8_t { Day, Month, Year };

// The interval an intck() name (lower-cased) names, if any.
constexpr std::optional<Interval> interval_named(std::string_view name) {
  if (name == "day") return Interval::Day;
  if (name == "month") return Interval::Month;
  if (name == "year") return Interval::Year;
  return std::nullopt;
}

constexpr int64_t intervals_between(Interval interval, int64_t from_days, int64_t to_days) {
  if (interval == Interval::Day) return to_days - from_days;
  const auto civil = [](int64_t days) {
    return within_march_days(days) ? year_and_month_of_march_days(static_cast<uint32_t>(days + kMarchZeroDays))
                                   : civil_from_unix_days(days);
  };
  const CivilDate a = civil(from_days);
  const CivilDate b = civil(to_days);
  if (interval == Interval::Month)
    return 12 * (b.year - a.year) + (static_cast<int64_t>(b.month) - static_cast<int64_t>(a.month));
  return b.year - a.year;
}

// The days since 1970-01-01 of the first and last dates in the range.
inline constexpr int64_t kFirstUnixDay = unix_days_from_civil(kMinYear, 1, 1);
inline constexpr int64_t kLastUnixDay = unix_days_from_civil(kMaxYear, 12, 31);

// A Date when year/month/day name a real day inside the range.
std::optional<Date> make_date(int64_t year, int64_t month, int64_t day);
// A Date when the count of days since 1970-01-01 lies inside the range.
std::optional<Date> date_from_unix_days(int64_t days);
int64_t unix_days(Date date);
CivilDate civil_from_date(Date date);

Date min_date();
Date max_date();

}  // namespace tarnvel::calendar
