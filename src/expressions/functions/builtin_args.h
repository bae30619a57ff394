// The calling convention of the builtin function library: the dispatcher has
// matched the name and checked the argument count; a builtin receives the
// evaluated arguments in program order and returns a value or an error text.
#pragma once

#include <span>

#include "expressions/value.h"
#include "support/result.h"

namespace tarnvel {

struct ExecutionState;  // runtime/execution_state.h

using BuiltinArgs = std::span<const RuntimeValue>;
using BuiltinResult = Result<RuntimeValue>;

}  // namespace tarnvel
