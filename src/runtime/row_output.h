// Sends the current row to one output target, applying the target's WHERE=,
// FIRSTOBS= and OBS= before handing the row to its collector.
#pragma once

#include <optional>
#include <string_view>

#include "runtime/step_context.h"
#include "support/result.h"

namespace tarnvel {

struct ExecutionState;

// With no target name the default target is used.
Status emit_output_row(const StepContext& context, std::optional<std::string_view> target, ExecutionState& state);

// Whether the n-th qualifying row (counted from 1) falls in the window of
// FIRSTOBS= (1 when absent) and OBS=, computed without overflow.
bool in_output_window(int64_t n, std::optional<int64_t> firstobs, std::optional<int64_t> obs);

}  // namespace tarnvel
