// put() and input(): user catalogs first, then the builtin formats and informats.
#pragma once

#include "expressions/functions/builtin_args.h"

namespace tarnvel {

BuiltinResult builtin_put(BuiltinArgs args, ExecutionState& state);
BuiltinResult builtin_input(BuiltinArgs args, ExecutionState& state);

}  // namespace tarnvel
