// Builtin function dispatch: the called name, lower-cased with the full
// Unicode mapping, picks one of the builtins; the argument count is checked
// before any argument is converted.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "expressions/functions/builtin_args.h"

namespace tarnvel {

// `labels` holds one text per argument after the first for apply(), and is
// empty for every other call. Unknown names fail with "unsupported function: {}".
Result<RuntimeValue> dispatch_builtin_function(std::string_view name, BuiltinArgs args,
                                               std::span<const std::string> labels, ExecutionState& state);

// One builtin of the library: its lower-cased name, the argument counts it
// takes (checked before the call, failing with `arity_message`) and its body.
struct BuiltinEntry {
  using Body = BuiltinResult (*)(BuiltinArgs args, std::span<const std::string> labels, ExecutionState& state);
  std::string_view name;
  size_t fewest_arguments;
  size_t most_arguments;
  const char* arity_message;
  Body body;
};

// A called name matched once, before any row runs, so that each call goes
// straight to the builtin. A call gives exactly what
// dispatch_builtin_function() gives for the same name and arguments: the
// same arity errors, and "unsupported function: {}" for an unknown name.
class ResolvedBuiltin {
 public:
  explicit ResolvedBuiltin(std::string_view name);

  Result<RuntimeValue> operator()(BuiltinArgs args, std::span<const std::string> labels,
                                  ExecutionState& state) const {
    if (entry_ == nullptr) return unknown();
    const size_t count = args.size();
    if (count < entry_->fewest_arguments || count > entry_->most_arguments) return fail(entry_->arity_message);
    return entry_->body(args, labels, state);
  }

  // Whether the name is one of the builtins.
  bool known() const { return entry_ != nullptr; }

 private:
  Result<RuntimeValue> unknown() const;

  const BuiltinEntry* entry_;
  std::string name_;  // kept only for the unknown name's error
};

// The builtin a name (in any case) calls, or nullptr when there is none.
const BuiltinEntry* find_builtin(std::string_view name);

}  // namespace tarnvel
