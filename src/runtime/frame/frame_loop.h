// The frame loop: the row loop for steps whose every name is known before
// the first row. Names are resolved once, to variables of a flat per-row
// frame (one layout per source), expressions are compiled to a node array
// whose common numeric and text cases are handled in place, and each output
// target's columns are mapped to frame variables once per source, and the
// statements become blocks of operations with their IF chains, DO blocks and
// loops matched once. Values, types, messages and diagnostics are those of
// the general loop in row_loop.cpp and statement_executor.cpp; whatever the
// frame loop does not handle (lead()/shift()/apply(), nested columns read
// by the program, names that shadow automatic variables, target WHERE=,
// columns that fail to decode, deferred or unmatched statements, ...)
// sends the whole step to the general loop before any row runs.
// This header is all the rest of the engine sees of this folder: the step
// compiled, run, or left to the general loop (compiler.h and runner.h say
// how the other files divide the work).
#pragma once

#include <memory>

#include "runtime/row_loop.h"

namespace tarnvel {

struct FrameStep;
struct FrameStepDeleter {
  void operator()(FrameStep* step) const;
};
using FrameStepPtr = std::unique_ptr<FrameStep, FrameStepDeleter>;

// The step compiled for the frame loop, or null when it needs the general
// loop. Compiling annotates the lowered program (its frame_* fields) and may
// decode source columns (which the loop would decode anyway); it changes
// nothing else.
FrameStepPtr compile_frame_step(const RowLoopInput& input, ExecutionState& state);

Result<void, LoopFailure> run_frame_loop(FrameStep& step, const RowLoopInput& input, ExecutionState& state);

// Which loop a step takes. The tests compare the two loops through the
// environment: TARNVEL_NATIVE_LOOP=general sends every step to the general
// loop, TARNVEL_NATIVE_LOOP=frame fails a step that the frame loop cannot
// run with the ValueError kFrameLoopRefused; unset, the frame loop runs
// whatever it can.
enum class LoopChoice { Automatic, General, FrameOnly };
LoopChoice loop_choice_from_environment();
inline constexpr const char* kFrameLoopRefused = "the step needs the general row loop";

}  // namespace tarnvel
