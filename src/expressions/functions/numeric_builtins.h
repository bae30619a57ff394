// Numeric, date and missing-value builtins. Each states its own missing-value
// rule; numeric arguments convert with the "numeric coercion" label.
#pragma once

#include "expressions/functions/builtin_args.h"

namespace tarnvel {

BuiltinResult builtin_abs(BuiltinArgs args);
BuiltinResult builtin_int(BuiltinArgs args);
BuiltinResult builtin_exp(BuiltinArgs args);
BuiltinResult builtin_ceil(BuiltinArgs args);
BuiltinResult builtin_floor(BuiltinArgs args);
BuiltinResult builtin_sqrt(BuiltinArgs args);
BuiltinResult builtin_sign(BuiltinArgs args);
BuiltinResult builtin_log(BuiltinArgs args);
BuiltinResult builtin_round(BuiltinArgs args);
BuiltinResult builtin_pow(BuiltinArgs args);
BuiltinResult builtin_mod(BuiltinArgs args);
BuiltinResult builtin_sum(BuiltinArgs args);
BuiltinResult builtin_mean(BuiltinArgs args);
BuiltinResult builtin_max(BuiltinArgs args);
BuiltinResult builtin_min(BuiltinArgs args);
BuiltinResult builtin_nmiss(BuiltinArgs args);  // also cmiss
BuiltinResult builtin_missing(BuiltinArgs args);
BuiltinResult builtin_hour(BuiltinArgs args);
BuiltinResult builtin_year(BuiltinArgs args);
BuiltinResult builtin_mdy(BuiltinArgs args);
BuiltinResult builtin_intck(BuiltinArgs args);

}  // namespace tarnvel
