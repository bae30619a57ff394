// Proleptic Gregorian day numbers over the engine's full date range,
// -262143-01-01 to 262142-12-31 (year 0 is 1 BCE). Day 1 is 0001-01-01, so
// 1970-01-01 is day 719163. Plain 64-bit arithmetic; no time zones.
#pragma once

#include <cstdint>
#include <optional>

#include "expressions/value.h"

namespace tarnvel::calendar {

inline constexpr int64_t kMinYear = -262143;
inline constexpr int64_t kMaxYear = 262142;
inline constexpr int64_t kUnixEpochDayNumber = 719163;
// The day numbers of 0001-01-01 and 9999-12-31: the dates (years 1 to
// 9999) that Python's date holds.
inline constexpr int32_t kFirstPythonDay = 1;
inline constexpr int32_t kLastPythonDay = 3652059;

struct CivilDate {
  int64_t year = 1;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
};

bool is_leap_year(int64_t year);
unsigned days_in_month(int64_t year, unsigned month);

// Days since 1970-01-01 for any valid civil date (no range check).
int64_t unix_days_from_civil(int64_t year, unsigned month, unsigned day);
CivilDate civil_from_unix_days(int64_t days);

// A Date when year/month/day name a real day inside the range.
std::optional<Date> make_date(int64_t year, int64_t month, int64_t day);
// A Date when the count of days since 1970-01-01 lies inside the range.
std::optional<Date> date_from_unix_days(int64_t days);
int64_t unix_days(Date date);
CivilDate civil_from_date(Date date);

Date min_date();
Date max_date();

}  // namespace tarnvel::calendar
