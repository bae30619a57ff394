// Conversions of runtime values: to text, number, truth value, date, time of
// day and date-time, the rescaling of raw temporal counts, and the debug
// form that some messages show. Conversions never change their input.
#pragma once

#include <string>
#include <optional>
#include <string_view>

#include "expressions/value.h"
#include "support/result.h"

namespace tarnvel {

// Context labels passed by callers; messages show them after " during ".
inline constexpr std::string_view kNumericCoercion = "numeric coercion";
inline constexpr std::string_view kNumericExpression = "numeric expression";
inline constexpr std::string_view kBooleanExpression = "boolean expression";
inline constexpr std::string_view kExpressionComparison = "expression comparison";
inline constexpr std::string_view kDatasetWhere = "dataset WHERE=";
inline constexpr std::string_view kScalarConversion = "scalar conversion";
inline constexpr std::string_view kByContext = "BY";

Result<std::string> value_to_text(const RuntimeValue& value);
Result<double> coerce_to_number(const RuntimeValue& value, std::string_view context);
Result<bool> coerce_to_boolean(const RuntimeValue& value);
Result<Date> coerce_to_date(const RuntimeValue& value);
Result<Time> coerce_to_time(const RuntimeValue& value);
Result<DateTime> coerce_to_datetime(const RuntimeValue& value);

// To a finer (or the same) unit, exactly, in 128-bit arithmetic.
Result<__int128> convert_temporal_unit(int64_t count, TimeUnit from, TimeUnit to);
// Only ever called with a RawTimestamp or RawTime; `target` is "text",
// "number", "boolean", "date", "time", "datetime" or "a Python object".
std::string raw_temporal_conversion_error(const RuntimeValue& raw, std::string_view target);

std::string value_debug_text(const RuntimeValue& value);

// The shortest round-trip positional text of a float ("0.1", "1e21" as 22 digits, "-0", "NaN", "inf").
std::string number_text(double value);
// The same appended to `out` (what it held stays).
void append_number_text(std::string& out, double value);

// The number grammar of text and decimal conversions; nullopt when refused.
std::optional<double> parse_number_text(std::string_view text);

}  // namespace tarnvel
