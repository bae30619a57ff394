// The frame loop: the row loop every step runs in. Names are resolved
// once, to variables of a flat per-row frame (one layout per source),
// expressions are compiled to a node array whose common numeric and text
// cases are handled in place, each output target's columns are mapped to
// frame variables once per source, and the statements become blocks of
// operations with their IF chains, DO blocks and loops matched once.
// Values, types, messages and diagnostics are those of the general loop in
// row_loop.cpp and statement_executor.cpp, which stays as the reference the
// tests compare it with, failures included: what has no faster form (nested
// columns read by the program, columns that fail to decode, deferred and
// malformed statements, names that shadow automatic variables, ...) runs
// by the general loop's exact rules inside the frame loop.
// This header is all the rest of the engine sees of this folder: the step
// compiled and run (compiler.h and runner.h say how the other files divide
// the work).
#pragma once

#include <memory>

#include "runtime/row_loop.h"

namespace tarnvel {

struct FrameStep;
struct FrameStepDeleter {
  void operator()(FrameStep* step) const;
};
using FrameStepPtr = std::unique_ptr<FrameStep, FrameStepDeleter>;

// The step compiled for the frame loop. Compiling annotates the lowered
// program (its frame_* fields) and may decode source columns (which the
// loop would decode anyway); it changes nothing else.
FrameStepPtr compile_frame_step(const RowLoopInput& input, ExecutionState& state);

Result<void, LoopFailure> run_frame_loop(FrameStep& step, const RowLoopInput& input, ExecutionState& state);

// TARNVEL_NATIVE_LOOP=general sends every step to the general loop, the
// reference that the tests compare the frame loop with; any other value,
// or none, runs the frame loop.
bool general_loop_requested();

}  // namespace tarnvel
