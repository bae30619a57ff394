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

// The body of a text builtin's appending form (see TextAppender in
// dispatch.h), called with the size `out` has on entry: what it appends is
// the builtin's text. Where it fails, with its own failure or with an
// allocation that fails (as guard_allocation() reports it), `out` is cut
// back to that size.
template <typename Body>
Status append_guarded(std::string_view function, std::string& out, Body&& body) {
  const size_t start = out.size();
  try {
    Status status = body(start);
    if (!status.ok()) out.resize(start);
    return status;
  } catch (const std::bad_alloc&) {
    out.resize(start);
    return fail(out_of_memory_message(function));
  } catch (const std::length_error&) {
    out.resize(start);
    return fail(out_of_memory_message(function));
  }
}

// Fails, as every text builtin does, when the text appended to `out` since
// `start` passes the bound (the text's own bytes, whatever `out` held
// before).
inline Status check_appended_size(std::string_view function, const std::string& out, size_t start) {
  if (out.size() - start > kMaxTextResultBytes) return fail(result_too_large_message(function));
  return ok_status();
}

// A text builtin as a value, made by its appending form: the one
// implementation of the builtin, so that the two forms never differ.
// The text is appended where the value holds it, and the one result
// returned, so that nothing is moved on the way.
template <Status (*kAppend)(BuiltinArgs, std::string&)>
BuiltinResult appended_text(BuiltinArgs args) {
  BuiltinResult result = RuntimeValue();
  Status status = kAppend(args, result->v.emplace<std::string>());
  if (!status.ok()) result = make_error(std::move(status).error());
  return result;
}

}  // namespace tarnvel::builtin_arguments
