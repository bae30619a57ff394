#include "runtime/row_loop.h"

#include <algorithm>
#include <array>
#include <new>
#include <stdexcept>

#include "expressions/conversions.h"
#include "expressions/evaluator.h"
#include "pyref/interpreter_lock.h"
#include "row_cursor/source_cursor.h"
#include "row_view/name_key.h"
#include "row_view/row_view_ops.h"
#include "runtime/diagnostics.h"
#include "runtime/execution_state.h"
#include "runtime/frame/frame_loop.h"
#include "runtime/row_output.h"
#include "runtime/statement_executor.h"
#include "unicode/unicode_text.h"

namespace tarnvel {

namespace {

Err<LoopFailure> value_error(std::string message) {
  return Err<LoopFailure>{LoopFailure(LoopValueError{std::move(message)})};
}
Err<LoopFailure> diagnostic(std::string code, std::string location, std::string message) {
  return Err<LoopFailure>{LoopFailure(LoopDiagnostic{std::move(code), std::move(location), std::move(message)})};
}

constexpr const char* kStepOutOfMemory = "Vorn statement execution failed: out of memory";

}  // namespace

Result<LogicalRowView> build_source_view(ExecutionState& state, const LoadedSource& source,
                                         const std::vector<std::string>& assigned_names) {
  TV_ASSIGN_OR_RETURN(LogicalRowView view, build_cursor_row_view(state.registry, source.cursor));
  for (const std::string& name : assigned_names) {
    auto declared = declare_owned_column(view, name);
    if (!declared.ok()) return fail(display_row_view_error(declared.error()));
  }
  return view;
}

namespace {

// The automatic variables of one BY name: "first.{}", "FIRST.{}", "last.{}"
// and "LAST.{}", built once for the whole loop.
// The upper-case spellings name the same automatic variables as the
// lower-case ones whenever their normalised keys are equal (they differ only
// in letter case, which the view's keys do not keep); writing them again
// would store the same value under the same key, so they are written only
// when their keys differ.
struct ByFlagNames {
  std::string first_lower, first_upper, last_lower, last_upper;
  bool first_upper_differs = true;
  bool last_upper_differs = true;
};

bool same_key(std::string_view a, std::string_view b) { return NameKey(a).view() == NameKey(b).view(); }

bool holds_missing(const ColumnValueRef& ref) {
  switch (ref.kind) {
    case ColumnValueRef::Kind::SourceScalar:
      return ref.source_scalar().is_null();
    case ColumnValueRef::Kind::SourceCell:
      return false;
    case ColumnValueRef::Kind::Owned:
    case ColumnValueRef::Kind::Automatic:
      break;
  }
  const auto* scalar = std::get_if<RuntimeValue>(&ref.stored->value);
  return scalar != nullptr && scalar->is_null();
}

// The scalar a lookup holds, or null for a nested cell.
const RuntimeValue* held_scalar(const ColumnValueRef& ref) {
  switch (ref.kind) {
    case ColumnValueRef::Kind::SourceScalar:
      return &ref.source_scalar();
    case ColumnValueRef::Kind::SourceCell:
      return nullptr;
    case ColumnValueRef::Kind::Owned:
    case ColumnValueRef::Kind::Automatic:
      break;
  }
  return std::get_if<RuntimeValue>(&ref.stored->value);
}

struct RowLoop {
  const RowLoopInput& input;
  ExecutionState& state;
  uint64_t row_counter = 0;
  uint64_t total_rows = 0;
  std::vector<ByFlagNames> by_flag_names;
  // Per RETAIN name, its entry in state.retained_values once it has one
  // (entries are never removed during the call, and stay where they are).
  std::vector<RuntimeValue*> retained;
  // The rows of the current source that passed the snapshot check, the
  // latest three: the next row of one row is the previous row of the row
  // two rows on. The check's outcome for a row does not change while a
  // source runs (its source bindings and cursors stay as they are).
  std::array<std::optional<uint64_t>, 3> checked_rows;
  InterruptPoll interrupts;

  RowLoop(const RowLoopInput& input, ExecutionState& state) : input(input), state(state) {
    for (const std::string& name : input.scan.by_names) {
      ByFlagNames names{"first." + name, "FIRST." + name, "last." + name, "LAST." + name};
      names.first_upper_differs = !same_key(names.first_lower, names.first_upper);
      names.last_upper_differs = !same_key(names.last_lower, names.last_upper);
      by_flag_names.push_back(std::move(names));
    }
    retained.assign(input.scan.retain_names.size(), nullptr);
  }

  Status set_bool(const std::string& name, bool value) {
    return set_automatic_value(state, name, LogicalValue{RuntimeValue::boolean(value)});
  }

  RuntimeValue* retained_value(size_t i) {
    if (retained[i] == nullptr) {
      auto found = state.retained_values.find(input.scan.retain_names[i]);
      if (found != state.retained_values.end()) retained[i] = &found->second;
    }
    return retained[i];
  }

  // A retained name whose value is absent or missing gets the value saved
  // on the last row that ran the statements. The value is looked at in
  // place; a nested cell or any other value is left alone.
  Status restore_retained() {
    const std::vector<std::string>& names = input.scan.retain_names;
    for (size_t i = 0; i < names.size(); ++i) {
      ColumnValueRef current;
      auto found = lookup_logical_value_into(*state.row_view, names[i], current);
      if (!found.ok()) return fail(display_row_view_error(found.error()));
      if (found.value() && !holds_missing(current)) continue;
      const RuntimeValue* saved = retained_value(i);
      if (saved == nullptr) continue;
      TV_TRY_STATUS(assign_logical_value(state, names[i], LogicalValue{*saved}));
    }
    return ok_status();
  }

  Status save_retained() {
    const std::vector<std::string>& names = input.scan.retain_names;
    for (size_t i = 0; i < names.size(); ++i) {
      ColumnValueRef current;
      auto found = lookup_logical_value_into(*state.row_view, names[i], current);
      if (!found.ok()) return fail(display_row_view_error(found.error()));
      if (!found.value()) continue;
      const RuntimeValue* scalar = held_scalar(current);
      if (scalar == nullptr) return fail("RETAIN value for column '" + names[i] + "' must be scalar");
      if (RuntimeValue* saved = retained_value(i)) {
        *saved = *scalar;
      } else {
        state.retained_values.insert_or_assign(names[i], *scalar);
      }
    }
    return ok_status();
  }

  // Whether the BY variable holds the same value on `other_row` as on this
  // row, as a snapshot of the view on that row would see it (source values
  // only). The snapshot's checks of `other_row` are made once per row.
  Result<bool> same_as_row(const std::string& name, const std::optional<ColumnValueRef>& here, uint64_t other_row,
                           bool& row_checked) {
    if (!row_checked && std::find(checked_rows.begin(), checked_rows.end(), other_row) == checked_rows.end()) {
      auto checked = check_row_for_snapshot(*state.row_view, other_row);
      if (!checked.ok()) return fail(display_row_view_error(checked.error()));
      std::rotate(checked_rows.begin(), checked_rows.begin() + 1, checked_rows.end());
      checked_rows.back() = other_row;
    }
    row_checked = true;
    std::optional<ColumnValueRef> there(std::in_place);
    auto found = lookup_logical_value_at_row(*state.row_view, name, other_row, *there);
    if (!found.ok()) return fail(display_row_view_error(found.error()));
    if (!found.value()) there.reset();
    return compare_column_between_rows(here, std::move(there), name, kByContext);
  }

  Status set_by_flags(uint64_t row, uint64_t row_count) {
    bool previous_checked = false;
    bool next_checked = false;
    for (size_t i = 0; i < input.scan.by_names.size(); ++i) {
      const std::string& name = input.scan.by_names[i];
      std::optional<ColumnValueRef> here(std::in_place);
      auto found = lookup_logical_value_into(*state.row_view, name, *here);
      if (!found.ok()) return fail(display_row_view_error(found.error()));
      if (!found.value()) here.reset();
      bool first = true;
      bool last = true;
      if (row > 0) {
        TV_ASSIGN_OR_RETURN(bool same, same_as_row(name, here, row - 1, previous_checked));
        first = !same;
      }
      if (row + 1 < row_count) {
        TV_ASSIGN_OR_RETURN(bool same, same_as_row(name, here, row + 1, next_checked));
        last = !same;
      }
      const ByFlagNames& flags = by_flag_names[i];
      TV_TRY_STATUS(set_bool(flags.first_lower, first));
      if (flags.first_upper_differs) TV_TRY_STATUS(set_bool(flags.first_upper, first));
      TV_TRY_STATUS(set_bool(flags.last_lower, last));
      if (flags.last_upper_differs) TV_TRY_STATUS(set_bool(flags.last_upper, last));
    }
    return ok_status();
  }

  Status mark_error() {
    return set_automatic_value(state, "_ERROR_", LogicalValue{RuntimeValue::number(1.0)});
  }

  // Runs one source; returns true when STOP ended the loop.
  Result<bool, LoopFailure> run_source(const LoadedSource& source) {
    Result<LogicalRowView> built = build_source_view(state, source, input.assigned_names);
    if (!built.ok()) return value_error(std::move(built).error());
    const size_t base_count = built.value().bindings.size();
    state.row_view = std::move(built).value();
    checked_rows.fill(std::nullopt);

    const std::string lower_name = unicode::to_lower(source.name);
    const std::string* own_in_var = nullptr;
    if (auto found = input.scan.in_var_by_dataset.find(lower_name); found != input.scan.in_var_by_dataset.end())
      own_in_var = &found->second;

    const uint64_t row_count = source.cursor->row_count;
    for (uint64_t row = 0; row < row_count; ++row) {
      if (interrupts.poll()) return Err<LoopFailure>{LoopFailure(LoopInterrupted{})};
      state.current_row = row;
      reset_view_for_row(*state.row_view, row, base_count);
      ++row_counter;
      if (Status begun = begin_row_iteration(state, static_cast<int64_t>(row_counter)); !begun.ok())
        return value_error(std::move(begun).error());

      Status automatic = set_row_automatics(source, own_in_var, row, row_count);
      if (!automatic.ok()) return value_error(std::move(automatic).error());

      // The step WHERE.
      if (const auto* deferred = std::get_if<RuntimeDeferred>(&input.scan.step_where)) {
        if (Status marked = mark_error(); !marked.ok()) return value_error(std::move(marked).error());
        auto [code, message] =
            expression_error_diagnostic(deferred->display_text, deferred->native_cause, deferred->where_syntax_summary);
        return diagnostic(std::move(code), "where", std::move(message));
      }
      if (const auto* where = std::get_if<StepWhereEvaluated>(&input.scan.step_where)) {
        Result<bool> keep = evaluate_condition(*where->condition->expression, state);
        if (!keep.ok()) {
          if (Status marked = mark_error(); !marked.ok()) return value_error(std::move(marked).error());
          const RuntimeExpression& condition = *where->condition;
          auto [code, message] = expression_error_diagnostic(
              statement_snippet(condition, *where->statement), keep.error(),
              condition.typed_deferred ? condition.deferred_where_syntax_summary : std::string());
          return diagnostic(std::move(code), "where", std::move(message));
        }
        if (!keep.value()) continue;
      }

      Result<StatementFlags> outcome = execute_statements(input.program.statements, state, input.context);
      if (!outcome.ok()) {
        if (Status marked = mark_error(); !marked.ok()) return value_error(std::move(marked).error());
        return diagnostic("RUNTIME_EXPRESSION_EVALUATION_ERROR", "statement",
                          "Vorn statement execution failed: " + outcome.error());
      }
      if (Status saved = save_retained(); !saved.ok()) return value_error(std::move(saved).error());
      if (!outcome.value().deleted && !input.program.suppress_implicit_output) {
        std::optional<std::string_view> target;
        if (input.program.default_target) target = *input.program.default_target;
        Status emitted = target ? emit_output_row(input.context, target, state)
                                : Status(fail("No default output target is declared"));
        if (!emitted.ok())
          return diagnostic("RUNTIME_EXPRESSION_EVALUATION_ERROR", "output",
                            "Vorn output projection failed: " + emitted.error());
      }
      if (outcome.value().stopped) return true;
    }
    return false;
  }

  Status set_row_automatics(const LoadedSource& source, const std::string* own_in_var, uint64_t row,
                            uint64_t row_count) {
    for (const std::string& in_var : input.scan.in_vars) TV_TRY_STATUS(set_bool(in_var, false));
    if (own_in_var != nullptr) TV_TRY_STATUS(set_bool(*own_in_var, true));
    if (input.scan.indsname_var)
      TV_TRY_STATUS(set_automatic_value(state, *input.scan.indsname_var, LogicalValue{RuntimeValue::text(source.name)}));
    if (input.scan.end_var) TV_TRY_STATUS(set_bool(*input.scan.end_var, total_rows != 0 && row_counter == total_rows));
    TV_TRY_STATUS(restore_retained());
    if (!input.scan.by_names.empty()) TV_TRY_STATUS(set_by_flags(row, row_count));
    return ok_status();
  }
};

}  // namespace

namespace {

Result<void, LoopFailure> run_general_loop(const RowLoopInput& input, ExecutionState& state) {
  RowLoop loop(input, state);
  if (input.scan.end_var) {
    for (const LoadedSource& source : input.sources) loop.total_rows += source.cursor->row_count;
  }
  for (const LoadedSource& source : input.sources) {
    Result<bool, LoopFailure> stopped = loop.run_source(source);
    if (!stopped.ok()) return Err<LoopFailure>{std::move(stopped).error()};
    if (stopped.value()) break;
  }
  return Result<void, LoopFailure>();
}

}  // namespace

Result<void, LoopFailure> run_row_loop(const RowLoopInput& input, ExecutionState& state) {
  // Memory that runs out where no code of the step reports it itself (a
  // value copied, a queue or a buffer grown) ends the step with a
  // diagnostic, the same in either loop; everything the loop held is
  // released on the way out.
  try {
    if (general_loop_requested()) return run_general_loop(input, state);
    FrameStepPtr step = compile_frame_step(input, state);
    return run_frame_loop(*step, input, state);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return diagnostic("RUNTIME_EXPRESSION_EVALUATION_ERROR", "statement", kStepOutOfMemory);
}

}  // namespace tarnvel
