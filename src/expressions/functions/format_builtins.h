// put() and input(): user catalogs first, then the builtin formats and informats.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "expressions/functions/builtin_args.h"

namespace tarnvel {

class BuiltinFormat;

BuiltinResult builtin_put(BuiltinArgs args, ExecutionState& state);
BuiltinResult builtin_input(BuiltinArgs args, ExecutionState& state);

// put() at one call site whose format is the same on every row (a
// literal): the format's name read, and looked up in the catalogs, once.
// Each call gives exactly what builtin_put() gives for the value and that
// format, failures with their texts included.
class PreparedPut {
 public:
  PreparedPut(const RuntimeValue& format, ExecutionState& state);
  ~PreparedPut();
  PreparedPut(PreparedPut&&) noexcept;
  PreparedPut& operator=(PreparedPut&&) noexcept;

  // put(value, format): its text appended to `out`, and true; or false for
  // a missing result (nothing appended); or put()'s failure (`out` then
  // as it was).
  Result<bool> append(const RuntimeValue& value, std::string& out) const;
  // The same for a value that is a Number `x`.
  Result<bool> append_number(double x, std::string& out) const;
  // The builtin format put() applies to every value, where the name is one
  // (no user format of that name): append_number(x, out) is then that
  // format's append_number(out, x), and a missing value gives missing.
  // Null otherwise.
  const BuiltinFormat* builtin_format() const;

 private:
  struct Prepared;
  std::unique_ptr<Prepared> prepared_;
};

// input() at one call site whose informat is the same on every row.
// Each call gives exactly what builtin_input() gives.
class PreparedInput {
 public:
  PreparedInput(const RuntimeValue& informat, ExecutionState& state);
  ~PreparedInput();
  PreparedInput(PreparedInput&&) noexcept;
  PreparedInput& operator=(PreparedInput&&) noexcept;

  Result<RuntimeValue> read(const RuntimeValue& value) const;
  // The same for a value that is the Text `text`.
  Result<RuntimeValue> read_text(std::string_view text) const;

 private:
  struct Prepared;
  std::unique_ptr<Prepared> prepared_;
};

}  // namespace tarnvel
