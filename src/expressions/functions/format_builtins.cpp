#include "expressions/functions/format_builtins.h"

#include <new>
#include <string>

#include "expressions/catalogs.h"
#include "expressions/conversions.h"
#include "expressions/functions/builtin_formats.h"
#include "runtime/execution_state.h"
#include "unicode/unicode_text.h"

namespace tarnvel {
namespace {

struct FormatName {
  std::string name;
  bool character = false;  // a leading '$' chose the character group
  bool had_point = false;
};

FormatName normalise_format_name(std::string_view written) {
  FormatName result;
  result.name = unicode::ascii_lower(unicode::trim_white_space(written));
  result.had_point = result.name.find('.') != std::string::npos;
  if (!result.name.empty() && result.name.front() == '$') {
    result.character = true;
    result.name.erase(0, 1);
  }
  while (!result.name.empty() && result.name.back() == '.') result.name.pop_back();
  return result;
}

std::string normalise_informat_name(std::string_view written) {
  std::string name = unicode::ascii_lower(unicode::trim_white_space(written));
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

Result<RuntimeValue> put_value(const RuntimeValue& value, const RuntimeValue& format, const ExecutionState& state) {
  TV_ASSIGN_OR_RETURN(const std::string written, value_to_text(format));
  const FormatName format_name = normalise_format_name(written);
  const UserFormatLookup lookup = lookup_user_format(state, format_name.name, format_name.character, value);
  switch (lookup.outcome) {
    case CatalogLookupOutcome::Match:
      return RuntimeValue::text(*lookup.label);
    case CatalogLookupOutcome::NoMatch: {
      TV_ASSIGN_OR_RETURN(std::string text, value_to_text(value));
      return RuntimeValue::text(std::move(text));
    }
    case CatalogLookupOutcome::NameAbsent:
      break;
  }
  // There are no builtin character formats; and a width format needs its
  // point, so that a bare number is never taken for a format by accident.
  if (format_name.character || is_numeric_format_name(format_name.name, format_name.had_point)) {
    return fail("Unsupported format: " + written);
  }
  return format_value_builtin(value, format_name.name);
}

Result<RuntimeValue> input_value(const RuntimeValue& value, const RuntimeValue& informat,
                                 const ExecutionState& state) {
  TV_ASSIGN_OR_RETURN(const std::string written, value_to_text(informat));
  const std::string name = normalise_informat_name(written);
  const UserInformatLookup lookup = lookup_user_informat(state, name, value);
  switch (lookup.outcome) {
    case CatalogLookupOutcome::Match:
      return RuntimeValue::number(lookup.number);
    case CatalogLookupOutcome::NoMatch:
      return RuntimeValue::null();
    case CatalogLookupOutcome::NameAbsent:
      break;
  }
  return parse_informat_builtin(value, name);
}

}  // namespace

BuiltinResult builtin_put(BuiltinArgs args, ExecutionState& state) {
  if (args.size() != 2) return fail("put() expects 2 arguments");
  try {
    return put_value(args[0], args[1], state);
  } catch (const std::bad_alloc&) {
    return fail("out of memory during put()");
  }
}

BuiltinResult builtin_input(BuiltinArgs args, ExecutionState& state) {
  if (args.size() != 2) return fail("input() expects 2 arguments");
  try {
    return input_value(args[0], args[1], state);
  } catch (const std::bad_alloc&) {
    return fail("out of memory during input()");
  }
}

// For now the prepared forms keep what builtin_put() and builtin_input()
// are given and call them (the same results, without the savings).
struct PreparedPut::Prepared {
  RuntimeValue format;
  ExecutionState* state;
};

PreparedPut::PreparedPut(const RuntimeValue& format, ExecutionState& state)
    : prepared_(new Prepared{format, &state}) {}
PreparedPut::~PreparedPut() = default;
PreparedPut::PreparedPut(PreparedPut&&) noexcept = default;
PreparedPut& PreparedPut::operator=(PreparedPut&&) noexcept = default;

Result<bool> PreparedPut::append(const RuntimeValue& value, std::string& out) const {
  const RuntimeValue* lent[2] = {&value, &prepared_->format};
  TV_ASSIGN_OR_RETURN(RuntimeValue result,
                      builtin_put(BuiltinArgs(std::span<const RuntimeValue* const>(lent)),
                                  *prepared_->state));
  if (result.is_null()) return false;
  out += result.as_text();
  return true;
}

Result<bool> PreparedPut::append_number(double x, std::string& out) const {
  return append(RuntimeValue::number(x), out);
}

struct PreparedInput::Prepared {
  RuntimeValue informat;
  ExecutionState* state;
};

PreparedInput::PreparedInput(const RuntimeValue& informat, ExecutionState& state)
    : prepared_(new Prepared{informat, &state}) {}
PreparedInput::~PreparedInput() = default;
PreparedInput::PreparedInput(PreparedInput&&) noexcept = default;
PreparedInput& PreparedInput::operator=(PreparedInput&&) noexcept = default;

Result<RuntimeValue> PreparedInput::read(const RuntimeValue& value) const {
  const RuntimeValue* lent[2] = {&value, &prepared_->informat};
  return builtin_input(BuiltinArgs(std::span<const RuntimeValue* const>(lent)),
                       *prepared_->state);
}

Result<RuntimeValue> PreparedInput::read_text(std::string_view text) const {
  return read(RuntimeValue::text(std::string(text)));
}

}  // namespace tarnvel
