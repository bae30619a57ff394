/*
 * Runs a step's lowered statements for one row. Executor walks the flat statement list by index. A
 * block (IF THEN DO, ELSE DO or DO) is bounded by its matching END, taken from the per-step
 * block_ends or found by scan_matching_end, and its body runs through a recursive run_block call
 * limited to kMaxBlockDepth levels. Each range returns an Outcome whose flags record DELETE and
 * STOP; once either flag is set, every enclosing range stops too, and execute_statements hands the
 * flags back to the row loop.
 */
#include "runtime/statement_executor.h"

#include <cmath>
#include <optional>
#include <unordered_set>

#include "expressions/conversions.h"
#include "expressions/evaluator.h"
#include "expressions/ordered_arithmetic.h"
#include "pyref/interpreter_lock.h"
#include "row_view/name_key.h"
#include "row_view/row_view_ops.h"
#include "runtime/diagnostics.h"
#include "runtime/execution_state.h"
#include "runtime/row_output.h"
#include "unicode/unicode_text.h"

namespace tarnvel {

// Turns a DO bound into an integer: NaN gives 0, values at or beyond plus or minus 2^63 clamp to
// the int64 limits, and other values truncate, so 3.9 gives 3 and -3.9 gives -3.
int64_t saturating_truncate(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0) return INT64_MAX;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(value);  // truncates toward zero
}

// Span offsets are made relative to the statement's start and clamped at 0; for example, a
// statement at 100 with its expression at 104 to 109 yields characters 4 to 9 of display_text. A
// deferred expression uses its own stored text instead.
std::string statement_snippet(const RuntimeExpression& expression, const RuntimeStatement& statement) {
  if (expression.typed_deferred) return expression.deferred_display_text;
  const uint64_t base = statement.span.start;
  const uint64_t start = expression.span.start > base ? expression.span.start - base : 0;
  const uint64_t end = expression.span.end > base ? expression.span.end - base : 0;
  return snippet_between_chars(statement.display_text, start, end);
}

namespace {

// Iterations of a DO loop from which it looks for the user's interrupt.
constexpr uint64_t kPolledIterations = 4096;

using Statements = std::vector<RuntimeStatement>;

// next is the position just after where the range stopped: after a DELETE, STOP or END, or at the
// range's end.
struct Outcome {
  size_t next = 0;
  StatementFlags flags;
};

// Nested blocks and loops run by recursion; a program nesting thousands of
// them would otherwise exhaust the stack.
constexpr size_t kMaxBlockDepth = 256;

// Whether the statement opens a block that an END closes.
bool opens_block(const RuntimeStatement& s) {
  // An IF payload opens a block only with THEN DO and the IF or ELSE IF keyword. A DO payload,
  // plain or deferred, opens one only under the DO keyword, so deferred statements of other kinds
  // never change the depth.
  if (const auto* p = payload_as<payload::If>(s)) return p->is_then_do && (s.kind == "IF" || s.kind == "ELSE IF");
  if (const auto* e = payload_as<payload::Else>(s)) return is_inline_do(e->action);
  if (payload_as<payload::Do>(s) != nullptr || payload_as<RuntimeDeferred>(s) != nullptr) return s.kind == "DO";
  return false;
}

bool closes_block(const RuntimeStatement& s) { return payload_as<payload::End>(s) != nullptr && s.kind == "END"; }

}  // namespace

// Counts nesting depth from the opener and returns statements.size() when no END closes it. For
// example, with DO, IF THEN DO, END, END at positions 0 to 3, a scan from 0 returns 3.
size_t scan_matching_end(const std::vector<RuntimeStatement>& statements, size_t open) {
  size_t depth = 1;
  for (size_t k = open + 1; k < statements.size(); ++k) {
    if (opens_block(statements[k])) {
      ++depth;
    } else if (closes_block(statements[k]) && --depth == 0) {
      return k;
    }
  }
  return statements.size();
}

std::vector<size_t> matching_block_ends(const std::vector<RuntimeStatement>& statements) {
  // Bracket matching in one pass gives, for every opening statement, the END
  // that the scan from it would reach. Other positions are marked unknown
  // and scanned on demand.
  std::vector<size_t> ends(statements.size(), kUnknownBlockEnd);
  // A stack of still-open positions: an END with nothing open is ignored, and an opener left
  // unclosed keeps statements.size(), exactly as scan_matching_end would return.
  std::vector<size_t> open;
  for (size_t k = 0; k < statements.size(); ++k) {
    if (opens_block(statements[k])) {
      ends[k] = statements.size();
      open.push_back(k);
    } else if (closes_block(statements[k]) && !open.empty()) {
      ends[open.back()] = k;
      open.pop_back();
    }
  }
  return ends;
}

namespace {

struct Executor {
  const Statements& statements;
  ExecutionState& state;
  const StepContext& context;
  size_t block_depth = 0;

  Result<Outcome> run_block(size_t start, size_t end) {
    // The depth counter is restored after the call whether it succeeded or failed, so sibling
    // blocks start from the same depth.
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
    // block_ends is used only when its size matches this list; a list of any other size is scanned
    // instead.
    size_t found = context.block_ends.size() == statements.size() ? context.block_ends[open] : kUnknownBlockEnd;
    if (found == kUnknownBlockEnd) found = scan_matching_end(statements, open);
    if (found >= end) return std::nullopt;
    return found;
  }

  Result<bool> condition_value(const RuntimeExpression& condition) {
    TV_ASSIGN_OR_RETURN(RuntimeValue value, evaluate_expression(*condition.expression, state));
    return coerce_to_boolean(value);
  }

  // With wrap set (a top-level assignment), an evaluation failure is prefixed with the
  // expression's snippet; inline actions pass false and get the raw error. Failures in the
  // subscript are passed on unwrapped in both cases.
  Status execute_assign(const RuntimeStatement& statement, const payload::Assign& assign, bool wrap) {
    Result<RuntimeValue> value = evaluate_expression(*assign.value.expression, state);
    if (!value.ok()) {
      if (!wrap) return fail(std::move(value).error());
      return fail("assignment expression failed: '" + statement_snippet(assign.value, statement) +
                  "': " + value.error());
    }
    if (const auto* name = std::get_if<RuntimeNameTarget>(&assign.target)) {
      return assign_logical_value(state, name->name, LogicalValue{std::move(value).value()});
    }
    const auto& element = std::get<RuntimeArrayElementTarget>(assign.target);
    // For an array element, the subscript is coerced to a number and resolved to a variable name,
    // and the value is assigned to that variable.
    TV_ASSIGN_OR_RETURN(RuntimeValue index, evaluate_expression(*element.index.expression, state));
    TV_ASSIGN_OR_RETURN(double subscript, coerce_to_number(index, kNumericCoercion));
    TV_ASSIGN_OR_RETURN(std::string variable, resolve_array_element(state, element.name, subscript));
    return assign_logical_value(state, variable, LogicalValue{std::move(value).value()});
  }

  Status execute_sum(const payload::Sum& sum) {
    // Both target kinds carry a name field; only that name is used here.
    const std::string& target = std::visit([](const auto& t) -> const std::string& { return t.name; }, sum.target);
    TV_ASSIGN_OR_RETURN(RuntimeValue increment_value, evaluate_expression(*sum.increment.expression, state));
    // A missing increment counts as 0.
    double increment = 0.0;
    if (!increment_value.is_null()) {
      Result<double> converted = coerce_to_number(increment_value, kNumericCoercion);
      if (!converted.ok())
        return fail("SUM statement target '" + target + "' requires a numeric increment: " + converted.error());
      increment = converted.value();
    }
    const NameKey key(target);  // trimmed and upper-cased, without allocating
    // The accumulator's slot, found once for the read and the write (an
    // empty slot is no entry).
    NameSlot<double>& total_slot = state.sum_accumulators.slot_for(key.view());
    auto accumulator = [&]() -> double { return total_slot.present ? total_slot.value() : 0.0; };
    TV_ASSIGN_OR_RETURN(NativeValue current, resolve_native_value(state, target));
    double base = 0.0;
    // The base is chosen as follows: an absent target, or a missing stored value not assigned on
    // this row, continues from the accumulator; any other missing value starts from 0; a nested
    // cell fails. For example, with an accumulator of 5, an absent target and an increment of 2,
    // the total is 7.
    if (current.kind == NativeValue::Kind::Absent) {
      base = accumulator();
    } else if (current.cell) {
      return fail("complex access is unsupported for column '" + target +
                  "' during SUM statement: " + nested_cell_error(*current.cell, kScalarConversion));
    } else {
      const RuntimeValue& value = *current.scalar;
      if (value.is_null()) {
        if (current.kind == NativeValue::Kind::Stored && !state.row_assigned.contains(key.view()))
          base = accumulator();
      } else {
        Result<double> converted = coerce_to_number(value, kNumericCoercion);
        if (!converted.ok())
          return fail("SUM statement target '" + target + "' requires a numeric target value: " + converted.error());
        base = converted.value();
      }
    }
    // `target + increment;`: the target's NaN first, whichever road gave
    // the base (the compiler put the operands of a plain + in different
    // orders on the two).
    const double total = add_in_order(base, increment);
    // The total is stored in the accumulator slot as well as the column, so a later SUM that falls
    // back to the accumulator continues from it.
    state.sum_accumulators.fill(total_slot, total);
    return assign_logical_value(state, target, LogicalValue{RuntimeValue::number(total)});
  }

  Status execute_output(const payload::Output& output) {
    // An OUTPUT with no targets writes to the default target.
    if (output.targets.empty()) return emit_output_row(context, std::nullopt, state);
    std::vector<std::string> handled;
    for (const RuntimeDatasetReference& reference : output.targets) {
      // Names are trimmed, upper-cased and stripped of a leading WORK., so "work.a" and "A" count
      // as one target and each target is written at most once per OUTPUT statement.
      std::string name = unicode::to_upper(unicode::trim_white_space(reference.name));
      if (unicode::char_count(name) >= 5 && name.compare(0, 5, "WORK.") == 0) name.erase(0, 5);
      bool seen = false;
      for (const std::string& done : handled) seen = seen || done == name;
      if (seen) continue;
      TV_TRY_STATUS(emit_output_row(context, name, state));
      handled.push_back(std::move(name));
    }
    return ok_status();
  }

  Status execute_inline_action(const RuntimeInlineAction& action, StatementFlags& flags) {
    // A deferred inline action fails with its native cause.
    if (const auto* deferred = std::get_if<RuntimeDeferred>(&action.action)) return fail(deferred->native_cause);
    const RuntimeStatement& statement = *std::get<std::unique_ptr<RuntimeStatement>>(action.action);
    if (const auto* assign = payload_as<payload::Assign>(statement)) return execute_assign(statement, *assign, false);
    if (const auto* sum = payload_as<payload::Sum>(statement)) return execute_sum(*sum);
    if (const auto* output = payload_as<payload::Output>(statement)) return execute_output(*output);
    // DELETE and STOP only set flags here; the callers stop running further statements when they
    // see them.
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

  // Both bounds are evaluated once, the start first, and truncated; the loop variable then takes
  // each integer from first to last inclusive. For example, start 1.7 and end 4.2 give 1, 2, 3, 4.
  // When last is below first, the body never runs and the variable is not assigned.
  Result<StatementFlags> execute_iterative_do(const payload::Do& loop, size_t body_start, size_t body_end) {
    TV_ASSIGN_OR_RETURN(RuntimeValue start_value, evaluate_expression(*loop.start->expression, state));
    TV_ASSIGN_OR_RETURN(double start_number, coerce_to_number(start_value, kNumericCoercion));
    TV_ASSIGN_OR_RETURN(RuntimeValue end_value, evaluate_expression(*loop.end->expression, state));
    TV_ASSIGN_OR_RETURN(double end_number, coerce_to_number(end_value, kNumericCoercion));
    const int64_t first = saturating_truncate(start_number);
    const int64_t last = saturating_truncate(end_number);
    if (last < first) return StatementFlags{};
    // A loop may run long on one row: the user's interrupt ends it (the
    // call then raises it, whatever the row's failure says). Looked for
    // only in long loops, which repay setting up the poll.
    std::optional<InterruptPoll> interrupts;
    // Unsigned subtraction gives the span without signed overflow, even for first INT64_MIN and
    // last INT64_MAX.
    if (static_cast<uint64_t>(last) - static_cast<uint64_t>(first) >= kPolledIterations) interrupts.emplace();
    for (int64_t n = first;; ++n) {
      TV_TRY_STATUS(assign_logical_value(state, *loop.loop_var,
                                         LogicalValue{RuntimeValue::number(static_cast<double>(n))}));
      TV_ASSIGN_OR_RETURN(Outcome outcome, run_block(body_start, body_end));
      // A DELETE or STOP in the body ends the loop and passes its flags up.
      if (outcome.flags.deleted || outcome.flags.stopped) return outcome.flags;
      if (n == last) break;  // also ends a loop whose bound is the largest integer
      if (interrupts && interrupts->poll()) return fail("interrupted");
    }
    return StatementFlags{};
  }

  // full_loop needs all three parts and no_loop needs none; a mix of the two is rejected by the
  // callers.
  static bool full_loop(const payload::Do& loop) { return loop.loop_var && loop.start && loop.end; }
  static bool no_loop(const payload::Do& loop) { return !loop.loop_var && !loop.start && !loop.end; }

  // Runs the body of an IF THEN DO or ELSE DO once, unless its action is a DO with a variable and
  // both bounds, which makes it iterate.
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

  // The flags are OR-combined, so a DELETE or STOP raised in an inner block survives.
  static void add_flags(StatementFlags& into, const StatementFlags& from) {
    into.deleted = into.deleted || from.deleted;
    into.stopped = into.stopped || from.stopped;
  }

  // Runs the taken branch of an IF or ELSE IF at `i`; returns the position after it.
  Result<size_t> run_taken_if(size_t i, size_t end, const payload::If& branch, const char* missing_end,
                              StatementFlags& flags) {
    // A branch without a block runs its inline action, if it has one, and moves on by one
    // statement.
    if (!branch.is_then_do) {
      if (branch.then_action) TV_TRY_STATUS(execute_inline_action(*branch.then_action, flags));
      return i + 1;
    }
    // A block branch runs the statements between the opener and its END, then continues after that
    // END.
    std::optional<size_t> matching = find_matching_end(i, end);
    if (!matching) return fail(missing_end);
    TV_ASSIGN_OR_RETURN(StatementFlags inner, execute_do_action(branch.then_action, i + 1, *matching));
    add_flags(flags, inner);
    return *matching + 1;
  }

  // An untaken branch evaluates nothing; for a block branch, it jumps past the block's END.
  Result<size_t> pass_over_if(size_t i, size_t end, const payload::If& branch, const char* missing_end) {
    if (!branch.is_then_do) return i + 1;
    std::optional<size_t> matching = find_matching_end(i, end);
    if (!matching) return fail(missing_end);
    return *matching + 1;
  }

  // An IF (or an ELSE IF outside a chain) at `i` and the ELSE IF / ELSE
  // statements that follow it. Returns the position reached.
  Result<size_t> run_if_chain(size_t i, size_t end, const payload::If& head, StatementFlags& flags) {
    // A subsetting IF with no action deletes the row when its condition is false; a true condition
    // simply continues.
    if (head.is_subset && !head.then_action && !head.is_then_do) {
      TV_ASSIGN_OR_RETURN(bool keep, condition_value(head.condition));
      if (!keep) flags.deleted = true;
      return i + 1;
    }
    // taken records whether any branch of the chain has run; once it has, later ELSE IF conditions
    // are not evaluated and an ELSE is skipped.
    TV_ASSIGN_OR_RETURN(bool taken, condition_value(head.condition));
    size_t j = 0;
    if (taken) {
      TV_ASSIGN_OR_RETURN(j, run_taken_if(i, end, head, "IF THEN DO block missing matching END", flags));
    } else {
      TV_ASSIGN_OR_RETURN(j, pass_over_if(i, end, head, "IF THEN DO block missing matching END"));
    }
    // The chain continues only over ELSE IF and ELSE statements; any other statement ends it at j,
    // where the caller resumes.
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
          // A taken branch that deleted the row or stopped the step ends the chain at once.
          if (flags.deleted || flags.stopped) return j;
          continue;
        }
        // A deferred ELSE IF fails only when it is reached with no branch taken yet.
        if (const auto* deferred = payload_as<RuntimeDeferred>(s)) {
          if (!taken) return fail(deferred->native_cause);
          ++j;
          continue;
        }
        // An ELSE IF keyword with any other payload ends the chain.
        return j;
      }
      if (s.kind == "ELSE") {
        if (const auto* other = payload_as<payload::Else>(s)) {
          // An ELSE always ends the chain; one without an action does nothing more.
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

Result<Outcome> Executor::run_block_statements(size_t start, size_t end) {
  Outcome outcome;
  size_t i = start;
  while (i < end) {
    const RuntimeStatement& statement = statements[i];
    StatementFlags& flags = outcome.flags;
    // The cases are RuntimeStatementPayload variant indices (3 Assign, 4 Sum, 8 Output, 9 If, 10
    // Else, 11 Do, 12 Array, 13 Delete, 14 Stop, 15 End, 18 RuntimeDeferred); reordering that
    // variant requires renumbering these cases.
    switch (statement.payload.index()) {
      case 3:  // Assign
        TV_TRY_STATUS(execute_assign(statement, std::get<payload::Assign>(statement.payload), true));
        ++i;
        break;
      case 4:  // Sum
        TV_TRY_STATUS(execute_sum(std::get<payload::Sum>(statement.payload)));
        ++i;
        break;
      case 8:  // Output
        TV_TRY_STATUS(execute_output(std::get<payload::Output>(statement.payload)));
        ++i;
        break;
      case 9: {  // If
        TV_ASSIGN_OR_RETURN(i, run_if_chain(i, end, std::get<payload::If>(statement.payload), flags));
        break;
      }
      // This skips the ELSE and the next statement, which may carry i past end; the loop condition
      // then stops the range.
      case 10:  // Else outside a chain: passed over with the statement after it
        i += 2;
        break;
      case 11: {  // Do
        const auto& loop = std::get<payload::Do>(statement.payload);
        // Only an iterative DO runs here. A DO with no loop parts, met as a statement of its own,
        // is rejected, and the body is resumed after its END.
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
        // Reaching an ARRAY statement binds the name to its variable list, replacing any earlier
        // binding of that name.
        state.arrays.insert_or_assign(array.array_name, array.variables);
        ++i;
        break;
      }
      // DELETE and STOP return at once; the remaining statements of every enclosing range are not
      // run.
      case 13:  // Delete
        flags.deleted = true;
        outcome.next = i + 1;
        return outcome;
      case 14:  // Stop
        flags.stopped = true;
        outcome.next = i + 1;
        return outcome;
      // A block's own END lies just past its body range, so an END reached here is one inside this
      // range, and it ends the range.
      case 15:  // End ends the range
        outcome.next = i + 1;
        return outcome;
      case 18: {  // Deferred
        const auto& deferred = std::get<RuntimeDeferred>(statement.payload);
        // A deferred statement always fails the row: an ASSIGN gets the same prefix as
        // execute_assign, and a deferred DO without an END reports the missing END first.
        if (statement.kind == "ASSIGN")
          return fail("assignment expression failed: '" + statement.display_text + "': " + deferred.native_cause);
        if (statement.kind == "DO" && !find_matching_end(i, end)) return fail("DO statement missing matching END");
        return fail(deferred.native_cause);
      }
      // Includes DATA, SET-like sources, WHERE, name lists, LABEL, RENAME, RUN and skipped
      // statements.
      default:  // statements that configure the step do nothing here
        ++i;
        break;
    }
    // Flags set by an IF chain or a DO loop also stop the range, with next at the position
    // reached.
    if (flags.deleted || flags.stopped) {
      outcome.next = i;
      return outcome;
    }
  }
  outcome.next = end;
  return outcome;
}

}  // namespace

Result<StatementFlags> execute_statements(const std::vector<RuntimeStatement>& statements, ExecutionState& state,
                                          const StepContext& context) {
  // Each call gets a fresh Executor starting at depth 0, and the whole list runs as one range.
  Executor executor{statements, state, context};
  TV_ASSIGN_OR_RETURN(Outcome outcome, executor.run_block(0, statements.size()));
  return outcome.flags;
}

}  // namespace tarnvel
