// Stand-ins for builtins whose implementation has not been added yet: each
// answers with an internal error naming itself. An entry is removed here when
// its real implementation lands.
#include "expressions/functions/apply_builtin.h"
#include "expressions/functions/regex_builtins.h"
#include "expressions/functions/shift_builtins.h"

namespace tarnvel {

namespace {
BuiltinResult not_built(const char* name) { return fail(std::string("internal: builtin not built: ") + name); }
}  // namespace


// shift_builtins.h
BuiltinResult builtin_lag(BuiltinArgs, ExecutionState&) { return not_built("lag"); }
BuiltinResult builtin_lead(BuiltinArgs, ExecutionState&) { return not_built("lead"); }
BuiltinResult builtin_shift(BuiltinArgs, ExecutionState&) { return not_built("shift"); }

// regex_builtins.h
BuiltinResult builtin_prxmatch(BuiltinArgs, ExecutionState&) { return not_built("prxmatch"); }
BuiltinResult builtin_prxchange(BuiltinArgs, ExecutionState&) { return not_built("prxchange"); }

// apply_builtin.h
BuiltinResult builtin_apply(BuiltinArgs, std::span<const std::string>, ExecutionState&) {
  return not_built("apply");
}

}  // namespace tarnvel
