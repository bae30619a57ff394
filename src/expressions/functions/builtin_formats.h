// The builtin formats of put() and informats of input(), by normalised name
// (trimmed, ASCII lower case, trailing '.' removed, no leading '$').
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "expressions/functions/number_formatting.h"
#include "expressions/value.h"
#include "support/result.h"

namespace tarnvel {

// Formats: w.d, zw.d, commaw.d, best, time, yymmdd6, yymmdd8, yymmdd10,
// e8601da, e8601dt. A missing value gives a missing value whatever the name.
Result<RuntimeValue> format_value_builtin(const RuntimeValue& value, std::string_view name);

// A builtin format's name read once: its shape parsed and its checks made,
// or the failure every value that is not missing gets from it (an unknown
// name, a decimal count or width past its limit), for the values to come.
class BuiltinFormat {
 public:
  explicit BuiltinFormat(std::string_view name);

  // The text of a value that is not missing appended to `out`, or the
  // failure format_value_builtin() gives (`out` then as it was).
  Status append(std::string& out, const RuntimeValue& value) const;
  // The same for a Number.
  Status append_number(std::string& out, double x) const {
    switch (kind_) {
      case Kind::Fixed: append_fixed_point_text(out, x, decimals_); return ok_status();
      case Kind::ZeroPadded: append_zero_padded_text(out, x, width_, decimals_); return ok_status();
      case Kind::Comma: append_comma_grouped_text(out, x, decimals_); return ok_status();
      case Kind::Best: append_best_number_text(out, x); return ok_status();
      default: return append_other_number(out, x);
    }
  }

 private:
  enum class Kind : uint8_t { Fixed, ZeroPadded, Comma, Best, Time, Date, DateTime, Refused };

  Status append_read_number(std::string& out, const RuntimeValue& value) const;
  Status append_other_number(std::string& out, double x) const;

  Kind kind_ = Kind::Refused;
  uint64_t width_ = 0;
  uint64_t decimals_ = 0;
  std::string_view pattern_;  // Date's
  std::string refusal_;       // Refused's failure
};

// Whether put() must refuse the name: it has the shape of a width format
// (w, zw or commaw, with or without .d) but was written without a point.
bool is_numeric_format_name(std::string_view name, bool had_point);

// Informats: best, time, yymmdd6, yymmdd8, yymmdd10, e8601da, e8601dt,
// applied to the value's text trimmed of white space; an empty text gives a
// missing value whatever the name.
Result<RuntimeValue> parse_informat_builtin(const RuntimeValue& value, std::string_view name);

// A builtin informat's name read once.
class BuiltinInformat {
 public:
  explicit BuiltinInformat(std::string_view name);

  // parse_informat_builtin() of a value whose text is `text`.
  Result<RuntimeValue> read(std::string_view text) const;

 private:
  enum class Kind : uint8_t { Best, Time, Yymmdd6, Yymmdd8, Date, DateTime, Unknown };

  Kind kind_ = Kind::Unknown;
  std::string name_;  // Unknown's, for its failure
};

}  // namespace tarnvel
