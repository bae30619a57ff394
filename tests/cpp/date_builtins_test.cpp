/*
 * Parameterized tests of the mdy, intck, year and hour builtins. Each Case pairs a builtin with
 * its argument list and either the expected value or an Error with the exact message, and
 * check_case runs it. The four instantiations share the DateBuiltin fixture, and case_name turns
 * each label into a test name. The local helpers build dates, times of day, and raw timestamps and
 * times in seconds.
 */
#include <gtest/gtest.h>

#include "builtin_test_support.h"
#include "calendar/civil_date.h"
#include "expressions/functions/numeric_builtins.h"

namespace tarnvel {
namespace {

using namespace builtin_test;

// Calls value() on make_date's result, so this helper is only meant for valid dates.
RuntimeValue date(int64_t year, int64_t month, int64_t day) {
  return RuntimeValue::date(calendar::make_date(year, month, day).value());
}

RuntimeValue time_of_day(uint32_t h, uint32_t m, uint32_t s, uint32_t nanos = 0) {
  // Time holds seconds since midnight plus nanoseconds. For example, 23:59:59 gives 23*3600 +
  // 59*60 + 59 = 86399.
  return RuntimeValue::time(Time{h * 3600 + m * 60 + s, nanos});
}

RuntimeValue raw_timestamp(int64_t value) {
  // Picks variant alternative 3 directly, with unit Second and no timezone. This matches the
  // "unit=Second, timezone=None" text in the year() error.
  return RuntimeValue(ValueVariant(std::in_place_index<3>, RawTimestamp{value, TimeUnit::Second, std::nullopt}));
}

RuntimeValue raw_time(int64_t value) {
  // Picks variant alternative 4: a raw time in seconds with no timezone.
  return RuntimeValue(ValueVariant(std::in_place_index<4>, RawTime{value, TimeUnit::Second}));
}

class DateBuiltin : public testing::TestWithParam<Case> {};
TEST_P(DateBuiltin, Computes) { check_case(GetParam()); }

// Arguments are month, day, year. A fractional month is truncated (1.9 gives 1). A missing year
// gives year 0, while a missing month is invalid. Valid years run from -262143 to 262142. A month
// of 2^32+1 is rejected rather than reduced to 1, and NaN and huge values are rejected too.
INSTANTIATE_TEST_SUITE_P(
    Mdy, DateBuiltin,
    testing::Values(
        Case{"feb29_2023", builtin_mdy, {num(2), num(29), num(2023)}, Error{"invalid date in mdy()"}},
        Case{"feb29_2024", builtin_mdy, {num(2), num(29), num(2024)}, date(2024, 2, 29)},
        Case{"fractional_month", builtin_mdy, {num(1.9), num(1), num(2024)}, date(2024, 1, 1)},
        Case{"missing_year", builtin_mdy, {num(1), num(1), null()}, date(0, 1, 1)},
        Case{"missing_month", builtin_mdy, {null(), num(1), num(2024)}, Error{"invalid date in mdy()"}},
        Case{"empty_text_day", builtin_mdy, {num(1), txt(""), num(2024)}, Error{"numeric value required, got ''"}},
        Case{"last_valid_day", builtin_mdy, {num(12), num(31), num(262142)}, date(262142, 12, 31)},
        Case{"one_past_last_day", builtin_mdy, {num(1), num(1), num(262143)}, Error{"invalid date in mdy()"}},
        Case{"first_valid_day", builtin_mdy, {num(1), num(1), num(-262143)}, date(-262143, 1, 1)},
        Case{"one_before_first_day", builtin_mdy, {num(12), num(31), num(-262144)}, Error{"invalid date in mdy()"}},
        Case{"month_13", builtin_mdy, {num(13), num(1), num(2024)}, Error{"invalid date in mdy()"}},
        Case{"huge_month", builtin_mdy, {num(1e300), num(1), num(2024)}, Error{"invalid date in mdy()"}},
        Case{"huge_negative_year", builtin_mdy, {num(1), num(1), num(-1e300)}, Error{"invalid date in mdy()"}},
        Case{"month_wraps_nowhere", builtin_mdy, {num(4294967297.0), num(1), num(2024)}, Error{"invalid date in mdy()"}},
        Case{"nan_day", builtin_mdy, {num(1), num(kNaN), num(2024)}, Error{"invalid date in mdy()"}},
        Case{"numeric_texts", builtin_mdy, {txt("3"), txt("1"), txt("2024")}, date(2024, 3, 1)}),
    case_name);

// The result is signed: it is negative when the second date is earlier than the first. Month and
// year count calendar boundaries, so Jan 31 to Feb 1 is 1 month. The interval is lower-cased but
// not trimmed. Both dates are checked before the interval. Dates given as text count as dates:
// 2024-01-01 to 2024-03-01 is 31 + 29 = 60 days.
INSTANTIATE_TEST_SUITE_P(
    Intck, DateBuiltin,
    testing::Values(
        Case{"day_backwards", builtin_intck, {txt("DAY"), date(2024, 3, 1), date(2024, 2, 1)}, num(-29)},
        Case{"day_over_year_end", builtin_intck, {txt("day"), date(2023, 12, 31), date(2024, 1, 1)}, num(1)},
        Case{"month_ignores_days", builtin_intck, {txt("month"), date(2024, 1, 31), date(2024, 2, 1)}, num(1)},
        Case{"month_same_month", builtin_intck, {txt("Month"), date(2024, 1, 1), date(2024, 1, 31)}, num(0)},
        Case{"month_across_years", builtin_intck, {txt("month"), date(2023, 11, 15), date(2024, 2, 1)}, num(3)},
        Case{"year_boundary", builtin_intck, {txt("year"), date(2024, 12, 31), date(2025, 1, 1)}, num(1)},
        Case{"year_backwards", builtin_intck, {txt("YEAR"), date(2025, 6, 1), date(2020, 6, 30)}, num(-5)},
        Case{"date_texts", builtin_intck, {txt("day"), txt("2024-01-01"), txt("2024-03-01")}, num(60)},
        Case{"datetime_uses_date",
             builtin_intck,
             {txt("day"), RuntimeValue::datetime(DateTime{date(2024, 1, 1).as_date(), Time{86399, 0}}),
              date(2024, 1, 2)},
             num(1)},
        Case{"leading_blank_not_trimmed", builtin_intck, {txt(" day"), date(2024, 1, 1), date(2024, 1, 2)},
             Error{"unsupported intck interval:  day"}},
        Case{"unknown_lowercased", builtin_intck, {txt("WEEK"), date(2024, 1, 1), date(2024, 1, 2)},
             Error{"unsupported intck interval: week"}},
        Case{"dates_checked_before_interval", builtin_intck, {txt("week"), null(), date(2024, 1, 2)},
             Error{"date value required"}},
        Case{"missing_to", builtin_intck, {txt("day"), date(2024, 1, 1), null()}, Error{"date value required"}},
        Case{"bad_date_text", builtin_intck, {txt("day"), txt("2024-13-01"), date(2024, 1, 1)},
             Error{"date value required, got '2024-13-01'"}}),
    case_name);

// Years are astronomical, so year 0 and negative years pass through. A plain number is not taken
// as a date, and a raw timestamp gives its own conversion error.
INSTANTIATE_TEST_SUITE_P(
    Year, DateBuiltin,
    testing::Values(
        Case{"leap_day_text", builtin_year, {txt("2024-02-29")}, num(2024)},
        Case{"date", builtin_year, {date(1999, 12, 31)}, num(1999)},
        Case{"astronomical_year_zero", builtin_year, {date(0, 6, 1)}, num(0)},
        Case{"negative_year", builtin_year, {date(-44, 3, 15)}, num(-44)},
        Case{"datetime", builtin_year, {RuntimeValue::datetime(DateTime{date(2001, 1, 1).as_date(), Time{}})}, num(2001)},
        Case{"missing", builtin_year, {null()}, Error{"date value required"}},
        Case{"empty_text", builtin_year, {txt("")}, Error{"date value required, got ''"}},
        Case{"raw_timestamp", builtin_year, {raw_timestamp(5)},
             Error{"raw timestamp (value=5, unit=Second, timezone=None) cannot be converted to date"}},
        Case{"number", builtin_year, {num(2024)}, Error{"date value required"}}),
    case_name);

// The result is hours as a fraction. 13:45 gives 13 + 45/60 = 13.75, 36 seconds gives 36/3600 =
// 0.01, and 45000 s gives 12.5. Nanoseconds are dropped. Unicode spaces are trimmed, and the error
// quotes the trimmed text. A missing value gives missing, and numbers, dates and raw values are
// refused.
INSTANTIATE_TEST_SUITE_P(
    Hour, DateBuiltin,
    testing::Values(
        Case{"minutes_as_fraction", builtin_hour, {txt("13:45")}, num(13.75)},
        Case{"blanks_trimmed", builtin_hour, {txt(" 08:00:00 ")}, num(8)},
        Case{"unicode_spaces_trimmed", builtin_hour, {txt("\u00A012:30:00\u3000")}, num(12.5)},
        Case{"hour_25", builtin_hour, {txt("25:00")}, Error{"time value required, got '25:00'"}},
        Case{"error_shows_trimmed_text", builtin_hour, {txt(" 7pm ")}, Error{"time value required, got '7pm'"}},
        Case{"empty_text", builtin_hour, {txt("")}, Error{"time value required, got ''"}},
        Case{"blank_text", builtin_hour, {txt("   ")}, Error{"time value required, got ''"}},
        Case{"missing", builtin_hour, {null()}, null()},
        Case{"number", builtin_hour, {num(12)}, Error{"hour() requires a time-like value"}},
        Case{"date", builtin_hour, {date(2024, 1, 1)}, Error{"hour() requires a time-like value"}},
        Case{"raw_time", builtin_hour, {raw_time(3600)}, Error{"hour() requires a time-like value"}},
        Case{"raw_timestamp", builtin_hour, {raw_timestamp(3600)}, Error{"hour() requires a time-like value"}},
        Case{"seconds", builtin_hour, {time_of_day(0, 0, 36)}, num(0.01)},
        Case{"fraction_of_second_ignored", builtin_hour, {time_of_day(23, 59, 59, 999999999)},
             num((23.0 + 59.0 / 60.0) + 59.0 / 3600.0)},
        Case{"datetime", builtin_hour, {RuntimeValue::datetime(DateTime{date(2024, 1, 1).as_date(), Time{45000, 0}})},
             num(12.5)}),
    case_name);

}  // namespace
}  // namespace tarnvel
