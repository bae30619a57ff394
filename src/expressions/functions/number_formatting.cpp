#include "expressions/functions/number_formatting.h"

#include <charconv>
#include <cmath>

#include "expressions/conversions.h"
#include "support/internal_failure.h"

namespace tarnvel {
namespace {

std::optional<uint64_t> parse_unsigned_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The largest finite double has 309 integer digits; with the sign, the
// point and the decimals that bounds every text.
constexpr size_t kMaxIntegerDigits = 309;

}  // namespace

std::optional<WidthDecimals> parse_width_decimals(std::string_view text) {
  const size_t point = text.find('.');
  const std::string_view width_part = text.substr(0, point);
  const std::optional<uint64_t> width = parse_unsigned_part(width_part);
  if (!width) return std::nullopt;
  WidthDecimals result{*width, std::nullopt};
  if (point != std::string_view::npos) {
    const std::string_view decimals_part = text.substr(point + 1);
    if (!decimals_part.empty()) {
      result.decimals = parse_unsigned_part(decimals_part);
      if (!result.decimals) return std::nullopt;
    }
  }
  return result;
}

std::string fixed_point_text(double x, uint64_t decimals) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (decimals > kMaxFormatDecimals) internal_failure("fixed-point decimals beyond the format limit");
  const size_t capacity = kMaxIntegerDigits + 3 + static_cast<size_t>(decimals);
  const auto write = [&](char* first) {
    const auto [end, error] =
        std::to_chars(first, first + capacity, x, std::chars_format::fixed, static_cast<int>(decimals));
    if (error != std::errc()) internal_failure("fixed-point text does not fit its buffer");
    return static_cast<size_t>(end - first);
  };
  // The usual short decimal counts are written on the stack, so the text is
  // allocated once at its final size.
  constexpr size_t kStackCapacity = 512;
  if (capacity <= kStackCapacity) {
    char buffer[kStackCapacity];
    return std::string(buffer, write(buffer));
  }
  std::string text(capacity, '\0');
  text.resize(write(text.data()));
  return text;
}

std::string comma_grouped_text(double x, uint64_t decimals) {
  const std::string fixed = fixed_point_text(x, decimals);
  std::string_view rest = fixed;
  std::string result;
  if (!rest.empty() && rest.front() == '-') {
    result.push_back('-');
    rest.remove_prefix(1);
  }
  const size_t point = rest.find('.');
  const std::string_view integer_part = rest.substr(0, point);
  result.reserve(fixed.size() + integer_part.size() / 3);
  for (size_t i = 0; i < integer_part.size(); ++i) {
    if (i > 0 && (integer_part.size() - i) % 3 == 0) result.push_back(',');
    result.push_back(integer_part[i]);
  }
  if (point != std::string_view::npos) result.append(rest.substr(point));
  return result;
}

std::string best_number_text(double x) {
  constexpr double kWholeTolerance = 0x1p-52;
  if (std::fabs(x - std::trunc(x)) < kWholeTolerance) return fixed_point_text(x, 0);
  return number_text(x);
}

}  // namespace tarnvel
