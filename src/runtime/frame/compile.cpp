// The frame loop's entry on the compile side: whether the general loop is
// asked for (TARNVEL_NATIVE_LOOP), compile_frame_step(), and Compiler::compile(),
// which runs the passes of the role files in order and works out what
// holds for the whole step (uniform rows, automatics set once per source,
// deferred output columns). Writes only the FrameStep it builds.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/chunks/plan/check.h"
#include "runtime/frame/compiler.h"
#include "runtime/frame/frame_loop.h"

namespace tarnvel {

bool general_loop_requested() {
  const char* value = std::getenv("TARNVEL_NATIVE_LOOP");
  return value != nullptr && std::string_view(value) == "general";
}

void FrameStepDeleter::operator()(FrameStep* step) const { delete step; }

FrameStepPtr compile_frame_step(const RowLoopInput& input, ExecutionState& state) {
  FrameStepPtr step(new FrameStep());
  frame::Compiler compiler{*step, input, state};
  compiler.compile();
  return step;
}

}  // namespace tarnvel

namespace tarnvel::frame {

void Compiler::compile() {
  automatics();
  arrays();
  for (const RuntimeStatement& s : input.program.statements) statement(s);
  step.program = range(0, input.program.statements.size());
  if (const auto* where = std::get_if<StepWhereEvaluated>(&input.scan.step_where))
    runtime_expression(*where->condition);
  if (!input.program.suppress_implicit_output) step.implicit_plan = plan_for(std::nullopt);
  retain_and_by();
  name_rule_operations();
  for (const LoadedSource& source : input.sources) {
    layout(source);
  }
  check_layouts();
  check_reads();
  bind_calls();
  shadows();
  batch_tapes();
  set_quick_tests(step.program);
  for (uint32_t v = 0; v < step.variables.size(); ++v)
    if (step.variables[v].written) step.written_variables.push_back(v);
  {
    std::vector<int> roles(step.automatics.size(), 0);
    auto role = [&](uint32_t index) {
      if (index != kNone) ++roles[index];
    };
    role(step.auto_n);
    role(step.auto_error);
    for (uint32_t in_var : step.in_var_autos) role(in_var);
    role(step.indsname_auto);
    role(step.end_auto);
    for (const FrameStep::ByFlags& flags : step.by) {
      role(flags.first_lower);
      if (flags.first_upper != flags.first_lower) role(flags.first_upper);
      role(flags.last_lower);
      if (flags.last_upper != flags.last_lower) role(flags.last_upper);
    }
    step.source_constant_automatics = std::all_of(roles.begin(), roles.end(), [](int n) { return n <= 1; });
  }
  step.uniform_rows = step.program.empty() && std::holds_alternative<std::monostate>(input.scan.step_where) &&
                      step.by.empty() && step.retain_variables.empty() && step.implicit_plan != kNone &&
                      step.plans[step.implicit_plan].failure.empty() &&
                      step.plans[step.implicit_plan].counter == nullptr &&
                      step.plans[step.implicit_plan].collector != nullptr;
  if (step.implicit_plan != kNone && step.plans[step.implicit_plan].collector != nullptr) {
    step.defer_allowed = true;
    for (uint32_t p = 0; p < step.plans.size(); ++p)
      if (p != step.implicit_plan && step.plans[p].collector == step.plans[step.implicit_plan].collector)
        step.defer_allowed = false;
  }
  for (FrameStep::ByFlags& flags : step.by) {
    // A blank name fails before anything is compared; one read from an
    // automatic variable compares it with whatever the neighbours hold.
    if (!flags.failure.empty() || flags.here_automatic != kNone) continue;
    // A BY variable some source does not bind, or binds nested, or whose
    // column may fail to decode, is compared by the general loop's lookups.
    if (step.variables[flags.variable].checked) step.by_exact = true;
    for (const Layout& layout : step.layouts)
      if (layout.failure.empty() && layout.bindings[flags.variable].base != VarState::Source) step.by_exact = true;
  }
  link_arrays();
  step.chunk_plan = chunk::compile_plan(step, input);
}

}  // namespace tarnvel::frame
