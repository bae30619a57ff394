/*
 * Judges the host's row-loop plan against the single configuration the engine accepts. Values are
 * read through plan_get_str and plan_get_str_list, and any read failure ends the check with that
 * error. The verdict is acceptance carrying the source slot order, a non-blank unsupported reason,
 * or rejection.
 */
#include "runtime/plan_contract.h"

#include <array>

#include "pyref/py_ref.h"
#include "runtime/plan_values.h"
#include "unicode/unicode_text.h"

namespace tarnvel {

// True only for a list of exactly one code equal to expected; an empty list or
// ["ROW_ONLY_STRATEGY", "X"] never matches.
bool reason_codes_match(const std::vector<std::string>& reason_codes, std::string_view expected) {
  return reason_codes.size() == 1 && reason_codes[0] == expected;
}

namespace {

// An absent value matches nothing, whatever the accepted list holds.
bool equals_one_of(const std::optional<std::string>& value, std::initializer_list<std::string_view> accepted) {
  if (!value) return false;
  for (std::string_view candidate : accepted)
    if (*value == candidate) return true;
  return false;
}

// Pairs each known requested_mode with the one reason code the plan must carry; for example "auto"
// requires ["ROW_ONLY_STRATEGY"]. An absent or unknown mode yields nullopt, which rejects the
// plan.
std::optional<std::string_view> reason_code_for(const std::optional<std::string>& requested_mode) {
  if (!requested_mode) return std::nullopt;
  if (*requested_mode == "python") return "LEGACY_PYTHON_BACKEND_ALIAS";
  if (*requested_mode == "auto") return "ROW_ONLY_STRATEGY";
  if (*requested_mode == "vorn") return "EXPLICIT_VORN_ROW";
  return std::nullopt;
}

}  // namespace

Result<PlanVerdict> check_row_loop_plan(PyObject* execution_plan) {
  // No execution plan, or one without row_loop_plan, imposes no contract and accepts with an empty
  // slot order.
  if (execution_plan == nullptr) return PlanVerdict(PlanContractAccepted{});
  TV_ASSIGN_OR_RETURN(std::optional<PyRef> plan_item, plan_get_item(execution_plan, "row_loop_plan"));
  if (!plan_item) return PlanVerdict(PlanContractAccepted{});
  PyObject* plan = plan_item->get();

  // A plan that is None reads every key as absent, and so fails below.
  const bool plan_is_none = plan == Py_None;
  auto get_str = [&](std::string_view key) -> Result<std::optional<std::string>> {
    if (plan_is_none) return std::optional<std::string>();
    return plan_get_str(plan, key);
  };
  auto get_list = [&](std::string_view key) -> Result<std::vector<std::string>> {
    if (plan_is_none) return std::vector<std::string>();
    return plan_get_str_list(plan, key);
  };

  // Read before the unsupported reason, so a malformed source_slot_order is reported even when the
  // plan declares itself unsupported.
  TV_ASSIGN_OR_RETURN(std::vector<std::string> slot_order, get_list("source_slot_order"));
  TV_ASSIGN_OR_RETURN(std::optional<std::string> unsupported_reason, get_str("unsupported_reason"));
  // Only a reason with non-white-space text counts; a reason made only of spaces falls through to
  // the full check.
  if (unsupported_reason && !unicode::trim_white_space(*unsupported_reason).empty()) {
    return PlanVerdict(PlanUnsupportedReason{*unsupported_reason});
  }

  // Every field is read before any is compared, so a read error in a later key is returned instead
  // of a rejection.
  TV_ASSIGN_OR_RETURN(std::optional<std::string> mode, get_str("mode"));
  TV_ASSIGN_OR_RETURN(std::optional<std::string> requested_mode, get_str("requested_mode"));
  TV_ASSIGN_OR_RETURN(std::optional<std::string> strategy, get_str("strategy"));
  TV_ASSIGN_OR_RETURN(std::optional<std::string> engine, get_str("engine"));
  TV_ASSIGN_OR_RETURN(std::vector<std::string> reason_codes, get_list("reason_codes"));
  TV_ASSIGN_OR_RETURN(std::optional<std::string> where_mode, get_str("where_mode"));
  TV_ASSIGN_OR_RETURN(std::optional<std::string> rewrite_mode, get_str("rewrite_mode"));
  TV_ASSIGN_OR_RETURN(std::optional<std::string> cursor_kind, get_str("cursor_kind"));
  TV_ASSIGN_OR_RETURN(std::optional<std::string> builder_mode, get_str("builder_mode"));
  TV_ASSIGN_OR_RETURN(std::optional<std::string> output_mode, get_str("output_mode"));
  TV_ASSIGN_OR_RETURN(std::optional<std::string> materialization_policy, get_str("materialization_policy"));

  const std::optional<std::string_view> expected_reason = reason_code_for(requested_mode);
  // Each field must equal one of its listed values exactly; where_mode and rewrite_mode each allow
  // two values, the others one.
  const bool holds = expected_reason.has_value() && reason_codes_match(reason_codes, *expected_reason) &&
                     equals_one_of(mode, {"arrow_row_loop"}) && equals_one_of(strategy, {"row"}) &&
                     equals_one_of(engine, {"vorn"}) &&
                     equals_one_of(where_mode, {"shared_pre_row_filter", "none"}) &&
                     equals_one_of(rewrite_mode, {"planner_owned_active", "planner_owned_pending"}) &&
                     equals_one_of(cursor_kind, {"arrow_row_cursor"}) &&
                     equals_one_of(builder_mode, {"targeted_output_handoff"}) &&
                     equals_one_of(output_mode, {"targeted_output_handoff"}) &&
                     equals_one_of(materialization_policy, {"arrow_cursor"});
  if (!holds) return PlanVerdict(PlanContractRejected{});
  // The slot order travels with the acceptance.
  return PlanVerdict(PlanContractAccepted{std::move(slot_order)});
}

}  // namespace tarnvel
