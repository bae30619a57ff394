// apply(): calls a host callable from the apply registry.
#pragma once

#include <span>
#include <string>

#include "expressions/functions/builtin_args.h"
#include "pyref/py_ref.h"

namespace tarnvel {

// `labels` holds one text per argument after the first (the evaluator builds them).
BuiltinResult builtin_apply(BuiltinArgs args, std::span<const std::string> labels, ExecutionState& state);

// builtin_apply() once the name (its first argument, as text) has been found
// in the registry: `callable` is the registry's entry for `name`, and
// `values` are the arguments after the name; the result goes into `out`
// (which keeps its storage where it can; left alone on failure). For a
// caller that finds the entry once for many calls.
Status call_apply_into(const std::string& name, const PyRef& callable, BuiltinArgs values,
                       std::span<const std::string> labels, ExecutionState& state, RuntimeValue& out);

}  // namespace tarnvel
