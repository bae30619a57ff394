// The builtin formats of put() and informats of input(), by normalised name
// (trimmed, ASCII lower case, trailing '.' removed, no leading '$').
#pragma once

#include <string_view>

#include "expressions/value.h"
#include "support/result.h"

namespace tarnvel {

// Formats: w.d, zw.d, commaw.d, best, time, yymmdd6, yymmdd8, yymmdd10,
// e8601da, e8601dt. A missing value gives a missing value whatever the name.
Result<RuntimeValue> format_value_builtin(const RuntimeValue& value, std::string_view name);

// Whether put() must refuse the name: it has the shape of a width format
// (w, zw or commaw, with or without .d) but was written without a point.
bool is_numeric_format_name(std::string_view name, bool had_point);

// Informats: best, time, yymmdd6, yymmdd8, yymmdd10, e8601da, e8601dt,
// applied to the value's text trimmed of white space; an empty text gives a
// missing value whatever the name.
Result<RuntimeValue> parse_informat_builtin(const RuntimeValue& value, std::string_view name);

}  // namespace tarnvel
