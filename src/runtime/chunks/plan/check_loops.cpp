// DO loops in a chunk (check.h; see ChunkPlan::Loop): an iterative loop
// with bounds known before the first row, run over the chunk's rows an
// iteration at a time, and the array elements its counter picks, the same
// variable on every row of an iteration. Writes the plan's loops,
// elements and slots, and the loops' Op::chunk_loop.
#include <vector>

#include "runtime/chunks/plan/check.h"
#include "runtime/statement_executor.h"

namespace tarnvel::frame::chunk {

bool LoopCheck::loop(Op& op, size_t level, bool runs) {
  if (op.message != nullptr || op.loop == nullptr) return false;
  ChunkPlan::Loop loop;
  if (!op.loop->start || !op.loop->end || !bound(*op.loop->start, loop.first) || !bound(*op.loop->end, loop.last))
    return false;
  if (loop.last >= loop.first &&
      static_cast<uint64_t>(loop.last) - static_cast<uint64_t>(loop.first) >= kMaxLoopIterations)
    return false;
  const uint32_t counter = op.loop->frame_loop_variable;
  if (counter == kNone || context.is_counter(counter)) return false;
  // An OUTPUT in the loop comes before the writes of the iterations after
  // its first, the counter's among them.
  {
    std::vector<int> inside(step.plans.size(), 0);
    TargetCheck{context}.outputs_once(op.body, inside);
    for (size_t p = 0; p < inside.size(); ++p)
      if (inside[p] != 0) context.output_seen[p] = 1;
  }
  loop.counter = context.slot(counter);
  context.written(loop.counter);
  const bool iterates = loop.last >= loop.first;
  if (runs && iterates) plan.slots[loop.counter].always_written = true;
  op.chunk_loop = static_cast<uint32_t>(plan.loops.size());
  plan.loops.push_back(loop);
  context.enclosing.push_back(op.chunk_loop);
  const bool outer_in_branch = context.in_top_branch;
  context.in_top_branch = false;
  const bool taken = StatementCheck{context}.block(op.body, level, false, runs && iterates, true);
  context.in_top_branch = outer_in_branch;
  context.enclosing.pop_back();
  return taken;
}

// An element reference (or dim()) the chunk resolves: its array defined
// as `defined` says, and an index that is the counter of an enclosing
// chunked loop whose iterations stay within the array's positions, each
// of them a frame variable other than a counter. `store`: the reference
// is an element target.
bool LoopCheck::element(uint32_t index, bool store, bool runs) {
  const ElementRef& ref = step.elements[index];
  if (!context.defined[ref.array]) return false;
  const ArrayName& array = step.arrays[ref.array];
  const ArrayDefinition& definition = step.array_definitions[array.definitions.front()];
  ChunkPlan::Element& resolved = plan.element_refs[index];
  if (ref.dim) {
    if (store) return false;
    resolved.dim = true;
    resolved.size = static_cast<double>(definition.slots.size());
    return true;
  }
  if (!ref.leaf || ref.index.code != NumberStep::Code::Variable) return false;
  uint32_t loop = kNone;
  for (auto it = context.enclosing.rbegin(); it != context.enclosing.rend(); ++it) {
    if (plan.slots[plan.loops[*it].counter].variable == ref.index.index) {
      loop = *it;
      break;
    }
  }
  if (loop == kNone) return false;
  const ChunkPlan::Loop& bounds = plan.loops[loop];
  for (const ArraySlot& element : definition.slots)
    if (element.kind != ArraySlot::Kind::Variable || context.is_counter(element.index)) return false;
  // Every position an element target may pick is written (as the
  // compiler marks them): the chunk keeps each of them in a slot.
  if (store) {
    for (const ArraySlot& element : definition.slots) context.written(context.slot(element.index));
  }
  resolved.loop = loop;
  resolved.slots.assign(definition.slots.size(), kNone);
  if (bounds.last < bounds.first) return true;  // never reached
  // An index out of bounds fails with the per-row path's text.
  if (bounds.first < 1 || bounds.last > static_cast<int64_t>(definition.slots.size())) return false;
  for (int64_t position = bounds.first; position <= bounds.last; ++position) {
    const uint32_t s = context.slot(definition.slots[static_cast<size_t>(position - 1)].index);
    resolved.slots[static_cast<size_t>(position - 1)] = s;
    if (store) {
      if (runs) plan.slots[s].always_written = true;
    } else {
      plan.slots[s].read = true;
    }
  }
  return true;
}

// A bound of a loop known before the first row: a number as written, or
// dim() of an array `defined` holds.
bool LoopCheck::bound(const RuntimeExpression& expression, int64_t& out) {
  if (expression.frame_node == kNone) return false;
  const Node& node = step.nodes[expression.frame_node];
  if (node.op == NodeOp::Literal && node.literal_form == NumberForm::Number) {
    out = saturating_truncate(node.literal_number);
    return true;
  }
  if (node.op != NodeOp::Dim || !element(node.element, false, false)) return false;
  out = static_cast<int64_t>(plan.element_refs[node.element].size);
  return true;
}

}  // namespace tarnvel::frame::chunk
