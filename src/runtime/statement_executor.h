// Runs the statements that act on a row: assignments, SUM, OUTPUT, IF /
// ELSE IF / ELSE chains with inline actions and DO blocks, subsetting IF,
// iterative DO loops, ARRAY definitions, DELETE, STOP and END.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/runtime_program.h"
#include "runtime/step_context.h"
#include "support/result.h"

namespace tarnvel {

struct ExecutionState;

struct StatementFlags {
  bool deleted = false;  // DELETE ran, or a subsetting IF was false
  bool stopped = false;  // STOP ran
};

Result<StatementFlags> execute_statements(const std::vector<RuntimeStatement>& statements, ExecutionState& state,
                                          const StepContext& context);

// The snippet of an expression within its statement's display text, for messages.
std::string statement_snippet(const RuntimeExpression& expression, const RuntimeStatement& statement);

// A float bound truncated toward zero and saturated to the signed 64-bit range (NaN as 0).
int64_t saturating_truncate(double value);

}  // namespace tarnvel
