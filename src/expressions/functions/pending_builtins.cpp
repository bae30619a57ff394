// Stand-ins for builtins whose implementation has not been added yet: each
// answers with an internal error naming itself. An entry is removed here when
// its real implementation lands.
#include "expressions/functions/format_builtins.h"

namespace tarnvel {

namespace {
BuiltinResult not_built(const char* name) { return fail(std::string("internal: builtin not built: ") + name); }
}  // namespace

// format_builtins.h
BuiltinResult builtin_put(BuiltinArgs, ExecutionState&) { return not_built("put"); }
BuiltinResult builtin_input(BuiltinArgs, ExecutionState&) { return not_built("input"); }

}  // namespace tarnvel
