// Builtin function dispatch: the called name, lower-cased with the full
// Unicode mapping, picks one of the builtins; the argument count is checked
// before any argument is converted.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "expressions/functions/builtin_args.h"

namespace tarnvel {

// `labels` holds one text per argument after the first for apply(), and is
// empty for every other call. Unknown names fail with "unsupported function: {}".
Result<RuntimeValue> dispatch_builtin_function(std::string_view name, BuiltinArgs args,
                                               std::span<const std::string> labels, ExecutionState& state);

}  // namespace tarnvel
