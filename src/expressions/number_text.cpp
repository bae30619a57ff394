// The float texts (shortest round-trip digits, written positionally or in the
// debug form) and the number grammar of text and decimal conversions.
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "expressions/conversions.h"
#include "expressions/number_text_internal.h"

namespace tarnvel {

namespace {

// Only text's ASCII capitals are folded, so `word` must be lowercase to match; e.g. "InF" matches
// "inf".
bool ascii_iequal(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// The shortest round-trip digits of a finite value, read from to_chars's
// scientific form [-]d[.ddd]e(+|-)XX without building a string.
struct ScannedDigits {
  bool negative = false;
  // Room for the at most 17 significant digits of a shortest round-trip double.
  char digits[24];
  int count = 0;
  int exponent = 0;
};

ScannedDigits scan_shortest_digits(double value) {
  char buffer[64];
  // Scientific to_chars with no precision gives the shortest digits that read back as the same
  // double.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  ScannedDigits result;
  const char* p = buffer;
  const char* end = written.ptr;
  if (p < end && *p == '-') {
    result.negative = true;
    ++p;
  }
  // Copies the mantissa digits without the point; e.g. "-1.25e+02" gives negative, digits "125",
  // exponent 2.
  while (p < end && *p != 'e') {
    if (*p != '.') result.digits[result.count++] = *p;
    ++p;
  }
  if (p < end) {
    ++p;  // 'e'
    bool exponent_negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
      exponent_negative = *p == '-';
      ++p;
    }
    int exponent = 0;
    // from_chars reads only the unsigned digits; the sign read above is applied next.
    std::from_chars(p, end, exponent);
    result.exponent = exponent_negative ? -exponent : exponent;
  }
  return result;
}

}  // namespace

ShortestDigits shortest_digits(double value) {
  const ScannedDigits scanned = scan_shortest_digits(value);
  ShortestDigits result;
  result.negative = scanned.negative;
  result.digits.assign(scanned.digits, static_cast<size_t>(scanned.count));
  result.exponent = scanned.exponent;
  return result;
}

void append_number_text(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  const ScannedDigits d = scan_shortest_digits(value);
  // -0.0 keeps its sign, since to_chars writes "-0e+00": the text is "-0".
  if (d.negative) out.push_back('-');
  const auto digits = [&](int from, int to) { out.append(d.digits + from, static_cast<size_t>(to - from)); };
  // Digits before the decimal point; e.g. exponent 2 gives 3.
  const int integer_digits = d.exponent + 1;
  // All digits are integral, padded with zeros: 1.5e3 (digits "15", integer_digits 4) gives
  // "1500"; zero gives "0".
  if (integer_digits >= d.count) {
    digits(0, d.count);
    out.append(static_cast<size_t>(integer_digits - d.count), '0');
  } else if (integer_digits > 0) {
    digits(0, integer_digits);
    out.push_back('.');
    digits(integer_digits, d.count);
  } else {
    // 0.0015 (digits "15", exponent -3, integer_digits -2) gives "0." "00" "15".
    out += "0.";
    out.append(static_cast<size_t>(-integer_digits), '0');
    digits(0, d.count);
  }
}

std::string number_text(double value) {
  std::string out;
  append_number_text(out, value);
  return out;
}

std::string number_debug_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const double magnitude = std::fabs(value);
  // Zero stays positional ("0.0") although it is below 1e-4.
  if (magnitude != 0.0 && (magnitude >= 1e16 || magnitude < 1e-4)) {
    const ShortestDigits d = shortest_digits(value);
    std::string out;
    if (d.negative) out.push_back('-');
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
      out.push_back('.');
      out.append(d.digits, 1, std::string::npos);
    }
    out.push_back('e');
    // std::to_string writes no plus sign or padding, so 1.5e-5 gives "1.5e-5" and 1e16 gives
    // "1e16", unlike to_chars's "e-05".
    out += std::to_string(d.exponent);
    return out;
  }
  std::string out = number_text(value);
  // A positional text without a point gets ".0": 100 gives "100.0".
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::optional<double> parse_number_text(std::string_view text) {
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  const std::string_view body = text.substr(pos);
  // Whole-body matches only, after at most one sign; "-nan" gives a NaN with its sign bit set.
  if (ascii_iequal(body, "inf") || ascii_iequal(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequal(body, "nan")) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return negative ? -nan : nan;
  }

  // digits [. digits] with at least one digit, then an optional exponent.
  size_t i = 0;
  size_t mantissa_digits = 0;
  bool seen_point = false;
  // Decimal position of the leading non-zero digit, for telling overflow from underflow.
  int64_t leading_position = 0;
  bool seen_nonzero = false;
  int64_t integer_digits = 0;
  int64_t zeros_after_point = 0;
  // Checks the shape by hand while counting; e.g. "0.005" gives integer_digits 1 and
  // zeros_after_point 2.
  while (i < body.size()) {
    const char c = body[i];
    if (c >= '0' && c <= '9') {
      ++mantissa_digits;
      if (!seen_point) ++integer_digits;
      if (c != '0') seen_nonzero = true;
      if (!seen_nonzero && seen_point) ++zeros_after_point;
      ++i;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
      ++i;
    } else {
      break;
    }
  }
  if (mantissa_digits == 0) return std::nullopt;
  int64_t exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      exponent_negative = body[i] == '-';
      ++i;
    }
    const size_t exponent_start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
      // Stops growing near 1e9, so the exponent cannot overflow; its size matters only for
      // choosing the side of an out-of-range value.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');  // saturates
      ++i;
    }
    // An 'e' with no digits after it, as in "1e", rejects the text.
    if (i == exponent_start) return std::nullopt;
    if (exponent_negative) exponent = -exponent;
  }
  // Any trailing character rejects the whole text.
  if (i != body.size()) return std::nullopt;

  double value = 0.0;
  // from_chars sees the body without its sign, which is applied at the end, so "-1e999" gives
  // -inf.
  const auto parsed = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (parsed.ec == std::errc::result_out_of_range) {
    // The value is beyond the float range on one side: find which one.
    if (!seen_nonzero) {
      value = 0.0;
    } else {
      // Count the integer part's leading zeros away.
      int64_t leading_zero_integer_digits = 0;
      // Leading zeros are counted from the body's start; more integer digits than that means a
      // non-zero integer digit exists.
      for (size_t k = 0; k < body.size() && body[k] == '0'; ++k) ++leading_zero_integer_digits;
      if (integer_digits > leading_zero_integer_digits) {
        // "12e400": 2 - 0 - 1 + 400 = 401, so inf. Else "0.001e-400": -(2 + 1) - 400 = -403, so 0.
        leading_position = integer_digits - leading_zero_integer_digits - 1 + exponent;
      } else {
        leading_position = -(zeros_after_point + 1) + exponent;
      }
      value = leading_position >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
  } else if (parsed.ec != std::errc() || parsed.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace tarnvel
