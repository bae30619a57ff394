/*
 * Out-of-line civil-date helpers: the Gregorian leap rule, month lengths, and range-checked
 * construction of Date values. A Date's day number is the count of days since 1970-01-01 plus
 * kUnixEpochDayNumber, and unix_days and civil_from_date undo that offset.
 */
#include "calendar/civil_date.h"

namespace tarnvel::calendar {

// 1900 is not a leap year and 2000 is; C++ % gives 0 on exact multiples of negative years too, so
// -400 counts as leap.
bool is_leap_year(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  // Callers pass months 1..12, so the index is 0..11; the modulo keeps it inside the table even
  // for other values.
  return kDays[(month - 1) % 12];
}

Date min_date() { return Date{static_cast<int32_t>(unix_days_from_civil(kMinYear, 1, 1) + kUnixEpochDayNumber)}; }
Date max_date() { return Date{static_cast<int32_t>(unix_days_from_civil(kMaxYear, 12, 31) + kUnixEpochDayNumber)}; }

std::optional<Date> make_date(int64_t year, int64_t month, int64_t day) {
  // The range is checked before the casts to unsigned, so a negative month or day is never
  // converted.
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1) return std::nullopt;
  // 2023-02-29 fails here because 2023 is not a leap year and February has 28 days.
  if (day > days_in_month(year, static_cast<unsigned>(month))) return std::nullopt;
  const int64_t days = unix_days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // For 1970-01-01 unix_days_from_civil gives 0, so the day number is 719163.
  return Date{static_cast<int32_t>(days + kUnixEpochDayNumber)};
}

std::optional<Date> date_from_unix_days(int64_t days) {
  // These are the same bounds make_date enforces through kMinYear and kMaxYear, so both functions
  // accept the same dates.
  if (days < kFirstUnixDay || days > kLastUnixDay) return std::nullopt;
  return Date{static_cast<int32_t>(days + kUnixEpochDayNumber)};
}

int64_t unix_days(Date date) { return static_cast<int64_t>(date.day_number) - kUnixEpochDayNumber; }

CivilDate civil_from_date(Date date) { return civil_from_unix_days(unix_days(date)); }

}  // namespace tarnvel::calendar
