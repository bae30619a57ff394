#include "calendar/date_pattern.h"

#include <gtest/gtest.h>

#include "calendar/civil_date.h"

namespace tarnvel::calendar {
namespace {

Date day(int64_t y, int64_t m, int64_t d) { return *make_date(y, m, d); }

TEST(DatePattern, Formats) {
  const Date date = day(2024, 3, 7);
  const Time time{13 * 3600 + 4 * 60 + 5, 0};
  EXPECT_EQ(format_date(date, "%Y-%m-%d"), "2024-03-07");
  EXPECT_EQ(format_date(date, "%y%m%d"), "240307");
  EXPECT_EQ(format_date(date, "%Y%m%d"), "20240307");
  EXPECT_EQ(format_date(day(1999, 12, 31), "%y"), "99");
  EXPECT_EQ(format_date(day(-1, 1, 1), "%y"), "99");
  EXPECT_EQ(format_date(day(5, 1, 1), "%Y"), "0005");
  EXPECT_EQ(format_date(day(-5, 1, 1), "%Y"), "-0005");
  EXPECT_EQ(format_date(day(12345, 1, 1), "%Y"), "+12345");
  EXPECT_EQ(format_time(time, "%H:%M:%S"), "13:04:05");
  EXPECT_EQ(format_time(time, "%H:%M"), "13:04");
  EXPECT_EQ(format_datetime(DateTime{date, time}, "%Y-%m-%dT%H:%M:%S"), "2024-03-07T13:04:05");
  EXPECT_EQ(format_date(date, "100%% %q"), "100% %q");
}

TEST(DatePattern, ParsesWholeText) {
  EXPECT_EQ(parse_date("2024-03-07", "%Y-%m-%d"), day(2024, 3, 7));
  EXPECT_EQ(parse_date("2024-3-7", "%Y-%m-%d"), day(2024, 3, 7));  // fewer digits than the width
  EXPECT_EQ(parse_date("-262143-01-01", "%Y-%m-%d"), min_date());
  EXPECT_EQ(parse_date("+262142-12-31", "%Y-%m-%d"), max_date());
  EXPECT_EQ(parse_date("20240307", "%Y%m%d"), day(2024, 3, 7));
  EXPECT_EQ(parse_date(" 2024-03-07", "%Y-%m-%d"), day(2024, 3, 7));  // white space before a number

  EXPECT_FALSE(parse_date("2024-03-07x", "%Y-%m-%d"));
  EXPECT_FALSE(parse_date("2024-03", "%Y-%m-%d"));
  EXPECT_FALSE(parse_date("12024-03-07", "%Y-%m-%d"));  // an unsigned year has at most four digits
  EXPECT_FALSE(parse_date("+262143-01-01", "%Y-%m-%d"));
  EXPECT_FALSE(parse_date("+99999999999999999999-01-01", "%Y-%m-%d"));
  EXPECT_FALSE(parse_date("2024-02-30", "%Y-%m-%d"));
  EXPECT_FALSE(parse_date("2024-13-01", "%Y-%m-%d"));
  EXPECT_FALSE(parse_date("", "%Y-%m-%d"));

  EXPECT_EQ(parse_time("07:08", "%H:%M"), (Time{7 * 3600 + 8 * 60, 0}));
  EXPECT_EQ(parse_time("23:59:60", "%H:%M:%S"), (Time{86399, 1'000'000'000}));
  EXPECT_FALSE(parse_time("23:60", "%H:%M"));
  EXPECT_FALSE(parse_time("07:08", "%H:%M:%S"));
  EXPECT_FALSE(parse_time("07:08:09", "%H:%M"));
  EXPECT_EQ(parse_datetime("2024-03-07T01:02:03", "%Y-%m-%dT%H:%M:%S"),
            (DateTime{day(2024, 3, 7), Time{3723, 0}}));
  EXPECT_FALSE(parse_datetime("2024-03-07 01:02:03", "%Y-%m-%dT%H:%M:%S"));
}

// "%Y-%m-%d" has a way of its own for texts of exactly its shape and for
// years 0 to 9999: it gives what the other patterns' fields give.
TEST(DatePattern, TheDashedShapeAgreesWithTheFieldsOneByOne) {
  // Day numbers from before year 0 to after 9999 (0001-01-01 is day 1).
  for (int32_t day_number = -366 - 400; day_number <= 3652059 + 400; day_number += 997) {
    const Date date{day_number};
    const std::string dashed = format_date(date, "%Y-%m-%d");
    EXPECT_EQ(dashed, format_date(date, "%Y") + "-" + format_date(date, "%m") + "-" + format_date(date, "%d"));
    // A pattern that starts with white space walks the fields.
    EXPECT_EQ(parse_date(dashed, "%Y-%m-%d"), parse_date(dashed, " %Y-%m-%d")) << dashed;
  }
  for (const char* text : {"0000-01-01", "9999-12-31", "2024-02-29", "2023-02-29", "2024-00-10", "2024-01-00",
                           "20a4-03-07", "2024-0a-07", "2024/03/07", "2024-03-1 ", "+024-03-07", "-024-03-07"}) {
    EXPECT_EQ(parse_date(text, "%Y-%m-%d"), parse_date(text, " %Y-%m-%d")) << text;
  }
}

}  // namespace
}  // namespace tarnvel::calendar
