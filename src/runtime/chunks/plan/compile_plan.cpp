// The compiler's side of running straight-line statements a chunk of rows
// at a time (check.h): whether the step's program qualifies, and its plan
// (plan.h), the checks run in order: the BY flags, the RETAIN names, the
// targets, the step's WHERE, the statements, what each RETAIN name and
// each lag() queue carries, and what must hold of every slot once all is
// seen. A step that does not qualify runs row by row as before.
#include <algorithm>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/chunks/plan/check.h"
#include "unicode/unicode_text.h"

namespace tarnvel::frame::chunk {

namespace {

// Whether the plan's slots are read and written as the chunk can read and
// write them, once every statement was checked.
bool slots_hold(const FrameStep& step, const ChunkPlan& plan) {
  // Names whose reads take the exact road, or that an automatic variable
  // shadows, are read row by row.
  for (const ChunkPlan::Slot& slot : plan.slots) {
    const Variable& v = step.variables[slot.variable];
    if (v.checked || v.shadow != kNone) return false;
    // A name compared as text keeps its column's texts on every row.
    if (slot.text_read && slot.written) return false;
    // A name assigned a text is read row by row.
    if (slot.text_written && (slot.read || slot.text_read || slot.sum_target || slot.presence_read)) return false;
    // year() reads a date32 column's days, which no statement may change.
    if (slot.year_read && (slot.written || slot.read || slot.text_read)) return false;
  }
  // Every name a row may write is written by the chunk's assignments (no
  // SUM target, DO variable or RETAIN name is left out of the slots).
  for (uint32_t written : step.written_variables) {
    const uint32_t slot = plan.slot_of[written];
    if (slot == kNone || !plan.slots[slot].written) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<const ChunkPlan> compile_plan(FrameStep& step, const RowLoopInput& input) {
  if (step.row_failure) return nullptr;
  // BY flags the batch's int64 or float64 columns give (see
  // set_flags_by_rows in run/by_flags.cpp); any other way of setting them
  // runs row by row.
  if (step.by_exact || !step.shadowed_retains.empty()) return nullptr;
  ChunkPlan plan;
  plan.by_flag_of_automatic.assign(step.automatics.size(), kNone);
  for (size_t k = 0; k < step.by.size(); ++k) {
    const FrameStep::ByFlags& flags = step.by[k];
    if (!flags.failure.empty() || flags.here_automatic != kNone) return nullptr;
    for (const uint32_t automatic : {flags.first_lower, flags.first_upper})
      if (automatic < step.automatics.size()) plan.by_flag_of_automatic[automatic] = static_cast<uint32_t>(2 * k);
    for (const uint32_t automatic : {flags.last_lower, flags.last_upper})
      if (automatic < step.automatics.size()) plan.by_flag_of_automatic[automatic] = static_cast<uint32_t>(2 * k + 1);
  }
  plan.slot_of.assign(step.variables.size(), kNone);
  plan.element_refs.resize(step.elements.size());
  plan.builtins.assign(step.nodes.size(), ChunkBuiltin::None);
  plan.interval_of_node.assign(step.nodes.size(), 0);
  plan.text_comparisons.assign(step.nodes.size(), ChunkPlan::TextComparison{});
  plan.text_of_node.assign(step.nodes.size(), kNone);
  plan.text_call_of_node.assign(step.nodes.size(), kNone);
  plan.target_of_plan.assign(step.plans.size(), kNone);
  plan.lag_of_node.assign(step.nodes.size(), kNone);
  plan.assigned_of_node.assign(step.nodes.size(), kNone);
  CheckContext context{.step = step, .plan = plan};
  context.defined.assign(step.arrays.size(), 0);
  context.output_seen.assign(step.plans.size(), 0);
  // RETAIN names (listed more than once: one entry of FrameStep::retained
  // each time).
  context.retained_of.assign(step.variables.size(), kNone);
  plan.retained_of_node.assign(step.nodes.size(), kNone);
  plan.reset_of_node.assign(step.nodes.size(), 0);
  for (size_t i = 0; i < step.retain_variables.size(); ++i) {
    const uint32_t variable = step.retain_variables[i];
    if (context.retained_of[variable] == kNone) {
      context.retained_of[variable] = static_cast<uint32_t>(plan.retains.size());
      plan.retains.emplace_back().variable = variable;
      context.uses.emplace_back();
    }
    plan.retains[context.retained_of[variable]].entries.push_back(step.retain_entries[i]);
  }

  // The targets: the implicit output's, or those OUTPUT statements name,
  // each with a collector of its own.
  TargetCheck targets{context};
  std::vector<int> counts(step.plans.size(), 0);
  targets.outputs_once(step.program, counts);
  if (!targets.targets(counts)) return nullptr;

  if (std::holds_alternative<RuntimeDeferred>(input.scan.step_where)) return nullptr;
  if (const auto* where = std::get_if<StepWhereEvaluated>(&input.scan.step_where)) {
    if (!ExpressionCheck{context}.expression(where->condition->frame_node)) return nullptr;
    plan.where = where->condition->frame_node;
  }
  if (!StatementCheck{context}.block(step.program, 0, true, true, false)) return nullptr;
  if (!RetainedCheck{context}.carried()) return nullptr;
  if (!LagCheck{context}.shared_lags()) return nullptr;
  for (const RuntimeValue* text : plan.texts) {
    plan.text_views.emplace_back(text->as_text());
    plan.text_valid.push_back(static_cast<uint8_t>(unicode::is_valid_utf8(text->as_text())));
  }
  plan.literal_texts = plan.texts.size();
  for (const ChunkPlan::TextCall& call : plan.text_calls) {
    plan.call_arguments = std::max<size_t>(plan.call_arguments, call.columns_read);
    plan.call_steps = std::max(plan.call_steps, call.steps.size());
  }
  if (!slots_hold(step, plan)) return nullptr;
  // A text call reads a name the step writes from its slot, as the
  // statements before the call left it on each row.
  for (ChunkPlan::TextCall& call : plan.text_calls)
    for (ChunkPlan::TextCall::Step& here : call.steps)
      for (ChunkPlan::TextCall::Argument& argument : here.arguments)
        if (argument.from == ChunkPlan::TextCall::Argument::From::Column && plan.slots[argument.index].written)
          argument.from = ChunkPlan::TextCall::Argument::From::Slot;
  if (!targets.lay_out(counts)) return nullptr;
  return std::make_unique<const ChunkPlan>(std::move(plan));
}

}  // namespace tarnvel::frame::chunk
