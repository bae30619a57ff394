// Pieces of the float texts shared by the conversions and the debug form.
#pragma once

#include <string>

namespace tarnvel {

// The shortest digits that read back as the same float: value =
// 0.d1d2d3... x 10^(exponent + 1), that is d1.d2d3... x 10^exponent.
struct ShortestDigits {
  bool negative = false;
  std::string digits;  // no leading zeros except for zero itself ("0")
  int exponent = 0;
};
ShortestDigits shortest_digits(double value);  // finite values only

// The debug text of a float: shortest digits with at least one fractional
// digit (1.0, -0.0), exponent form at magnitude 1e16 and above or below 1e-4
// (1e16, 1.5e-5); NaN, inf, -inf.
std::string number_debug_text(double value);

}  // namespace tarnvel
