/*
 * Turns a format or informat name into a small object that then writes values as text or reads
 * text as values. The BuiltinFormat constructor matches the name to a kind (zero-padded, fixed,
 * comma, best, time, date or datetime), keeping its decimals, width or date pattern. A name it
 * cannot use becomes the Refused kind with a message that every later append returns.
 * BuiltinInformat maps its name the same way, and read() trims the text and dispatches on the
 * kind. format_value_builtin() and parse_informat_builtin() build a fresh object for each call.
 */
#include "expressions/functions/builtin_formats.h"

#include <cstdint>
#include <optional>
#include <string>

#include "calendar/civil_date.h"
#include "calendar/date_pattern.h"
#include "expressions/conversions.h"
#include "expressions/functions/number_formatting.h"
#include "unicode/unicode_text.h"

namespace tarnvel {
namespace {

std::optional<WidthDecimals> comma_shape(std::string_view name) {
  // The name must run past "comma", so "comma" alone is not this shape; "comma10.2" hands "10.2"
  // to parse_width_decimals().
  if (name.size() <= 5 || name.substr(0, 5) != "comma") return std::nullopt;
  return parse_width_decimals(name.substr(5));
}

// Two-character fields of the compact date informats. A signed field is a
// digit led by '+' or '-', or all digits; an unsigned one allows only '+'.
std::optional<int64_t> parse_date_field(std::string_view field, bool allow_minus) {
  bool negative = false;
  // The caller has already checked the length, so the field is never empty here. For a year, "-1"
  // reads as -1; for a month, "-1" fails because '-' is then not a digit.
  if (field.front() == '+' || (allow_minus && field.front() == '-')) {
    negative = field.front() == '-';
    field.remove_prefix(1);
  }
  int64_t value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::optional<Date> parse_compact_date(std::string_view text, size_t year_width, int64_t year_base) {
  // Fields are cut by byte position; characters after the day are not read.
  if (text.size() < year_width + 4) return std::nullopt;
  // yymmdd6 passes year_width 2 and base 2000: "240315" gives year 24+2000, month 3, day 15.
  // "-10315" gives year 1999.
  const auto year = parse_date_field(text.substr(0, year_width), true);
  if (!year) return std::nullopt;
  const auto month = parse_date_field(text.substr(year_width, 2), false);
  if (!month) return std::nullopt;
  const auto day = parse_date_field(text.substr(year_width + 2, 2), false);
  if (!day) return std::nullopt;
  // Whether the day and month form a real date is left to make_date().
  return calendar::make_date(year_base + *year, *month, *day);
}

Err<std::string> invalid_informat_value(std::string_view prefix, std::string_view text) {
  std::string message(prefix);
  message += text;
  return fail(std::move(message));
}

// parse_number_text() of the commonest shape, an optional sign and digits
// with at most one point between digits, where the digits without the
// point make a whole number m of at most 2^53 and k of them follow the
// point, k at most 22: m and 10^k are then floats exactly, and their one
// correctly rounded quotient is the float nearest m / 10^k, the one
// parse_number_text() reads. nullopt for any other text (which
// parse_number_text() then reads).
std::optional<double> parse_short_decimal(std::string_view text) {
  constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  size_t i = 0;
  bool negative = false;
  // One leading sign is allowed, and only as the first character.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  uint64_t mantissa = 0;
  size_t digits = 0;
  size_t point = std::string_view::npos;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      // 19 digits are always below 2^64.
      if (++digits > 19) return std::nullopt;
      mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
    } else if (c == '.' && point == std::string_view::npos && digits > 0) {
      point = i;
    } else {
      return std::nullopt;
    }
  }
  // This rejects a sign with no digits and a trailing point such as "12.".
  if (digits == 0 || point == text.size() - 1) return std::nullopt;
  const size_t after_point = point == std::string_view::npos ? 0 : text.size() - point - 1;
  if (mantissa > (uint64_t{1} << 53) || after_point > 22) return std::nullopt;
  // Worked example: "-12.50" gives mantissa 1250 and after_point 2, so 1250 / 1e2 = 12.5, which is
  // then negated to -12.5.
  const double value = static_cast<double>(mantissa) / kPowersOfTen[after_point];
  return negative ? -value : value;
}

}  // namespace

BuiltinFormat::BuiltinFormat(std::string_view name) {
  // A refusal only records the message; each caller returns right after it, so the kind stays
  // Refused.
  const auto refuse = [&](std::string failure) {
    kind_ = Kind::Refused;
    refusal_ = std::move(failure);
  };
  const auto unsupported = [&] { refuse("Unsupported format: " + std::string(name)); };
  // The decimal count is checked before the width, and both before the value.
  const auto takes_decimals = [&](const WidthDecimals& shape) {
    // A missing decimal count reads as 0.
    if (shape.decimals.value_or(0) > kMaxFormatDecimals) {
      refuse("format decimal count exceeds " + std::to_string(kMaxFormatDecimals) + ": " + std::string(name));
      return false;
    }
    decimals_ = shape.decimals.value_or(0);
    return true;
  };
  // Shapes are tried in this order and the first that parses decides. So "z8.2" is ZeroPadded with
  // width 8 and 2 decimals, before the plain and comma shapes are tried.
  if (!name.empty() && name.front() == 'z') {
    const std::optional<WidthDecimals> shape = parse_width_decimals(name.substr(1));
    if (!shape) {
      unsupported();
      return;
    }
    if (!takes_decimals(*shape)) return;
    // This constructor checks the width only for the zero-padded shape.
    if (shape->width > kMaxFormatWidth) {
      refuse("format width exceeds " + std::to_string(kMaxFormatWidth) + ": " + std::string(name));
      return;
    }
    kind_ = Kind::ZeroPadded;
    width_ = shape->width;
    return;
  }
  // When takes_decimals() refuses, the kind stays Refused and its message is kept.
  if (const std::optional<WidthDecimals> shape = parse_width_decimals(name)) {
    if (takes_decimals(*shape)) kind_ = Kind::Fixed;
    return;
  }
  if (const std::optional<WidthDecimals> shape = comma_shape(name)) {
    if (takes_decimals(*shape)) kind_ = Kind::Comma;
    return;
  }
  if (name == "best") {
    kind_ = Kind::Best;
  } else if (name == "time") {
    kind_ = Kind::Time;
  } else if (name == "yymmdd6") {
    kind_ = Kind::Date;
    pattern_ = "%y%m%d";
  } else if (name == "yymmdd8") {
    kind_ = Kind::Date;
    pattern_ = "%Y%m%d";
  } else if (name == "yymmdd10" || name == "e8601da") {
    kind_ = Kind::Date;
    pattern_ = "%Y-%m-%d";
  } else if (name == "e8601dt") {
    kind_ = Kind::DateTime;
  } else {
    unsupported();
  }
}

// The formats that do not take a number refuse it.
Status BuiltinFormat::append_other_number(std::string& out, double x) const {
  // Any kind but Refused goes through append() as a Number, so the time and date kinds coerce the
  // number like any other value.
  if (kind_ == Kind::Refused) return fail(refusal_);
  return append(out, RuntimeValue::number(x));
}

Status BuiltinFormat::append_read_number(std::string& out, const RuntimeValue& value) const {
  // A Number is used as it is; any other kind is coerced under the numeric-coercion label and may
  // fail there.
  if (value.kind() == ValueKind::Number) return append_number(out, value.as_number());
  TV_ASSIGN_OR_RETURN(const double x, coerce_to_number(value, kNumericCoercion));
  return append_number(out, x);
}

Status BuiltinFormat::append(std::string& out, const RuntimeValue& value) const {
  switch (kind_) {
    case Kind::Fixed:
    case Kind::ZeroPadded:
    case Kind::Comma:
    case Kind::Best: return append_read_number(out, value);
    case Kind::Time: {
      TV_ASSIGN_OR_RETURN(const Time time, coerce_to_time(value));
      calendar::append_time(out, time, "%H:%M:%S");
      return ok_status();
    }
    case Kind::Date: {
      TV_ASSIGN_OR_RETURN(const Date date, coerce_to_date(value));
      calendar::append_date(out, date, pattern_);
      return ok_status();
    }
    case Kind::DateTime: {
      TV_ASSIGN_OR_RETURN(const DateTime datetime, coerce_to_datetime(value));
      calendar::append_datetime(out, datetime, "%Y-%m-%dT%H:%M:%S");
      return ok_status();
    }
    // Refused leaves the switch and returns the message the constructor stored.
    case Kind::Refused: break;
  }
  return fail(refusal_);
}

Result<RuntimeValue> format_value_builtin(const RuntimeValue& value, std::string_view name) {
  // Null gives Null before the name is parsed, so even an unsupported name formats Null without
  // error.
  if (value.is_null()) return RuntimeValue::null();
  std::string text;
  TV_TRY_STATUS(BuiltinFormat(name).append(text, value));
  return RuntimeValue::text(std::move(text));
}

bool is_numeric_format_name(std::string_view name, bool had_point) {
  // A name written with a point is never numeric. Otherwise this accepts the same three shapes the
  // constructor does: plain, 'z'-led and comma. "best" is not among them.
  if (had_point) return false;
  if (parse_width_decimals(name)) return true;
  if (!name.empty() && name.front() == 'z' && parse_width_decimals(name.substr(1))) return true;
  return comma_shape(name).has_value();
}

BuiltinInformat::BuiltinInformat(std::string_view name) {
  if (name == "best") {
    kind_ = Kind::Best;
  } else if (name == "time") {
    kind_ = Kind::Time;
  } else if (name == "yymmdd6") {
    kind_ = Kind::Yymmdd6;
  } else if (name == "yymmdd8") {
    kind_ = Kind::Yymmdd8;
  } else if (name == "yymmdd10" || name == "e8601da") {
    kind_ = Kind::Date;
  } else if (name == "e8601dt") {
    kind_ = Kind::DateTime;
  } else {
    // Only an unrecognised name is kept, for the "Unsupported informat" message that read() gives.
    name_ = std::string(name);
  }
}

Result<RuntimeValue> BuiltinInformat::read(std::string_view full_text) const {
  const std::string_view text = unicode::trim_white_space(full_text);
  // Blank or all-white-space text reads as Null before the kind is looked at, so an unknown
  // informat still reads it as Null.
  if (text.empty()) return RuntimeValue::null();
  switch (kind_) {
    case Kind::Best: {
      // The exact fast path is tried first; only the text it declines goes to the general parser.
      std::optional<double> number = parse_short_decimal(text);
      if (!number) number = parse_number_text(text);
      if (!number) return invalid_informat_value("Invalid numeric value: ", text);
      return RuntimeValue::number(*number);
    }
    case Kind::Time: {
      std::optional<Time> time = calendar::parse_time(text, "%H:%M:%S");
      // Seconds are optional: "07:30" fails the first pattern and is read by the second.
      if (!time) time = calendar::parse_time(text, "%H:%M");
      if (!time) return fail("time value required, got '" + std::string(text) + "'");
      return RuntimeValue::time(*time);
    }
    case Kind::Yymmdd6: {
      const std::optional<Date> date = parse_compact_date(text, 2, 2000);
      if (!date) return invalid_informat_value("Invalid yymmdd6 value: ", text);
      return RuntimeValue::date(*date);
    }
    case Kind::Yymmdd8: {
      // yymmdd8 takes a four-digit year with base 0, so "20240315" is 2024-03-15.
      const std::optional<Date> date = parse_compact_date(text, 4, 0);
      if (!date) return invalid_informat_value("Invalid yymmdd8 value: ", text);
      return RuntimeValue::date(*date);
    }
    case Kind::Date: {
      const std::optional<Date> date = calendar::parse_date(text, "%Y-%m-%d");
      if (!date) return invalid_informat_value("Invalid date value: ", text);
      return RuntimeValue::date(*date);
    }
    case Kind::DateTime: {
      const std::optional<DateTime> datetime = calendar::parse_datetime(text, "%Y-%m-%dT%H:%M:%S");
      if (!datetime) return invalid_informat_value("Invalid datetime value: ", text);
      return RuntimeValue::datetime(*datetime);
    }
    case Kind::Unknown: break;
  }
  return fail("Unsupported informat: " + name_);
}

Result<RuntimeValue> parse_informat_builtin(const RuntimeValue& value, std::string_view name) {
  const BuiltinInformat informat(name);
  // Text is read in place; any other kind is first converted to text, and a failed conversion is
  // returned as it is.
  if (value.kind() == ValueKind::Text) return informat.read(value.as_text());
  TV_ASSIGN_OR_RETURN(const std::string full_text, value_to_text(value));
  return informat.read(full_text);
}

}  // namespace tarnvel
