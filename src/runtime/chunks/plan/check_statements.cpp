// The statements a chunk runs (check.h): numeric assignments (and text
// literals or calls assigned), SUM statements outside loops, each the
// only SUM of its target, subsetting IFs, DELETE, IF/ELSE chains, OUTPUT
// to targets the chunk appends to, ARRAY statements outside IF bodies and
// loops, and DO loops (check_loops.cpp); RETAIN names' accumulations are
// checked in check_retained.cpp. Writes the plan's slots, SUM statements
// and block depth, and the context's order, writes, drops and outputs.
#include <algorithm>
#include <variant>

#include "runtime/chunks/plan/check.h"

namespace tarnvel::frame::chunk {

bool StatementCheck::block(Block& body, size_t level, bool top, bool runs, bool looping) {
  plan.block_depth = std::max(plan.block_depth, level + 1);
  for (size_t at = 0; at < body.size(); ++at) {
    Op& op = body[at];
    ++context.order;
    context.lags_allowed = !looping;
    context.lag_top = top && !looping;
    switch (op.kind) {
      case Op::Kind::Assign:
        if (!assign(body, at, top, runs, looping)) return false;
        break;
      case Op::Kind::AssignElement:
        if (op.target == kNone || op.root == kNone || context.enclosing.empty()) return false;
        if (!ExpressionCheck{context}.expression(op.root) || !LoopCheck{context}.element(op.target, true, runs))
          return false;
        break;
      case Op::Kind::Subset:
        if (!ExpressionCheck{context}.expression(op.condition)) return false;
        context.drops.push_back(context.order);
        break;
      case Op::Kind::Delete: context.drops.push_back(context.order); break;
      case Op::Kind::Chain:
        if (!chain(op, level, top, looping)) return false;
        break;
      case Op::Kind::Output:
        if (!output(op)) return false;
        break;
      case Op::Kind::Array: {
        if (!top) return false;
        // A name defined twice may change its definition from row to row.
        if (step.arrays[op.target].definitions.size() != 1) return false;
        context.defined[op.target] = 1;
        break;
      }
      case Op::Kind::Loop:
        if (!LoopCheck{context}.loop(op, level, runs)) return false;
        break;
      case Op::Kind::Sum:
        if (!sum(op, runs, looping)) return false;
        break;
      case Op::Kind::Stop:
      case Op::Kind::Fail:
      case Op::Kind::ExactChain:
      case Op::Kind::Special: return false;
    }
  }
  return true;
}

// An assignment, body[at]: a RETAIN name's accumulation, or a value the
// chunk computes, a text literal or a text call, to a name no enclosing
// loop counts with.
bool StatementCheck::assign(Block& body, size_t& at, bool top, bool runs, bool looping) {
  Op& op = body[at];
  if (op.target == kNone || op.root == kNone) return false;
  const bool retained = context.retained_of[op.target] != kNone;
  if (retained) {
    const int accumulated = RetainedCheck{context}.accumulation(body, at, runs, looping);
    if (accumulated != 0) return accumulated > 0;
  }
  // A text call keeps one text a row for the chunk: its target is no
  // RETAIN name (a value carried on would outlive the chunk), and it runs
  // once a chunk (in no loop, whose next iteration would overwrite the
  // texts an OUTPUT saw).
  TextCheck texts{context};
  const bool text = texts.text_literal(op.root) || (!retained && !looping && texts.text_call(op.root));
  if (!text && !ExpressionCheck{context}.expression(op.root)) return false;
  if (context.is_counter(op.target)) return false;  // the per-row path follows the counter it writes
  if (retained) RetainedCheck{context}.assigned(op, top, looping);
  const uint32_t target = context.slot(op.target);
  context.written(target);
  if (text) plan.slots[target].text_written = true;
  if (runs) plan.slots[target].always_written = true;
  return true;
}

bool StatementCheck::chain(Op& op, size_t level, bool top, bool looping) {
  const uint32_t outer_chain = context.top_chain, outer_branch = context.top_branch;
  const bool outer_in_branch = context.in_top_branch;
  const bool top_chain_here = top && !looping;
  if (top_chain_here) {
    context.top_chain = static_cast<uint32_t>(context.top_chains.size());
    context.top_chains.push_back(&op);
    context.top_chain_orders.push_back(context.order);
  }
  for (size_t b = 0; b < op.branches.size(); ++b) {
    Branch& branch = op.branches[b];
    context.lags_allowed = !looping;
    context.lag_top = false;
    if (branch.condition != kNone && !ExpressionCheck{context}.expression(branch.condition)) return false;
    if (top_chain_here) context.top_branch = static_cast<uint32_t>(b);
    context.in_top_branch = top_chain_here;
    const bool taken = block(branch.body, level + 1, false, false, looping);
    context.in_top_branch = outer_in_branch;
    if (!taken) return false;
  }
  context.top_chain = outer_chain;
  context.top_branch = outer_branch;
  return true;
}

// An OUTPUT to plans the chunk appends to; run once over the chunk for
// each iteration of the loops around it.
bool StatementCheck::output(const Op& op) {
  if (op.output == nullptr) return false;
  uint64_t times = 1;
  for (uint32_t loop : context.enclosing) {
    const ChunkPlan::Loop& bounds = plan.loops[loop];
    times *= bounds.last < bounds.first ? 0 : static_cast<uint64_t>(bounds.last - bounds.first) + 1;
    times = std::min(times, kMaxReaches + 1);
  }
  for (uint32_t p : step.outputs[op.output->frame_output].plans) {
    if (plan.target_of_plan[p] == kNone) return false;
    context.output_seen[p] = 1;
    context.reaches[p] = std::min(context.reaches[p] + times, kMaxReaches + 1);
  }
  return true;
}

// A SUM statement outside loops (whose iterations run over the chunk one
// at a time, not row by row), and the only SUM of its target: its total
// goes on from row to row in row order (see Statements::sum). Assignments
// may write the target too.
bool StatementCheck::sum(const Op& op, bool runs, bool looping) {
  if (looping || op.sum == nullptr) return false;
  const auto* name = std::get_if<RuntimeNameTarget>(&op.sum->target);
  if (name == nullptr || name->frame_variable == kNone) return false;
  if (name->frame_variable >= step.sum_of_variable.size() || step.sum_of_variable[name->frame_variable] == kNone)
    return false;
  if (!ExpressionCheck{context}.expression(op.sum->increment.frame_node)) return false;
  const uint32_t target = context.slot(name->frame_variable);
  if (plan.slots[target].sum_target) return false;
  context.written(target);
  plan.slots[target].sum_target = true;
  if (runs) plan.slots[target].always_written = true;
  plan.sums.push_back(ChunkPlan::Sum{step.sum_of_variable[name->frame_variable], target});
  return true;
}

}  // namespace tarnvel::frame::chunk
