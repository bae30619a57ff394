#include "runtime/statement_executor.h"

#include "runtime/block_executor.h"

#include <cmath>
#include <optional>
#include <unordered_set>

#include "expressions/conversions.h"
#include "expressions/evaluator.h"
#include "row_view/name_key.h"
#include "row_view/row_view_ops.h"
#include "runtime/diagnostics.h"
#include "runtime/execution_state.h"
#include "runtime/row_output.h"
#include "unicode/unicode_text.h"

namespace tarnvel {

int64_t saturating_truncate(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0) return INT64_MAX;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(value);  // truncates toward zero
}

std::string statement_snippet(const RuntimeExpression& expression, const RuntimeStatement& statement) {
  if (expression.typed_deferred) return expression.deferred_display_text;
  const uint64_t base = statement.span.start;
  const uint64_t start = expression.span.start > base ? expression.span.start - base : 0;
  const uint64_t end = expression.span.end > base ? expression.span.end - base : 0;
  return snippet_between_chars(statement.display_text, start, end);
}

namespace {

using namespace executor_detail;

// Whether the statement opens a block that an END closes.
bool opens_block(const RuntimeStatement& s) {
  if (const auto* p = payload_as<payload::If>(s)) return p->is_then_do && (s.kind == "IF" || s.kind == "ELSE IF");
  if (const auto* e = payload_as<payload::Else>(s)) return is_inline_do(e->action);
  if (payload_as<payload::Do>(s) != nullptr || payload_as<RuntimeDeferred>(s) != nullptr) return s.kind == "DO";
  return false;
}

bool closes_block(const RuntimeStatement& s) { return payload_as<payload::End>(s) != nullptr && s.kind == "END"; }

}  // namespace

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

// The backend of the general row loop: values read and written through the
// logical row view by name.
struct GeneralBackend {
  ExecutionState& state;
  const StepContext& context;

  Result<bool> condition(const RuntimeExpression& condition) {
    TV_ASSIGN_OR_RETURN(RuntimeValue value, evaluate_expression(*condition.expression, state));
    return coerce_to_boolean(value);
  }

  Status assign(const RuntimeStatement& statement, const payload::Assign& assign, bool wrap) {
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
    TV_ASSIGN_OR_RETURN(RuntimeValue index, evaluate_expression(*element.index.expression, state));
    TV_ASSIGN_OR_RETURN(double subscript, coerce_to_number(index, kNumericCoercion));
    TV_ASSIGN_OR_RETURN(std::string variable, resolve_array_element(state, element.name, subscript));
    return assign_logical_value(state, variable, LogicalValue{std::move(value).value()});
  }

  Status sum(const payload::Sum& sum) {
    const std::string& target = std::visit([](const auto& t) -> const std::string& { return t.name; }, sum.target);
    TV_ASSIGN_OR_RETURN(RuntimeValue increment_value, evaluate_expression(*sum.increment.expression, state));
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
    const double total = increment + base;
    state.sum_accumulators.fill(total_slot, total);
    return assign_logical_value(state, target, LogicalValue{RuntimeValue::number(total)});
  }

  Status output(const payload::Output& output) {
    if (output.targets.empty()) return emit_output_row(context, std::nullopt, state);
    std::vector<std::string> handled;
    for (const RuntimeDatasetReference& reference : output.targets) {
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

  Result<double> loop_bound(const RuntimeExpression& bound) {
    TV_ASSIGN_OR_RETURN(RuntimeValue value, evaluate_expression(*bound.expression, state));
    return coerce_to_number(value, kNumericCoercion);
  }

  Status assign_loop_var(const payload::Do& loop, int64_t n) {
    return assign_logical_value(state, *loop.loop_var, LogicalValue{RuntimeValue::number(static_cast<double>(n))});
  }

  void define_array(const payload::Array& array) { state.arrays.insert_or_assign(array.array_name, array.variables); }
};

}  // namespace

Result<StatementFlags> execute_statements(const std::vector<RuntimeStatement>& statements, ExecutionState& state,
                                          const StepContext& context) {
  GeneralBackend backend{state, context};
  BlockExecutor<GeneralBackend> executor{statements, backend, context.block_ends};
  TV_ASSIGN_OR_RETURN(Outcome outcome, executor.run_block(0, statements.size()));
  return outcome.flags;
}

}  // namespace tarnvel
