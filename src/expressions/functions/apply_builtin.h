// apply(): calls a host callable from the apply registry.
#pragma once

#include <span>
#include <string>

#include "expressions/functions/builtin_args.h"

namespace tarnvel {

// `labels` holds one text per argument after the first (the evaluator builds them).
BuiltinResult builtin_apply(BuiltinArgs args, std::span<const std::string> labels, ExecutionState& state);

}  // namespace tarnvel
