#include "expressions/functions/builtin_arguments.h"

#include <cmath>
#include <limits>

#include "expressions/conversions.h"

namespace tarnvel::builtin_arguments {

Result<double> number(const RuntimeValue& value) {
  if (value.kind() == ValueKind::Number) return value.as_number();
  return coerce_to_number(value, kNumericCoercion);
}

int64_t whole_number(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; everything at or above it is held at the top.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (value >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  if (value <= -kTwoTo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(value));
}

Result<int64_t> whole_number_argument(const RuntimeValue& value) {
  // An integer a float holds exactly (a literal's, mostly) is its own
  // whole number: what the conversion below gives, without it.
  if (value.kind() == ValueKind::Integer) {
    constexpr int64_t kExact = int64_t{1} << 53;
    const int64_t i = value.as_integer();
    if (i >= -kExact && i <= kExact) return i;
  }
  TV_ASSIGN_OR_RETURN(const double x, number(value));
  return whole_number(x);
}

Result<std::string_view> converted_text(const RuntimeValue& value, std::string& storage) {
  if (value.kind() == ValueKind::Text) return std::string_view(value.as_text());
  if (value.is_null()) return std::string_view();
  TV_ASSIGN_OR_RETURN(storage, value_to_text(value));
  return std::string_view(storage);
}

std::string result_too_large_message(std::string_view function) {
  return std::string(function) + "() result would exceed " + std::to_string(kMaxTextResultBytes) + " bytes";
}

std::string out_of_memory_message(std::string_view function) {
  return std::string(function) + "() could not allocate its result";
}

}  // namespace tarnvel::builtin_arguments
