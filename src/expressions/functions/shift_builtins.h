// lag(), lead() and shift(): values of earlier and later rows.
#pragma once

#include "expressions/functions/builtin_args.h"

namespace tarnvel {

BuiltinResult builtin_lag(BuiltinArgs args, ExecutionState& state);
BuiltinResult builtin_lead(BuiltinArgs args, ExecutionState& state);
BuiltinResult builtin_shift(BuiltinArgs args, ExecutionState& state);

}  // namespace tarnvel
