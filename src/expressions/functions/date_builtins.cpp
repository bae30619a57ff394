// The date and time builtins: hour, year, mdy and intck. They read dates and
// times through the temporal coercions and never read raw temporal values.
#include <cmath>
#include <cstdint>

#include "calendar/civil_date.h"
#include "expressions/conversions.h"
#include "expressions/functions/builtin_arguments.h"
#include "expressions/functions/numeric_builtins.h"
#include "unicode/unicode_text.h"

namespace tarnvel {

namespace {

// Truncated toward zero and held inside [low, high]; NaN reads as 0.
int64_t clamped_whole(double value, double low, double high) {
  if (std::isnan(value)) return 0;
  if (value < low) value = low;
  if (value > high) value = high;
  return static_cast<int64_t>(std::trunc(value));
}

// The hour with the minutes and seconds as its fraction; fractions of a
// second are ignored.
double fractional_hour(const Time& time) {
  const uint64_t s = time.seconds;
  const double h = static_cast<double>(s / 3600);
  const double m = static_cast<double>((s / 60) % 60);
  const double r = static_cast<double>(s % 60);
  return (h + m / 60.0) + r / 3600.0;
}

}  // namespace

BuiltinResult builtin_hour(BuiltinArgs args) {
  const RuntimeValue& arg = args[0];
  switch (arg.kind()) {
    case ValueKind::Null:
      return RuntimeValue::null();
    case ValueKind::Text: {
      // The time patterns themselves admit no surrounding white space.
      const RuntimeValue trimmed = RuntimeValue::text(std::string(unicode::trim_white_space(arg.as_text())));
      TV_ASSIGN_OR_RETURN(const Time time, coerce_to_time(trimmed));
      return RuntimeValue::number(fractional_hour(time));
    }
    case ValueKind::DateTime:
      return RuntimeValue::number(fractional_hour(arg.as_datetime().time));
    case ValueKind::Time:
      return RuntimeValue::number(fractional_hour(arg.as_time()));
    default:
      return fail("hour() requires a time-like value");
  }
}

BuiltinResult builtin_year(BuiltinArgs args) {
  TV_ASSIGN_OR_RETURN(const Date date, coerce_to_date(args[0]));
  return RuntimeValue::number(static_cast<double>(calendar::civil_from_date(date).year));
}

BuiltinResult builtin_mdy(BuiltinArgs args) {
  TV_ASSIGN_OR_RETURN(const double month, builtin_arguments::number(args[0]));
  TV_ASSIGN_OR_RETURN(const double day, builtin_arguments::number(args[1]));
  TV_ASSIGN_OR_RETURN(const double year, builtin_arguments::number(args[2]));
  const int64_t m = clamped_whole(month, 0.0, 4294967295.0);
  const int64_t d = clamped_whole(day, 0.0, 4294967295.0);
  const int64_t y = clamped_whole(year, -2147483648.0, 2147483647.0);
  const std::optional<Date> date = calendar::make_date(y, m, d);
  if (!date) return fail("invalid date in mdy()");
  return RuntimeValue::date(*date);
}

BuiltinResult builtin_intck(BuiltinArgs args) {
  std::string storage;
  TV_ASSIGN_OR_RETURN(const std::string_view written, builtin_arguments::text(args[0], storage));
  // Lower-cased but deliberately not trimmed: " day" is not an interval.
  const std::string interval = unicode::to_lower(written);
  TV_ASSIGN_OR_RETURN(const Date from, coerce_to_date(args[1]));
  TV_ASSIGN_OR_RETURN(const Date to, coerce_to_date(args[2]));
  const std::optional<calendar::Interval> named = calendar::interval_named(interval);
  if (!named) return fail("unsupported intck interval: " + interval);
  return RuntimeValue::number(
      static_cast<double>(calendar::intervals_between(*named, calendar::unix_days(from), calendar::unix_days(to))));
}

}  // namespace tarnvel
