// The compiler's statements: a first pass that resolves the names every
// statement writes and compiles its expressions, the OUTPUT statements and
// the target plans they name (FIRSTOBS=, OBS=, the collectors), and a
// second pass that builds the blocks the runner runs: assignments, SUM,
// OUTPUT, DELETE, STOP, IF chains with their ELSE IF and ELSE branches, DO
// blocks and iterative loops, matched once with their ENDs; deferred and
// malformed statements become failures where a row reaches them
// (compile_exact.cpp). Writes FrameStep's plans, outputs and program.
// ARRAY statements and element targets are compile_arrays.cpp's.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "output/row_collection.h"
#include "row_view/name_key.h"
#include "runtime/frame/compiler.h"
#include "runtime/frame/values.h"
#include "runtime/row_output.h"
#include "runtime/statement_executor.h"
#include "runtime/step_setup.h"
#include "support/internal_failure.h"
#include "unicode/unicode_text.h"

namespace tarnvel::frame {

uint32_t Compiler::plan_for(std::optional<std::string_view> given) {
  std::string name;
  if (given) {
    name = std::string(*given);
  } else if (input.context.default_target) {
    name = *input.context.default_target;
  } else {
    TargetPlan plan;
    plan.failure = "No default output target is declared";
    plan.checked = true;
    step.plans.push_back(std::move(plan));
    return static_cast<uint32_t>(step.plans.size() - 1);
  }
  if (auto found = step.plan_index.find(name); found != step.plan_index.end()) return found->second;
  TargetPlan plan;
  const StepContext& context = input.context;
  const std::string resolved = resolve_output_target_name(name, context.output_targets);
  const bool declared =
      std::find(context.output_targets.begin(), context.output_targets.end(), resolved) != context.output_targets.end();
  const std::string lower = context.target_options.empty() ? std::string() : unicode::to_lower(resolved);
  const RuntimeDatasetOptions& options = options_of_target(context.target_options, lower);
  auto option_failure = [&](std::string_view message) {
    return "Invalid dataset option for output '" + lower + "': " + std::string(message);
  };
  if (!declared) {
    plan.failure = "Output target is not declared: " + name;
  } else if (options.firstobs && *options.firstobs < 1) {
    plan.failure = option_failure("dataset option FIRSTOBS= must be positive");
  } else if (options.obs && *options.obs < 0) {
    plan.failure = option_failure("dataset option OBS= must be non-negative");
  } else {
    plan.options = &options;
    if (options.where_expr) {
      // Tested on each source's projected view (compile_targets.cpp).
      plan.where = &*options.where_expr;
      plan.option_failure = option_failure("");
    }
    auto collector = context.collectors->find(resolved);
    if (options.firstobs || options.obs) {
      plan.counter = &state.output_counters["output:" + lower];
      plan.firstobs = options.firstobs;
      plan.obs = options.obs;
    }
    if (collector == context.collectors->end()) {
      plan.failure = "output target is not declared: " + resolved;
    } else {
      plan.collector = &collector->second;
    }
  }
  plan.checked = plan.counter != nullptr || !plan.failure.empty() || plan.where != nullptr;
  plan.where_only = plan.where != nullptr && plan.counter == nullptr && plan.failure.empty();
  step.plans.push_back(std::move(plan));
  const uint32_t index = static_cast<uint32_t>(step.plans.size() - 1);
  step.plan_index.emplace(name, index);
  return index;
}

void Compiler::output(const payload::Output& output) {
  OutputStatement compiled;
  if (output.targets.empty()) {
    compiled.plans.push_back(plan_for(std::nullopt));
  } else {
    std::vector<std::string> handled;
    for (const RuntimeDatasetReference& reference : output.targets) {
      std::string name = unicode::to_upper(unicode::trim_white_space(reference.name));
      if (unicode::char_count(name) >= 5 && name.compare(0, 5, "WORK.") == 0) name.erase(0, 5);
      if (std::find(handled.begin(), handled.end(), name) != handled.end()) continue;
      compiled.plans.push_back(plan_for(name));
      handled.push_back(std::move(name));
    }
  }
  step.outputs.push_back(std::move(compiled));
  output.frame_output = static_cast<uint32_t>(step.outputs.size() - 1);
}

// The statements an inline action runs (an assignment, SUM, OUTPUT, or
// the DO of THEN DO and ELSE DO); any other fails when reached.
void Compiler::action(const std::optional<RuntimeInlineAction>& action) {
  const RuntimeStatement* inline_action = inline_statement(action);
  if (inline_action == nullptr) return;
  if (payload_as<payload::Assign>(*inline_action) != nullptr || payload_as<payload::Sum>(*inline_action) != nullptr ||
      payload_as<payload::Output>(*inline_action) != nullptr || payload_as<payload::Do>(*inline_action) != nullptr)
    statement(*inline_action);
}

void Compiler::name_target(const RuntimeAssignmentTarget& target) {
  // A SUM statement's target is always a name: the document's validation
  // refuses an array element there.
  const auto* name = std::get_if<RuntimeNameTarget>(&target);
  if (name == nullptr) internal_failure("a SUM target is not a name");
  name->frame_variable = written_variable(name->name);
}

void Compiler::statement(const RuntimeStatement& s) {
  if (const auto* assign = payload_as<payload::Assign>(s)) {
    if (const auto* element = std::get_if<RuntimeArrayElementTarget>(&assign->target)) {
      element_target(*element);
    } else {
      name_target(assign->target);
    }
    runtime_expression(assign->value);
  } else if (const auto* sum = payload_as<payload::Sum>(s)) {
    name_target(sum->target);
    runtime_expression(sum->increment);
    if (const auto* name = std::get_if<RuntimeNameTarget>(&sum->target); name != nullptr) {
      // SUM reads its target; the total goes on by the target's key.
      step.variables[name->frame_variable].read = true;
      const NameKey key(name->name);
      if (step.sum_index.emplace(key.str(), static_cast<uint32_t>(step.sums.size())).second) step.sums.emplace_back();
      step.sum_of_variable.resize(step.variables.size(), kNone);
      step.sum_of_variable[name->frame_variable] = step.sum_index[key.str()];
    }
  } else if (const auto* out = payload_as<payload::Output>(s)) {
    output(*out);
  } else if (const auto* branch = payload_as<payload::If>(s)) {
    runtime_expression(branch->condition);
    action(branch->then_action);
  } else if (const auto* other = payload_as<payload::Else>(s)) {
    action(other->action);
  } else if (const auto* loop = payload_as<payload::Do>(s)) {
    if (loop->loop_var) loop->frame_loop_variable = written_variable(*loop->loop_var);
    if (loop->start) runtime_expression(*loop->start);
    if (loop->end) runtime_expression(*loop->end);
  }
}

void Compiler::assign_slots(Op& op) {
  if (const auto* element = std::get_if<RuntimeArrayElementTarget>(&op.assign->target))
    return element_assign(op, *element);
  const auto* target = std::get_if<RuntimeNameTarget>(&op.assign->target);
  if (target == nullptr || target->frame_variable == kNone) internal_failure("an assignment target was not compiled");
  op.target = target->frame_variable;
  op.root = op.assign->value.frame_node;
}

std::optional<size_t> Compiler::matching_end(size_t open, size_t end) {
  const std::vector<RuntimeStatement>& statements = input.program.statements;
  const std::vector<size_t>& ends = input.context.block_ends;
  size_t found = ends.size() == statements.size() ? ends[open] : kUnknownBlockEnd;
  if (found == kUnknownBlockEnd) found = scan_matching_end(statements, open);
  if (found >= end) return std::nullopt;
  return found;
}

bool Compiler::full_loop(const payload::Do& loop) { return loop.loop_var && loop.start && loop.end; }
bool Compiler::no_loop(const payload::Do& loop) { return !loop.loop_var && !loop.start && !loop.end; }


Block Compiler::range(size_t start, size_t end) {
  Block block;
  if (block_depth >= kMaxBlockDepth) {
    block.push_back(fail_op("statement blocks are nested more than " + std::to_string(kMaxBlockDepth) +
                            " levels deep"));
    return block;
  }
  ++block_depth;
  const std::vector<RuntimeStatement>& statements = input.program.statements;
  size_t i = start;
  while (i < end) {
    const RuntimeStatement& s = statements[i];
    Op op;
    switch (s.payload.index()) {
      case 3: {  // Assign
        op.kind = Op::Kind::Assign;
        op.wrap = true;
        op.statement = &s;
        op.assign = &std::get<payload::Assign>(s.payload);
        assign_slots(op);
        block.push_back(std::move(op));
        ++i;
        break;
      }
      case 4:  // Sum
        op.kind = Op::Kind::Sum;
        op.sum = &std::get<payload::Sum>(s.payload);
        block.push_back(std::move(op));
        ++i;
        break;
      case 8:  // Output
        op.kind = Op::Kind::Output;
        op.output = &std::get<payload::Output>(s.payload);
        block.push_back(std::move(op));
        ++i;
        break;
      case 9:  // If
        i = chain(i, end, block);
        break;
      case 11: {  // Do: a loop at this level; a plain block only after THEN or ELSE
        const auto& loop = std::get<payload::Do>(s.payload);
        std::optional<size_t> matching = matching_end(i, end);
        if (!matching || !full_loop(loop)) {
          // Fails when reached: nothing after it in the block runs.
          block.push_back(malformed_do(i, end));
          i = end;
          break;
        }
        op.kind = Op::Kind::Loop;
        op.loop = &loop;
        op.body = range(i + 1, *matching);
        block.push_back(std::move(op));
        i = *matching + 1;
        break;
      }
      case 13:  // Delete
        op.kind = Op::Kind::Delete;
        block.push_back(std::move(op));
        ++i;
        break;
      case 14:  // Stop
        op.kind = Op::Kind::Stop;
        block.push_back(std::move(op));
        ++i;
        break;
      case 10:  // an ELSE outside a chain: passed over with the statement after it
        i += 2;
        break;
      case 15:  // an END that closes nothing ends the block's run
        i = end;
        break;
      case 18:  // Deferred: fails when reached
        block.push_back(deferred_statement(i, end));
        i = end;
        break;
      case 12:  // Array
        array_statement(op, std::get<payload::Array>(s.payload));
        block.push_back(std::move(op));
        ++i;
        break;
      default:  // statements that configure the step do nothing here
        ++i;
        break;
    }
  }
  --block_depth;
  return block;
}

// The inline action of THEN or ELSE as a block of one operation.
Block Compiler::inline_block(const std::optional<RuntimeInlineAction>& action) {
  Block block;
  if (!action) return block;
  const RuntimeStatement* held = inline_statement(action);
  if (held == nullptr) return failing_action(action, false);  // a deferred action
  const RuntimeStatement& s = *held;
  Op op;
  if (const auto* assign = payload_as<payload::Assign>(s)) {
    op.kind = Op::Kind::Assign;
    op.statement = &s;
    op.assign = assign;
    assign_slots(op);
  } else if (const auto* sum = payload_as<payload::Sum>(s)) {
    op.kind = Op::Kind::Sum;
    op.sum = sum;
  } else if (const auto* output = payload_as<payload::Output>(s)) {
    op.kind = Op::Kind::Output;
    op.output = output;
  } else if (payload_as<payload::Delete>(s) != nullptr) {
    op.kind = Op::Kind::Delete;
  } else if (payload_as<payload::Stop>(s) != nullptr) {
    op.kind = Op::Kind::Stop;
  } else {
    return failing_action(action, false);
  }
  block.push_back(std::move(op));
  return block;
}

// The block a THEN DO or ELSE DO runs: statements up to the END, or an
// iterative loop over them.
Block Compiler::do_block(const std::optional<RuntimeInlineAction>& action, size_t body_start, size_t body_end) {
  if (!action) return range(body_start, body_end);
  const RuntimeStatement* held = inline_statement(action);
  if (held == nullptr) return failing_action(action, true);  // a deferred action
  const RuntimeStatement& s = *held;
  if (s.kind != "DO") return range(body_start, body_end);
  const auto* loop = payload_as<payload::Do>(s);
  if (loop == nullptr) return failing_action(action, true);
  if (no_loop(*loop)) return range(body_start, body_end);
  if (!full_loop(*loop)) return failing_action(action, true);
  Block block;
  Op op;
  op.kind = Op::Kind::Loop;
  op.loop = loop;
  op.body = range(body_start, body_end);
  block.push_back(std::move(op));
  return block;
}

// An IF at `i`: a subsetting IF, or the head of a chain (exact_chain).
size_t Compiler::chain(size_t i, size_t end, Block& block) {
  const std::vector<RuntimeStatement>& statements = input.program.statements;
  const auto& head = std::get<payload::If>(statements[i].payload);
  Op op;
  if (head.is_subset && !head.then_action && !head.is_then_do) {
    op.kind = Op::Kind::Subset;
    op.condition = head.condition.frame_node;
    block.push_back(std::move(op));
    return i + 1;
  }
  return exact_chain(i, end, block);
}

}  // namespace tarnvel::frame
