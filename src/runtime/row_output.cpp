/*
 * Sends the current row to one declared output target. The target name, given or taken from the
 * default, is resolved against the declared targets; then the target's options are checked, and
 * its WHERE= is tested against a projected copy of the row view. For targets with FIRSTOBS= or
 * OBS=, a per-target counter kept in state.output_counters decides whether this qualifying row
 * falls in the window. A row that passes goes to append_output_row with both the step's and the
 * target's keep, drop and rename lists.
 */
#include "runtime/row_output.h"

#include "expressions/evaluator.h"
#include "output/row_collection.h"
#include "row_view/row_view_ops.h"
#include "runtime/execution_state.h"
#include "runtime/step_setup.h"
#include "unicode/unicode_text.h"

namespace tarnvel {

// For example, with FIRSTOBS=3 and OBS=2, rows n=3 and n=4 pass (0<2 and 1<2) and n=5 fails (2<2);
// OBS=0 admits no row at all.
bool in_output_window(int64_t n, std::optional<int64_t> firstobs, std::optional<int64_t> obs) {
  const int64_t first = firstobs.value_or(1);
  if (n < first) return false;
  if (!obs) return true;
  // n - first cannot overflow: both are positive and n >= first.
  return n - first < *obs;
}

namespace {

std::string option_failure(std::string_view target_lower, std::string_view message) {
  return "Invalid dataset option for output '" + std::string(target_lower) + "': " + std::string(message);
}

Result<bool> passes_target_where(const StepContext& context, const RuntimeDatasetOptions& options,
                                 const ExecutionState& state) {
  if (!state.row_view) return fail("logical row view is required for output WHERE= evaluation");
  // WHERE= sees the row as this target would receive it: the copy gets the step's projection and
  // then the target's own, so renamed names apply and the state's view is left untouched.
  LogicalRowView projected = *state.row_view;
  auto step = apply_output_projection(projected, context.keep_names, context.drop_names, context.rename_map);
  if (!step.ok()) return fail(display_row_view_error(step.error()));
  auto own = apply_output_projection(projected, options.keep_vars, options.drop_vars, options.rename_map);
  if (!own.ok()) return fail(display_row_view_error(own.error()));
  return evaluate_dataset_where(*options.where_expr, projected);
}

}  // namespace

Status emit_output_row(const StepContext& context, std::optional<std::string_view> target, ExecutionState& state) {
  std::string_view given;
  if (target) {
    given = *target;
  } else if (context.default_target) {
    given = *context.default_target;
  } else {
    return fail("No default output target is declared");
  }
  // The resolved name must match a declared target exactly; the error message quotes the name as
  // it was given.
  std::string resolved = resolve_output_target_name(given, context.output_targets);
  bool declared = false;
  for (const std::string& name : context.output_targets)
    if (name == resolved) declared = true;
  if (!declared) return fail("Output target is not declared: " + std::string(given));

  // Most steps give their targets no options: no lowered name to look up.
  const std::string lower = context.target_options.empty() ? std::string() : unicode::to_lower(resolved);
  const RuntimeDatasetOptions& options = options_of_target(context.target_options, lower);
  if (options.firstobs && *options.firstobs < 1)
    return fail(option_failure(lower, "dataset option FIRSTOBS= must be positive"));
  if (options.obs && *options.obs < 0) return fail(option_failure(lower, "dataset option OBS= must be non-negative"));
  if (options.where_expr) {
    Result<bool> passes = passes_target_where(context, options, state);
    if (!passes.ok()) return fail(option_failure(lower, passes.error()));
    if (!passes.value()) return ok_status();
  }
  // Only rows that passed WHERE= are counted, and only for targets that have FIRSTOBS= or OBS=.
  // The counter stops at INT64_MAX instead of wrapping, so in_output_window never sees a negative
  // n.
  if (options.firstobs || options.obs) {
    int64_t& counter = state.output_counters["output:" + lower];
    if (counter < INT64_MAX) ++counter;
    if (!in_output_window(counter, options.firstobs, options.obs)) return ok_status();
  }
  return append_output_row(*context.collectors, resolved, state, context.keep_names, context.drop_names,
                           context.rename_map, options.keep_vars, options.drop_vars, options.rename_map,
                           context.excluded_output_names);
}

}  // namespace tarnvel
