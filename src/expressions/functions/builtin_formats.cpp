#include "expressions/functions/builtin_formats.h"

#include <string>

#include "calendar/civil_date.h"
#include "calendar/date_pattern.h"
#include "expressions/conversions.h"
#include "expressions/functions/number_formatting.h"
#include "unicode/unicode_text.h"

namespace tarnvel {
namespace {

Err<std::string> unsupported_format(std::string_view name) {
  return fail("Unsupported format: " + std::string(name));
}

Status check_decimals(const WidthDecimals& shape, std::string_view name) {
  if (shape.decimals.value_or(0) > kMaxFormatDecimals) {
    return fail("format decimal count exceeds " + std::to_string(kMaxFormatDecimals) + ": " + std::string(name));
  }
  return ok_status();
}

Result<RuntimeValue> zero_padded(const RuntimeValue& value, const WidthDecimals& shape, std::string_view name) {
  TV_TRY_STATUS(check_decimals(shape, name));
  if (shape.width > kMaxFormatWidth) {
    return fail("format width exceeds " + std::to_string(kMaxFormatWidth) + ": " + std::string(name));
  }
  TV_ASSIGN_OR_RETURN(const double x, coerce_to_number(value, kNumericCoercion));
  const std::string fixed = fixed_point_text(x, shape.decimals.value_or(0));
  std::string_view digits = fixed;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  const uint64_t used = digits.size() + (negative ? 1 : 0);
  const uint64_t zeros = shape.width > used ? shape.width - used : 0;
  std::string text;
  text.reserve(used + zeros);
  if (negative) text.push_back('-');
  text.append(zeros, '0');
  text.append(digits);
  return RuntimeValue::text(std::move(text));
}

std::optional<WidthDecimals> comma_shape(std::string_view name) {
  if (name.size() <= 5 || name.substr(0, 5) != "comma") return std::nullopt;
  return parse_width_decimals(name.substr(5));
}

Result<RuntimeValue> date_text(const RuntimeValue& value, std::string_view pattern) {
  TV_ASSIGN_OR_RETURN(const Date date, coerce_to_date(value));
  return RuntimeValue::text(calendar::format_date(date, pattern));
}

Result<RuntimeValue> named_format(const RuntimeValue& value, std::string_view name) {
  if (name == "best") {
    TV_ASSIGN_OR_RETURN(const double x, coerce_to_number(value, kNumericCoercion));
    return RuntimeValue::text(best_number_text(x));
  }
  if (name == "time") {
    TV_ASSIGN_OR_RETURN(const Time time, coerce_to_time(value));
    return RuntimeValue::text(calendar::format_time(time, "%H:%M:%S"));
  }
  if (name == "yymmdd6") return date_text(value, "%y%m%d");
  if (name == "yymmdd8") return date_text(value, "%Y%m%d");
  if (name == "yymmdd10" || name == "e8601da") return date_text(value, "%Y-%m-%d");
  if (name == "e8601dt") {
    TV_ASSIGN_OR_RETURN(const DateTime datetime, coerce_to_datetime(value));
    return RuntimeValue::text(calendar::format_datetime(datetime, "%Y-%m-%dT%H:%M:%S"));
  }
  return unsupported_format(name);
}

// Two-character fields of the compact date informats. A signed field is a
// digit led by '+' or '-', or all digits; an unsigned one allows only '+'.
std::optional<int64_t> parse_date_field(std::string_view field, bool allow_minus) {
  bool negative = false;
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
  const auto year = parse_date_field(text.substr(0, year_width), true);
  if (!year) return std::nullopt;
  const auto month = parse_date_field(text.substr(year_width, 2), false);
  if (!month) return std::nullopt;
  const auto day = parse_date_field(text.substr(year_width + 2, 2), false);
  if (!day) return std::nullopt;
  return calendar::make_date(year_base + *year, *month, *day);
}

Err<std::string> invalid_informat_value(std::string_view prefix, std::string_view text) {
  std::string message(prefix);
  message += text;
  return fail(std::move(message));
}

}  // namespace

Result<RuntimeValue> format_value_builtin(const RuntimeValue& value, std::string_view name) {
  if (value.is_null()) return RuntimeValue::null();
  if (!name.empty() && name.front() == 'z') {
    const std::optional<WidthDecimals> shape = parse_width_decimals(name.substr(1));
    if (!shape) return unsupported_format(name);
    return zero_padded(value, *shape, name);
  }
  if (const std::optional<WidthDecimals> shape = parse_width_decimals(name)) {
    TV_TRY_STATUS(check_decimals(*shape, name));
    TV_ASSIGN_OR_RETURN(const double x, coerce_to_number(value, kNumericCoercion));
    return RuntimeValue::text(fixed_point_text(x, shape->decimals.value_or(0)));
  }
  if (const std::optional<WidthDecimals> shape = comma_shape(name)) {
    TV_TRY_STATUS(check_decimals(*shape, name));
    TV_ASSIGN_OR_RETURN(const double x, coerce_to_number(value, kNumericCoercion));
    return RuntimeValue::text(comma_grouped_text(x, shape->decimals.value_or(0)));
  }
  return named_format(value, name);
}

bool is_numeric_format_name(std::string_view name, bool had_point) {
  if (had_point) return false;
  if (parse_width_decimals(name)) return true;
  if (!name.empty() && name.front() == 'z' && parse_width_decimals(name.substr(1))) return true;
  return comma_shape(name).has_value();
}

Result<RuntimeValue> parse_informat_builtin(const RuntimeValue& value, std::string_view name) {
  TV_ASSIGN_OR_RETURN(const std::string full_text, value_to_text(value));
  const std::string_view text = unicode::trim_white_space(full_text);
  if (text.empty()) return RuntimeValue::null();
  if (name == "best") {
    const std::optional<double> number = parse_number_text(text);
    if (!number) return invalid_informat_value("Invalid numeric value: ", text);
    return RuntimeValue::number(*number);
  }
  if (name == "time") {
    std::optional<Time> time = calendar::parse_time(text, "%H:%M:%S");
    if (!time) time = calendar::parse_time(text, "%H:%M");
    if (!time) return fail("time value required, got '" + std::string(text) + "'");
    return RuntimeValue::time(*time);
  }
  if (name == "yymmdd6") {
    const std::optional<Date> date = parse_compact_date(text, 2, 2000);
    if (!date) return invalid_informat_value("Invalid yymmdd6 value: ", text);
    return RuntimeValue::date(*date);
  }
  if (name == "yymmdd8") {
    const std::optional<Date> date = parse_compact_date(text, 4, 0);
    if (!date) return invalid_informat_value("Invalid yymmdd8 value: ", text);
    return RuntimeValue::date(*date);
  }
  if (name == "yymmdd10" || name == "e8601da") {
    const std::optional<Date> date = calendar::parse_date(text, "%Y-%m-%d");
    if (!date) return invalid_informat_value("Invalid date value: ", text);
    return RuntimeValue::date(*date);
  }
  if (name == "e8601dt") {
    const std::optional<DateTime> datetime = calendar::parse_datetime(text, "%Y-%m-%dT%H:%M:%S");
    if (!datetime) return invalid_informat_value("Invalid datetime value: ", text);
    return RuntimeValue::datetime(*datetime);
  }
  return fail("Unsupported informat: " + std::string(name));
}

}  // namespace tarnvel
