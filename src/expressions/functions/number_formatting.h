// Number texts of the builtin formats: fixed-point with a decimal count,
// thousands grouping, the "best" text, and the w.d width syntax.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tarnvel {

// Decimal counts and zero-padded widths above this are refused: the text is
// built in memory and a program must not be able to ask for gigabytes.
inline constexpr uint64_t kMaxFormatDecimals = 65535;
inline constexpr uint64_t kMaxFormatWidth = 65535;

struct WidthDecimals {
  uint64_t width = 0;
  std::optional<uint64_t> decimals;
};

// "w" or "w.d": unsigned decimal integers, each optionally led by '+'; w is
// required, an empty d counts as absent. nullopt for anything else.
std::optional<WidthDecimals> parse_width_decimals(std::string_view text);

// The exact decimal expansion rounded to `decimals` digits, ties to even;
// never an exponent; a negative value that rounds to zero keeps its sign;
// "NaN", "inf", "-inf". `decimals` must not exceed kMaxFormatDecimals.
std::string fixed_point_text(double x, uint64_t decimals);

// fixed_point_text with ',' between each group of three integer digits.
std::string comma_grouped_text(double x, uint64_t decimals);

// Whole numbers (within 2^-52) as fixed-point without decimals, others as
// the shortest round-trip text.
std::string best_number_text(double x);

// The texts above appended to `out` (what it held stays).
void append_fixed_point_text(std::string& out, double x, uint64_t decimals);
void append_comma_grouped_text(std::string& out, double x, uint64_t decimals);
void append_best_number_text(std::string& out, double x);
// fixed_point_text with zeros after its sign up to `width` characters in
// all (a longer text is not cut). `width` must not exceed kMaxFormatWidth.
void append_zero_padded_text(std::string& out, double x, uint64_t width, uint64_t decimals);

}  // namespace tarnvel
