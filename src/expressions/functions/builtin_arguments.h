// Argument reading shared by the numeric, date and text builtins: numbers
// under the "numeric coercion" label, texts read without copying a Text
// value, whole numbers held inside 64-bit range, the missing-value test of
// the counting builtins, and the bound on the size of a text a builtin builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "expressions/functions/builtin_args.h"

namespace tarnvel::builtin_arguments {

// No builtin builds a text longer than this; past it the call fails instead
// of exhausting memory.
inline constexpr size_t kMaxTextResultBytes = size_t{1} << 31;

Result<double> number(const RuntimeValue& value);

// The number truncated toward zero, NaN read as 0, values beyond the 64-bit
// range held at the nearest bound.
int64_t whole_number(double value);
Result<int64_t> whole_number_argument(const RuntimeValue& value);

// A 1-based position turned into a 0-based one, never below 0.
inline uint64_t zero_based_position(int64_t position) {
  return position <= 1 ? 0 : static_cast<uint64_t>(position - 1);
}

// The text of an argument: a view of a Text value itself, the empty text for
// Null, otherwise the converted text held in `storage`. The view lives as
// long as both the value and `storage`.
Result<std::string_view> converted_text(const RuntimeValue& value, std::string& storage);
inline Result<std::string_view> text(const RuntimeValue& value, std::string& storage) {
  if (value.kind() == ValueKind::Text) return std::string_view(value.as_text());
  return converted_text(value, storage);
}

// Null or a Text of length 0: the missing test of nmiss, cmiss, missing and
// of the arguments that sum, mean, max, min and catx leave out.
inline bool is_missing_or_empty(const RuntimeValue& value) {
  return value.is_null() || (value.kind() == ValueKind::Text && value.as_text().empty());
}

std::string result_too_large_message(std::string_view function);
std::string out_of_memory_message(std::string_view function);

// Whether a text of `current` bytes may grow by `extra` more.
inline bool fits(size_t current, size_t extra) {
  return current <= kMaxTextResultBytes && extra <= kMaxTextResultBytes - current;
}

// Runs a builtin body that builds text; an allocation that fails anyway
// becomes an error text instead of an exception. Internal failures still
// unwind to the module boundary.
template <typename Body>
BuiltinResult guard_allocation(std::string_view function, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory_message(function));
  } catch (const std::length_error&) {
    return fail(out_of_memory_message(function));
  }
}

}  // namespace tarnvel::builtin_arguments
