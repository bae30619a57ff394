// The control flow of a statement list, shared by the row loops: IF / ELSE
// IF / ELSE chains with inline actions and DO blocks, subsetting IF,
// iterative DO loops, DELETE, STOP and END. What a statement does to values
// (conditions, assignments, SUM, OUTPUT, loop bounds and variables, ARRAY
// definitions) is the backend's, so that every row loop takes the same
// branches and gives the same messages.
//
// A backend provides:
//   Result<bool> condition(const RuntimeExpression&);
//   Status assign(const RuntimeStatement&, const payload::Assign&, bool wrap);
//   Status sum(const payload::Sum&);
//   Status output(const payload::Output&);
//   Result<double> loop_bound(const RuntimeExpression&);   // evaluated and coerced
//   Status assign_loop_var(const payload::Do&, int64_t n);
//   void define_array(const payload::Array&);
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime_program.h"
#include "runtime/statement_executor.h"
#include "support/result.h"

namespace tarnvel {
namespace executor_detail {

struct Outcome {
  size_t next = 0;
  StatementFlags flags;
};

template <typename T>
const T* payload_as(const RuntimeStatement& statement) {
  return std::get_if<T>(&statement.payload);
}

inline const RuntimeStatement* inline_statement(const std::optional<RuntimeInlineAction>& action) {
  if (!action) return nullptr;
  if (auto* statement = std::get_if<std::unique_ptr<RuntimeStatement>>(&action->action)) return statement->get();
  return nullptr;
}

inline bool is_inline_do(const std::optional<RuntimeInlineAction>& action) {
  const RuntimeStatement* statement = inline_statement(action);
  return statement != nullptr && statement->kind == "DO";
}

// Nested blocks and loops run by recursion; a program nesting thousands of
// them would otherwise exhaust the stack.
constexpr size_t kMaxBlockDepth = 256;

template <typename Backend>
struct BlockExecutor {
  using Statements = std::vector<RuntimeStatement>;
  const Statements& statements;
  Backend& backend;
  const std::vector<size_t>& block_ends;
  size_t block_depth = 0;

  Result<Outcome> run_block(size_t start, size_t end) {
    if (block_depth >= kMaxBlockDepth)
      return fail("statement blocks are nested more than " + std::to_string(kMaxBlockDepth) + " levels deep");
    ++block_depth;
    Result<Outcome> outcome = run_block_statements(start, end);
    --block_depth;
    return outcome;
  }

  Result<Outcome> run_block_statements(size_t start, size_t end);

  // The END that closes the block opened at `open` before `end`, or nullopt.
  // The scan from `open` only ever stops earlier when `end` is nearer, so
  // the END found over the whole list, computed once per step, serves.
  std::optional<size_t> find_matching_end(size_t open, size_t end) const {
    size_t found = block_ends.size() == statements.size() ? block_ends[open] : kUnknownBlockEnd;
    if (found == kUnknownBlockEnd) found = scan_matching_end(statements, open);
    if (found >= end) return std::nullopt;
    return found;
  }

  Result<bool> condition_value(const RuntimeExpression& condition) { return backend.condition(condition); }

  Status execute_inline_action(const RuntimeInlineAction& action, StatementFlags& flags) {
    if (const auto* deferred = std::get_if<RuntimeDeferred>(&action.action)) return fail(deferred->native_cause);
    const RuntimeStatement& statement = *std::get<std::unique_ptr<RuntimeStatement>>(action.action);
    if (const auto* assign = payload_as<payload::Assign>(statement)) return backend.assign(statement, *assign, false);
    if (const auto* sum = payload_as<payload::Sum>(statement)) return backend.sum(*sum);
    if (const auto* output = payload_as<payload::Output>(statement)) return backend.output(*output);
    if (payload_as<payload::Delete>(statement) != nullptr) {
      flags.deleted = true;
      return ok_status();
    }
    if (payload_as<payload::Stop>(statement) != nullptr) {
      flags.stopped = true;
      return ok_status();
    }
    if (const auto* deferred = payload_as<RuntimeDeferred>(statement)) return fail(deferred->native_cause);
    return fail("unsupported typed inline action kind: " + statement.kind);
  }

  Result<StatementFlags> execute_iterative_do(const payload::Do& loop, size_t body_start, size_t body_end) {
    TV_ASSIGN_OR_RETURN(double start_number, backend.loop_bound(*loop.start));
    TV_ASSIGN_OR_RETURN(double end_number, backend.loop_bound(*loop.end));
    const int64_t first = saturating_truncate(start_number);
    const int64_t last = saturating_truncate(end_number);
    if (last < first) return StatementFlags{};
    for (int64_t n = first;; ++n) {
      TV_TRY_STATUS(backend.assign_loop_var(loop, n));
      TV_ASSIGN_OR_RETURN(Outcome outcome, run_block(body_start, body_end));
      if (outcome.flags.deleted || outcome.flags.stopped) return outcome.flags;
      if (n == last) break;  // also ends a loop whose bound is the largest integer
    }
    return StatementFlags{};
  }

  static bool full_loop(const payload::Do& loop) { return loop.loop_var && loop.start && loop.end; }
  static bool no_loop(const payload::Do& loop) { return !loop.loop_var && !loop.start && !loop.end; }

  Result<StatementFlags> execute_do_action(const std::optional<RuntimeInlineAction>& action, size_t body_start,
                                           size_t body_end) {
    auto plain_block = [&]() -> Result<StatementFlags> {
      TV_ASSIGN_OR_RETURN(Outcome outcome, run_block(body_start, body_end));
      return outcome.flags;
    };
    if (!action) return plain_block();
    if (const auto* deferred = std::get_if<RuntimeDeferred>(&action->action)) return fail(deferred->native_cause);
    const RuntimeStatement& statement = *std::get<std::unique_ptr<RuntimeStatement>>(action->action);
    if (statement.kind != "DO") return plain_block();
    if (const auto* loop = payload_as<payload::Do>(statement)) {
      if (full_loop(*loop)) return execute_iterative_do(*loop, body_start, body_end);
      if (no_loop(*loop)) return plain_block();
      return fail("invalid typed DO action");
    }
    if (const auto* deferred = payload_as<RuntimeDeferred>(statement)) return fail(deferred->native_cause);
    return fail("invalid typed DO action");
  }

  static void add_flags(StatementFlags& into, const StatementFlags& from) {
    into.deleted = into.deleted || from.deleted;
    into.stopped = into.stopped || from.stopped;
  }

  // Runs the taken branch of an IF or ELSE IF at `i`; returns the position after it.
  Result<size_t> run_taken_if(size_t i, size_t end, const payload::If& branch, const char* missing_end,
                              StatementFlags& flags) {
    if (!branch.is_then_do) {
      if (branch.then_action) TV_TRY_STATUS(execute_inline_action(*branch.then_action, flags));
      return i + 1;
    }
    std::optional<size_t> matching = find_matching_end(i, end);
    if (!matching) return fail(missing_end);
    TV_ASSIGN_OR_RETURN(StatementFlags inner, execute_do_action(branch.then_action, i + 1, *matching));
    add_flags(flags, inner);
    return *matching + 1;
  }

  Result<size_t> pass_over_if(size_t i, size_t end, const payload::If& branch, const char* missing_end) {
    if (!branch.is_then_do) return i + 1;
    std::optional<size_t> matching = find_matching_end(i, end);
    if (!matching) return fail(missing_end);
    return *matching + 1;
  }

  // An IF (or an ELSE IF outside a chain) at `i` and the ELSE IF / ELSE
  // statements that follow it. Returns the position reached.
  Result<size_t> run_if_chain(size_t i, size_t end, const payload::If& head, StatementFlags& flags) {
    if (head.is_subset && !head.then_action && !head.is_then_do) {
      TV_ASSIGN_OR_RETURN(bool keep, condition_value(head.condition));
      if (!keep) flags.deleted = true;
      return i + 1;
    }
    TV_ASSIGN_OR_RETURN(bool taken, condition_value(head.condition));
    size_t j = 0;
    if (taken) {
      TV_ASSIGN_OR_RETURN(j, run_taken_if(i, end, head, "IF THEN DO block missing matching END", flags));
    } else {
      TV_ASSIGN_OR_RETURN(j, pass_over_if(i, end, head, "IF THEN DO block missing matching END"));
    }
    while (j < end) {
      const RuntimeStatement& s = statements[j];
      if (s.kind == "ELSE IF") {
        if (const auto* branch = payload_as<payload::If>(s)) {
          const char* missing = "ELSE IF THEN DO block missing matching END";
          if (taken) {
            TV_ASSIGN_OR_RETURN(j, pass_over_if(j, end, *branch, missing));
          } else {
            TV_ASSIGN_OR_RETURN(bool value, condition_value(branch->condition));
            if (value) {
              TV_ASSIGN_OR_RETURN(j, run_taken_if(j, end, *branch, missing, flags));
              taken = true;
            } else {
              TV_ASSIGN_OR_RETURN(j, pass_over_if(j, end, *branch, missing));
            }
          }
          if (flags.deleted || flags.stopped) return j;
          continue;
        }
        if (const auto* deferred = payload_as<RuntimeDeferred>(s)) {
          if (!taken) return fail(deferred->native_cause);
          ++j;
          continue;
        }
        return j;
      }
      if (s.kind == "ELSE") {
        if (const auto* other = payload_as<payload::Else>(s)) {
          if (!other->action) return j + 1;
          if (is_inline_do(other->action)) {
            std::optional<size_t> matching = find_matching_end(j, end);
            if (!matching) return fail("ELSE DO block missing matching END");
            if (!taken) {
              TV_ASSIGN_OR_RETURN(StatementFlags inner, execute_do_action(other->action, j + 1, *matching));
              add_flags(flags, inner);
            }
            return *matching + 1;
          }
          if (!taken) TV_TRY_STATUS(execute_inline_action(*other->action, flags));
          return j + 1;
        }
        if (const auto* deferred = payload_as<RuntimeDeferred>(s)) {
          if (!taken) return fail(deferred->native_cause);
          return j + 1;
        }
        return j;
      }
      return j;
    }
    return j;
  }
};

template <typename Backend>
Result<Outcome> BlockExecutor<Backend>::run_block_statements(size_t start, size_t end) {
  Outcome outcome;
  size_t i = start;
  while (i < end) {
    const RuntimeStatement& statement = statements[i];
    StatementFlags& flags = outcome.flags;
    switch (statement.payload.index()) {
      case 3:  // Assign
        TV_TRY_STATUS(backend.assign(statement, std::get<payload::Assign>(statement.payload), true));
        ++i;
        break;
      case 4:  // Sum
        TV_TRY_STATUS(backend.sum(std::get<payload::Sum>(statement.payload)));
        ++i;
        break;
      case 8:  // Output
        TV_TRY_STATUS(backend.output(std::get<payload::Output>(statement.payload)));
        ++i;
        break;
      case 9: {  // If
        TV_ASSIGN_OR_RETURN(i, run_if_chain(i, end, std::get<payload::If>(statement.payload), flags));
        break;
      }
      case 10:  // Else outside a chain: passed over with the statement after it
        i += 2;
        break;
      case 11: {  // Do
        const auto& loop = std::get<payload::Do>(statement.payload);
        std::optional<size_t> matching = find_matching_end(i, end);
        if (!matching) return fail("DO statement missing matching END");
        if (full_loop(loop)) {
          TV_ASSIGN_OR_RETURN(StatementFlags inner, execute_iterative_do(loop, i + 1, *matching));
          add_flags(flags, inner);
        } else if (no_loop(loop)) {
          return fail("unsupported DO statement: " + statement.display_text);
        } else {
          return fail("invalid typed DO loop specification");
        }
        i = *matching + 1;
        break;
      }
      case 12: {  // Array
        const auto& array = std::get<payload::Array>(statement.payload);
        backend.define_array(array);
        ++i;
        break;
      }
      case 13:  // Delete
        flags.deleted = true;
        outcome.next = i + 1;
        return outcome;
      case 14:  // Stop
        flags.stopped = true;
        outcome.next = i + 1;
        return outcome;
      case 15:  // End ends the range
        outcome.next = i + 1;
        return outcome;
      case 18: {  // Deferred
        const auto& deferred = std::get<RuntimeDeferred>(statement.payload);
        if (statement.kind == "ASSIGN")
          return fail("assignment expression failed: '" + statement.display_text + "': " + deferred.native_cause);
        if (statement.kind == "DO" && !find_matching_end(i, end)) return fail("DO statement missing matching END");
        return fail(deferred.native_cause);
      }
      default:  // statements that configure the step do nothing here
        ++i;
        break;
    }
    if (flags.deleted || flags.stopped) {
      outcome.next = i;
      return outcome;
    }
  }
  outcome.next = end;
  return outcome;
}


}  // namespace executor_detail
}  // namespace tarnvel
