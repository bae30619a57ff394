// The row loop: runs the step's statements once for every row of every
// registered input source, with the automatic variables, RETAIN, BY-group
// flags, the step WHERE, implicit output and STOP.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "runtime/step_context.h"
#include "runtime/step_setup.h"
#include "support/result.h"

namespace tarnvel {

struct ExecutionState;
struct SourceCursor;

struct LoadedSource {
  std::string name;  // as the SET statement writes it
  std::shared_ptr<SourceCursor> cursor;
};

// How a failure leaves the call: a diagnostic in the result, a ValueError,
// or the exception the call's CallInterruption keeps (the user interrupted).
struct LoopDiagnostic {
  std::string code, location, message;
};
struct LoopValueError {
  std::string message;
};
struct LoopInterrupted {};
using LoopFailure = std::variant<LoopDiagnostic, LoopValueError, LoopInterrupted>;

struct RowLoopInput {
  const RuntimeProgram& program;
  const StepScan& scan;
  const StepContext& context;
  const std::vector<LoadedSource>& sources;
  const std::vector<std::string>& assigned_names;
};

// Polls for interrupts once per row (InterruptPoll); touches Python objects
// only through apply(), so it may run with the interpreter lock released.
Result<void, LoopFailure> run_row_loop(const RowLoopInput& input, ExecutionState& state);

// Builds a source's view and declares the step's owned columns in it.
Result<LogicalRowView> build_source_view(ExecutionState& state, const LoadedSource& source,
                                         const std::vector<std::string>& assigned_names);

}  // namespace tarnvel
