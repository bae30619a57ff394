/*
 * Tests the calendar functions on day numbers and civil dates. The leap-year rules and the year 0
 * shown here are those of the Gregorian calendar extended to all years. Covered are make_date's
 * day numbering and range ends, unix-day round trips over wide spans, and the fast
 * year_from_unix_days and intervals_between checked against the full civil_from_unix_days
 * conversion at many days and at integer-width edges. interval_named is also checked.
 */
#include "calendar/civil_date.h"

#include <gtest/gtest.h>

namespace tarnvel::calendar {
namespace {

TEST(CivilDate, EpochAndDayOne) {
  // day_number counts 0001-01-01 as 1 and 0000-12-31 as 0, which puts 1970-01-01 at 719163.
  EXPECT_EQ(make_date(1970, 1, 1)->day_number, 719163);
  EXPECT_EQ(make_date(1, 1, 1)->day_number, 1);
  EXPECT_EQ(make_date(0, 12, 31)->day_number, 0);
  // The days Python's date holds: exactly the years 1 to 9999.
  EXPECT_EQ(make_date(1, 1, 1)->day_number, kFirstPythonDay);
  EXPECT_EQ(make_date(9999, 12, 31)->day_number, kLastPythonDay);
  // The day after kLastPythonDay falls in year 10000, so Python's range ends inside this
  // calendar's range.
  EXPECT_EQ(civil_from_date(Date{kLastPythonDay + 1}).year, 10000);
}

TEST(CivilDate, RangeEnds) {
  EXPECT_TRUE(make_date(kMinYear, 1, 1).has_value());
  EXPECT_TRUE(make_date(kMaxYear, 12, 31).has_value());
  EXPECT_FALSE(make_date(kMaxYear + 1, 1, 1).has_value());
  EXPECT_FALSE(make_date(kMinYear - 1, 12, 31).has_value());
  // The unix-day entry point has the same upper limit: one day past max_date is refused.
  EXPECT_FALSE(date_from_unix_days(unix_days(max_date()) + 1).has_value());
  EXPECT_FALSE(make_date(2023, 2, 29).has_value());
  EXPECT_TRUE(make_date(2024, 2, 29).has_value());
}

TEST(CivilDate, TheYearAloneIsTheCivilDatesYear) {
  // Every day of the years -3000 to 12000, the edges of the 32-bit form,
  // and days spread over the whole range.
  for (int64_t days = unix_days_from_civil(-3000, 1, 1); days <= unix_days_from_civil(12000, 12, 31); ++days)
    ASSERT_EQ(year_from_unix_days(days), civil_from_unix_days(days).year) << days;
  // Days at the 32-bit signed and unsigned limits, and around those offset by kMarchZeroDays,
  // where the two computations could diverge.
  for (int64_t days : {-kMarchZeroDays - 1, -kMarchZeroDays, int64_t{INT32_MIN}, int64_t{INT32_MAX},
                       int64_t{UINT32_MAX} - kMarchZeroDays, int64_t{UINT32_MAX} - kMarchZeroDays + 1})
    EXPECT_EQ(year_from_unix_days(days), civil_from_unix_days(days).year) << days;
  for (int64_t days = unix_days(min_date()); days <= unix_days(max_date()); days += 997)
    ASSERT_EQ(year_from_unix_days(days), civil_from_unix_days(days).year) << days;
}

TEST(CivilDate, TheYearAndMonthAloneAreTheCivilDatesOnes) {
  // As above: intck()'s months and years come from the 32-bit form.
  const auto check = [](int64_t days) {
    const CivilDate civil = civil_from_unix_days(days);
    const CivilDate epoch = civil_from_unix_days(0);
    // Year intervals from day 0 to `days` must equal the civil year difference; the month check
    // below runs from `days` to 0, testing the other argument order.
    EXPECT_EQ(intervals_between(Interval::Year, 0, days), civil.year - epoch.year) << days;
    EXPECT_EQ(intervals_between(Interval::Month, days, 0),
              12 * (epoch.year - civil.year) + (int64_t{epoch.month} - int64_t{civil.month})) << days;
  };
  // Checks every 29th day plus the first and last day of each month, where month counts change.
  for (int64_t days = unix_days_from_civil(-3000, 1, 1); days <= unix_days_from_civil(12000, 12, 31); days += 1)
    if (days % 29 == 0 || civil_from_unix_days(days).day == 1 || civil_from_unix_days(days + 1).day == 1) check(days);
  for (int64_t days : {-kMarchZeroDays - 1, -kMarchZeroDays, int64_t{INT32_MIN}, int64_t{INT32_MAX},
                       int64_t{UINT32_MAX} - kMarchZeroDays, int64_t{UINT32_MAX} - kMarchZeroDays + 1})
    check(days);
  for (int64_t days = unix_days(min_date()); days <= unix_days(max_date()); days += 997) check(days);
  // Day intervals are end minus start: from 5 to -3 gives -8.
  EXPECT_EQ(intervals_between(Interval::Day, 5, -3), -8);
  EXPECT_EQ(interval_named("month"), Interval::Month);
  // Names must match exactly; a leading space is refused.
  EXPECT_EQ(interval_named(" day"), std::nullopt);
}

TEST(CivilDate, RoundTripsEveryDayOfSomeEras) {
  // Takes 800000 consecutive days from the lowest date, then 800000 days around the epoch; each
  // must survive conversion to a civil date and back.
  for (int64_t days = unix_days(min_date()); days < unix_days(min_date()) + 800000; ++days) {
    CivilDate c = civil_from_unix_days(days);
    ASSERT_EQ(unix_days_from_civil(c.year, c.month, c.day), days);
  }
  for (int64_t days = -400000; days < 400000; ++days) {
    CivilDate c = civil_from_unix_days(days);
    ASSERT_EQ(unix_days_from_civil(c.year, c.month, c.day), days);
  }
}

}  // namespace
}  // namespace tarnvel::calendar
