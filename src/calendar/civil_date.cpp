#include "calendar/civil_date.h"

namespace tarnvel::calendar {

bool is_leap_year(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[(month - 1) % 12];
}

// Era-based conversion: 400-year eras of 146097 days, years counted from
// March so the leap day falls at the end of each year.
int64_t unix_days_from_civil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t month_index = month > 2 ? month - 3 : month + 9;
  const int64_t day_of_year = (153 * month_index + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

CivilDate civil_from_unix_days(int64_t days) {
  days += 719468;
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

Date min_date() { return Date{static_cast<int32_t>(unix_days_from_civil(kMinYear, 1, 1) + kUnixEpochDayNumber)}; }
Date max_date() { return Date{static_cast<int32_t>(unix_days_from_civil(kMaxYear, 12, 31) + kUnixEpochDayNumber)}; }

std::optional<Date> make_date(int64_t year, int64_t month, int64_t day) {
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1) return std::nullopt;
  if (day > days_in_month(year, static_cast<unsigned>(month))) return std::nullopt;
  const int64_t days = unix_days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return Date{static_cast<int32_t>(days + kUnixEpochDayNumber)};
}

std::optional<Date> date_from_unix_days(int64_t days) {
  static const int64_t lowest = unix_days_from_civil(kMinYear, 1, 1);
  static const int64_t highest = unix_days_from_civil(kMaxYear, 12, 31);
  if (days < lowest || days > highest) return std::nullopt;
  return Date{static_cast<int32_t>(days + kUnixEpochDayNumber)};
}

int64_t unix_days(Date date) { return static_cast<int64_t>(date.day_number) - kUnixEpochDayNumber; }

CivilDate civil_from_date(Date date) { return civil_from_unix_days(unix_days(date)); }

}  // namespace tarnvel::calendar
