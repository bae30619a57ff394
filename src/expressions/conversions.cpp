/*
 * Converts runtime values to text, numbers, truth values and calendar types, and rescales raw
 * temporal counts. Numbers come from exact integer-to-double checks, from parse_number_text for
 * text and decimals, and from fixed values for Bool and Null. Text is built recursively by
 * append_text, so lists and structs render their items the same way as scalars. Raw temporal
 * values refuse the conversions here through raw_temporal_conversion_error. Failures come back as
 * Result errors, and messages that take a caller context show it after " during ".
 */
#include "expressions/conversions.h"

#include <cmath>
#include <string>

#include "calendar/date_pattern.h"

namespace tarnvel {

namespace {

// Exclusive upper bounds: a double at or above 2^63 or 2^64 has no int64_t or uint64_t value, so
// the checks below run before casting back.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;
// The tolerance of truth values and equality: 2^-52.
constexpr double kTruthThreshold = 2.220446049250313e-16;

// Accepts an integer only when the double holds it exactly. For example, 2^53 + 1 rounds to 2^53,
// the round trip differs, and the caller reports a lossless-coercion error.
std::optional<double> exact_float_of(int64_t x) {
  const double d = static_cast<double>(x);
  // 2^63 is the nearest float of the largest integers and lies outside the range.
  if (d >= kTwoPow63) return std::nullopt;
  if (static_cast<int64_t>(d) != x) return std::nullopt;
  return d;
}

// 2^64 - 1 rounds up to 2^64 and is rejected by the bound before the cast.
std::optional<double> exact_float_of(uint64_t x) {
  const double d = static_cast<double>(x);
  if (d >= kTwoPow64) return std::nullopt;
  if (static_cast<uint64_t>(d) != x) return std::nullopt;
  return d;
}

std::string inexact_integer_message(const RuntimeValue& value, std::string_view context) {
  return "exact integer requires lossless numeric coercion during " + std::string(context) + ": " +
         value_debug_text(value) + " cannot be represented losslessly as f64";
}

Status append_text(std::string& out, const RuntimeValue& value);

// Appends rather than returns, so nested lists and structs build one buffer. A struct with a = 1
// and b = a list of 2 and text x renders as {a: 1, b: [2, x]}. Text is not quoted and Null adds
// nothing.
Status append_text(std::string& out, const RuntimeValue& value) {
  switch (value.kind()) {
    case ValueKind::Integer: out += std::to_string(value.as_integer()); return ok_status();
    case ValueKind::Unsigned: out += std::to_string(value.as_unsigned()); return ok_status();
    case ValueKind::Number: append_number_text(out, value.as_number()); return ok_status();
    case ValueKind::RawTimestamp:
    case ValueKind::RawTime: return fail(raw_temporal_conversion_error(value, "text"));
    case ValueKind::Decimal: out += value.as_decimal(); return ok_status();
    case ValueKind::Text: out += value.as_text(); return ok_status();
    case ValueKind::Bool: out += value.as_bool() ? "true" : "false"; return ok_status();
    case ValueKind::Date: out += calendar::format_date(value.as_date(), "%Y-%m-%d"); return ok_status();
    case ValueKind::DateTime:
      out += calendar::format_datetime(value.as_datetime(), "%Y-%m-%dT%H:%M:%S");
      return ok_status();
    case ValueKind::Time: out += calendar::format_time(value.as_time(), "%H:%M:%S"); return ok_status();
    case ValueKind::List: {
      out.push_back('[');
      bool first = true;
      for (const RuntimeValue& item : value.as_list().items) {
        if (!first) out += ", ";
        first = false;
        // A raw temporal item anywhere inside fails the whole rendering, with out holding the text
        // built so far.
        TV_TRY_STATUS(append_text(out, item));
      }
      out.push_back(']');
      return ok_status();
    }
    case ValueKind::Struct: {
      out.push_back('{');
      bool first = true;
      for (const StructField& field : value.as_struct().fields) {
        if (!first) out += ", ";
        first = false;
        out += field.name;
        out += ": ";
        TV_TRY_STATUS(append_text(out, field.value));
      }
      out.push_back('}');
      return ok_status();
    }
    case ValueKind::Null: return ok_status();
  }
  return ok_status();
}

// Only called for List or Struct values, so every other kind reports as struct.
std::string_view container_name(const RuntimeValue& value) {
  return value.kind() == ValueKind::List ? "list" : "struct";
}

}  // namespace

Result<std::string> value_to_text(const RuntimeValue& value) {
  // The common scalar cases without building through a buffer.
  switch (value.kind()) {
    case ValueKind::Text: return value.as_text();
    case ValueKind::Null: return std::string();
    case ValueKind::Number: return number_text(value.as_number());
    default: break;
  }
  std::string out;
  TV_TRY_STATUS(append_text(out, value));
  return out;
}

// Null counts as 0 and Bool as 1 or 0, while dates, times, containers and raw values fail.
// Integers fail unless exact_float_of finds an exact double, so 9007199254740993 is refused while
// 9007199254740992 passes.
Result<double> coerce_to_number(const RuntimeValue& value, std::string_view context) {
  switch (value.kind()) {
    case ValueKind::Integer: {
      if (auto d = exact_float_of(value.as_integer())) return *d;
      return fail(inexact_integer_message(value, context));
    }
    case ValueKind::Unsigned: {
      if (auto d = exact_float_of(value.as_unsigned())) return *d;
      return fail(inexact_integer_message(value, context));
    }
    case ValueKind::Number: return value.as_number();
    case ValueKind::RawTimestamp:
    case ValueKind::RawTime:
      return fail(raw_temporal_conversion_error(value, "number") + " during " + std::string(context));
    case ValueKind::Decimal: {
      if (auto d = parse_number_text(value.as_decimal())) return *d;
      return fail("numeric value required during " + std::string(context) + ", got '" + value.as_decimal() + "'");
    }
    case ValueKind::Text: {
      if (auto d = parse_number_text(value.as_text())) return *d;
      return fail("numeric value required, got '" + value.as_text() + "'");
    }
    case ValueKind::Bool: return value.as_bool() ? 1.0 : 0.0;
    case ValueKind::Date: return fail("date value cannot be converted to number");
    case ValueKind::DateTime: return fail("datetime value cannot be converted to number");
    case ValueKind::Time: return fail("time value cannot be converted to number");
    case ValueKind::List: return fail("list value cannot be converted to number");
    case ValueKind::Struct: return fail("struct value cannot be converted to number");
    case ValueKind::Null: return 0.0;
  }
  return 0.0;
}

// Truth follows the kind. These are true: nonzero integers, floats whose magnitude reaches 2^-52
// (so 1e-17 is false), decimals read the same way, non-empty text (so "0" is true), non-empty
// lists and structs, and every date, time or datetime. Null is false.
Result<bool> coerce_to_boolean(const RuntimeValue& value) {
  switch (value.kind()) {
    case ValueKind::Integer: return value.as_integer() != 0;
    case ValueKind::Unsigned: return value.as_unsigned() != 0;
    case ValueKind::Number: return std::fabs(value.as_number()) >= kTruthThreshold;  // NaN compares false
    case ValueKind::RawTimestamp:
    case ValueKind::RawTime: return fail(raw_temporal_conversion_error(value, "boolean"));
    case ValueKind::Decimal: {
      if (auto d = parse_number_text(value.as_decimal())) return std::fabs(*d) >= kTruthThreshold;
      return fail("boolean value required, got '" + value.as_decimal() + "'");
    }
    case ValueKind::Text: return !value.as_text().empty();
    case ValueKind::Bool: return value.as_bool();
    case ValueKind::Date:
    case ValueKind::DateTime:
    case ValueKind::Time: return true;
    case ValueKind::List: return !value.as_list().items.empty();
    case ValueKind::Struct: return !value.as_struct().fields.empty();
    case ValueKind::Null: return false;
  }
  return false;
}

Result<Date> coerce_to_date(const RuntimeValue& value) {
  switch (value.kind()) {
    case ValueKind::Date: return value.as_date();
    // A datetime keeps only its date; text must parse with the %Y-%m-%d pattern.
    case ValueKind::DateTime: return value.as_datetime().date;
    case ValueKind::Time: return fail("date value required");
    case ValueKind::Text: {
      if (auto d = calendar::parse_date(value.as_text(), "%Y-%m-%d")) return *d;
      return fail("date value required, got '" + value.as_text() + "'");
    }
    case ValueKind::RawTimestamp:
    case ValueKind::RawTime: return fail(raw_temporal_conversion_error(value, "date"));
    case ValueKind::List:
    case ValueKind::Struct: return fail("date value required, got " + std::string(container_name(value)));
    default: return fail("date value required");
  }
}

Result<Time> coerce_to_time(const RuntimeValue& value) {
  switch (value.kind()) {
    case ValueKind::Date: return fail("time value required");
    case ValueKind::DateTime: return value.as_datetime().time;
    case ValueKind::Time: return value.as_time();
    case ValueKind::Text: {
      if (auto t = calendar::parse_time(value.as_text(), "%H:%M:%S")) return *t;
      // The pattern without seconds is tried only after the one with seconds refuses the text, so
      // text such as 09:30 gets a second chance.
      if (auto t = calendar::parse_time(value.as_text(), "%H:%M")) return *t;
      return fail("time value required, got '" + value.as_text() + "'");
    }
    case ValueKind::RawTimestamp:
    case ValueKind::RawTime: return fail(raw_temporal_conversion_error(value, "time"));
    case ValueKind::List:
    case ValueKind::Struct: return fail("time value required, got " + std::string(container_name(value)));
    default: return fail("time value required");
  }
}

Result<DateTime> coerce_to_datetime(const RuntimeValue& value) {
  switch (value.kind()) {
    // A plain date widens to a datetime with a default-constructed Time.
    case ValueKind::Date: return DateTime{value.as_date(), Time{}};
    case ValueKind::DateTime: return value.as_datetime();
    case ValueKind::Time: return fail("datetime value required");
    case ValueKind::Text: {
      if (auto dt = calendar::parse_datetime(value.as_text(), "%Y-%m-%dT%H:%M:%S")) return *dt;
      return fail("datetime value required, got '" + value.as_text() + "'");
    }
    case ValueKind::RawTimestamp:
    case ValueKind::RawTime: return fail(raw_temporal_conversion_error(value, "datetime"));
    case ValueKind::List:
    case ValueKind::Struct: return fail("datetime value required, got " + std::string(container_name(value)));
    default: return fail("datetime value required");
  }
}

// Each step between units multiplies by 1000, moving from the from unit toward larger enum values;
// a count of 7 moved two steps gives 7000000. Moving toward a smaller enum value fails instead of
// dividing. The same unit returns the count unchanged.
Result<__int128> convert_temporal_unit(int64_t count, TimeUnit from, TimeUnit to) {
  const int steps = static_cast<int>(to) - static_cast<int>(from);
  if (steps < 0) {
    return fail(std::string("temporal conversion from ") + time_unit_name(from) + " to " + time_unit_name(to) +
                " would discard precision");
  }
  __int128 result = count;
  for (int i = 0; i < steps; ++i) result *= 1000;  // at most 10^9 in all: fits 128 bits
  return result;
}

}  // namespace tarnvel
