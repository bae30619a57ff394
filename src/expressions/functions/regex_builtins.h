// prxmatch() and prxchange() over linear-time regular expressions.
#pragma once

#include "expressions/functions/builtin_args.h"

namespace tarnvel {

BuiltinResult builtin_prxmatch(BuiltinArgs args, ExecutionState& state);
BuiltinResult builtin_prxchange(BuiltinArgs args, ExecutionState& state);

}  // namespace tarnvel
