// The debug form of values and the messages for raw temporal values that
// cannot be converted.
#include <cstdio>
#include <string>

#include "calendar/date_pattern.h"
#include "expressions/conversions.h"
#include "expressions/number_text_internal.h"
#include "unicode/debug_quote.h"
#include "unicode/unicode_text.h"

namespace tarnvel {

namespace {

constexpr uint32_t kNanosPerSecond = 1'000'000'000;

// The timezone is written as None or Some("…") using the debug quoting. The same helper serves
// both the debug form and the conversion message, so both spell a zone alike.
void append_zone(std::string& out, const std::optional<std::string>& zone) {
  if (!zone) {
    out += "None";
    return;
  }
  out += "Some(";
  unicode::append_debug_quoted(out, *zone);
  out.push_back(')');
}

// The fraction of a second as ".fff", ".ffffff" or ".fffffffff", the fewest
// digits that are exact; nothing for a whole second.
void append_fraction(std::string& out, uint32_t nanos) {
  // The remainder keeps the digits to at most nine. For example, 1'500'000'000 becomes 500'000'000
  // and prints ".500", while 120'000 is not a whole millisecond but is a whole microsecond, so it
  // prints ".000120".
  nanos %= kNanosPerSecond;
  if (nanos == 0) return;
  char buffer[16];
  if (nanos % 1'000'000 == 0) {
    std::snprintf(buffer, sizeof buffer, ".%03u", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    std::snprintf(buffer, sizeof buffer, ".%06u", nanos / 1'000);
  } else {
    std::snprintf(buffer, sizeof buffer, ".%09u", nanos);
  }
  out += buffer;
}

// Lists and structs recurse for each item, so the output nests as deeply as the value does. Struct
// fields are written as ("name", value) pairs in their stored order.
void append_debug(std::string& out, const RuntimeValue& value) {
  switch (value.kind()) {
    case ValueKind::Integer:
      out += "Integer(" + std::to_string(value.as_integer()) + ")";
      return;
    case ValueKind::Unsigned:
      out += "Unsigned(" + std::to_string(value.as_unsigned()) + ")";
      return;
    case ValueKind::Number:
      out += "Number(" + number_debug_text(value.as_number()) + ")";
      return;
    case ValueKind::RawTimestamp: {
      const RawTimestamp& raw = value.as_raw_timestamp();
      out += "RawTimestamp { value: " + std::to_string(raw.value) + ", unit: " + time_unit_name(raw.unit) +
             ", timezone: ";
      append_zone(out, raw.timezone);
      out += " }";
      return;
    }
    case ValueKind::RawTime: {
      const RawTime& raw = value.as_raw_time();
      out += "RawTime { value: " + std::to_string(raw.value) + ", unit: " + time_unit_name(raw.unit) + " }";
      return;
    }
    case ValueKind::Decimal:
      out += "Decimal(";
      unicode::append_debug_quoted(out, value.as_decimal());
      out.push_back(')');
      return;
    case ValueKind::Text:
      out += "Text(";
      unicode::append_debug_quoted(out, value.as_text());
      out.push_back(')');
      return;
    case ValueKind::Bool:
      out += value.as_bool() ? "Bool(true)" : "Bool(false)";
      return;
    case ValueKind::Date:
      out += "Date(" + calendar::format_date(value.as_date(), "%Y-%m-%d") + ")";
      return;
    case ValueKind::DateTime: {
      const DateTime dt = value.as_datetime();
      // The fraction is appended after the seconds, so a whole-second value shows no dot.
      out += "DateTime(" + calendar::format_datetime(dt, "%Y-%m-%dT%H:%M:%S");
      append_fraction(out, dt.time.nanos);
      out.push_back(')');
      return;
    }
    case ValueKind::Time: {
      const Time t = value.as_time();
      out += "Time(" + calendar::format_time(t, "%H:%M:%S");
      append_fraction(out, t.nanos);
      out.push_back(')');
      return;
    }
    case ValueKind::List: {
      out += "List([";
      bool first = true;
      for (const RuntimeValue& item : value.as_list().items) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, item);
      }
      out += "])";
      return;
    }
    case ValueKind::Struct: {
      out += "Struct([";
      bool first = true;
      for (const StructField& field : value.as_struct().fields) {
        if (!first) out += ", ";
        first = false;
        out.push_back('(');
        unicode::append_debug_quoted(out, field.name);
        out += ", ";
        append_debug(out, field.value);
        out.push_back(')');
      }
      out += "])";
      return;
    }
    case ValueKind::Null:
      out += "Null";
      return;
  }
}

}  // namespace

// The debug form is built into one string by the recursive appender.
std::string value_debug_text(const RuntimeValue& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

// Raw timestamps and raw times are written as key=value pairs; any other kind falls back to its
// full debug form. For example, RawTime{5, Millisecond} with target "time" gives "raw time
// (value=5, unit=Millisecond) cannot be converted to time".
std::string raw_temporal_conversion_error(const RuntimeValue& raw, std::string_view target) {
  std::string out;
  if (raw.kind() == ValueKind::RawTimestamp) {
    const RawTimestamp& ts = raw.as_raw_timestamp();
    out = "raw timestamp (value=" + std::to_string(ts.value) + ", unit=" + time_unit_name(ts.unit) + ", timezone=";
    append_zone(out, ts.timezone);
    out += ") cannot be converted to ";
  } else if (raw.kind() == ValueKind::RawTime) {
    const RawTime& t = raw.as_raw_time();
    out = "raw time (value=" + std::to_string(t.value) + ", unit=" + time_unit_name(t.unit) +
          ") cannot be converted to ";
  } else {
    out = value_debug_text(raw) + " cannot be converted to ";
  }
  out += target;
  return out;
}

}  // namespace tarnvel
