// Runs the statements that act on a row: assignments, SUM, OUTPUT, IF /
// ELSE IF / ELSE chains with inline actions and DO blocks, subsetting IF,
// iterative DO loops, ARRAY definitions, DELETE, STOP and END.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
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

template <typename T>
const T* payload_as(const RuntimeStatement& statement) {
  return std::get_if<T>(&statement.payload);
}

// The statement of an inline action (after THEN or ELSE), or null for none
// or a deferred one.
inline const RuntimeStatement* inline_statement(const std::optional<RuntimeInlineAction>& action) {
  if (!action) return nullptr;
  if (auto* statement = std::get_if<std::unique_ptr<RuntimeStatement>>(&action->action)) return statement->get();
  return nullptr;
}

// An inline action that is a DO statement (THEN DO, ELSE DO).
inline bool is_inline_do(const std::optional<RuntimeInlineAction>& action) {
  const RuntimeStatement* statement = inline_statement(action);
  return statement != nullptr && statement->kind == "DO";
}

// For each statement that opens a block, the END that closes it (the list's
// size when there is none); kUnknownBlockEnd for the other positions.
inline constexpr size_t kUnknownBlockEnd = static_cast<size_t>(-1);
std::vector<size_t> matching_block_ends(const std::vector<RuntimeStatement>& statements);
size_t scan_matching_end(const std::vector<RuntimeStatement>& statements, size_t open);

// The snippet of an expression within its statement's display text, for messages.
std::string statement_snippet(const RuntimeExpression& expression, const RuntimeStatement& statement);

// A float bound truncated toward zero and saturated to the signed 64-bit range (NaN as 0).
int64_t saturating_truncate(double value);

}  // namespace tarnvel
