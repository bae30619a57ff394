// strftime-style formatting and parsing of dates and times of day with a
// small pattern language: %Y (year; outside 0..9999 written with a sign and
// at least four digits), %y (year within its century, two digits), %m, %d,
// %H, %M, %S (two digits each) and %% (a percent sign); any other character
// stands for itself.
//
// Parsing must consume the whole text. White space may precede a numeric
// field; a field takes one or more digits up to its width (an unsigned year up
// to four, a year written with a sign any number). A white-space character in
// the pattern matches any run of white space, none included. %y is not
// accepted by the parser. Seconds may be 60, a leap second, which is kept as
// second 59 with 1,000,000,000 or more nanoseconds, the form the values use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "expressions/value.h"

namespace tarnvel::calendar {

// Time fields in a date pattern, and date fields in a time pattern, write nothing.
std::string format_date(Date date, std::string_view pattern);
std::string format_time(Time time, std::string_view pattern);
std::string format_datetime(DateTime value, std::string_view pattern);
// The same texts appended to `out` (what it held stays).
void append_date(std::string& out, Date date, std::string_view pattern);
void append_time(std::string& out, Time time, std::string_view pattern);
void append_datetime(std::string& out, DateTime value, std::string_view pattern);

// The pattern must supply the year, month and day.
std::optional<Date> parse_date(std::string_view text, std::string_view pattern);
// The pattern must supply hour and minute; seconds default to 0.
std::optional<Time> parse_time(std::string_view text, std::string_view pattern);
// Both of the above.
std::optional<DateTime> parse_datetime(std::string_view text, std::string_view pattern);

}  // namespace tarnvel::calendar
