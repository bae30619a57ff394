/*
 * Produces the text that reader messages use for a value found where another kind belongs.
 * describe_json_value names the kind and, for scalars, the value, using float_found_text for
 * floats and quoted_text for strings.
 */
#include "typed_ast/json_value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "typed_ast/quoted_text.h"

namespace tarnvel {

std::string float_found_text(double value) {
  std::string out;
  // signbit also catches -0.0, which prints as "-0.0".
  if (std::signbit(value)) out.push_back('-');
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0) return out + "0.0";
  if (!std::isfinite(magnitude)) return out + (std::isnan(magnitude) ? "NaN" : "inf");

  // Shortest round-trip digits and the decimal exponent of the first one.
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<size_t>(written.ptr - buffer));
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  // from_chars for integers does not accept a leading '+', so it is skipped, while a '-' is kept.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // 1e15 gives digits "1" and point 16, printed as "1000000000000000.0". 1e16 has point 17 and
  // takes the exponent branch, printed as "1e16".
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    // point - 1 is again the exponent of the first digit, written without a '+' or leading zeros.
    out += std::to_string(point - 1);
  }
  return out;
}

std::string describe_json_value(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonKind::Unsigned: return "integer `" + std::to_string(value.as_unsigned()) + "`";
    case JsonKind::Signed: return "integer `" + std::to_string(value.as_signed()) + "`";
    case JsonKind::Float: return "floating point `" + float_found_text(value.as_float()) + "`";
    case JsonKind::String: return "string " + quoted_text(value.as_string());
    case JsonKind::Array: return "sequence";
    case JsonKind::Object: return "map";
  }
  return "map";
}

}  // namespace tarnvel
