// RETAIN names in a chunk (check.h; see ChunkPlan::Retained): each one
// accumulated once outside loops (`r = r + e`, or sum(), max() or min()
// of r and e), with a reset right after it and a plain assignment after
// it whose rows and value are known before the statements run; or
// assigned once from what the rows start with. Writes the plan's RETAIN
// names and the nodes they own.
#include <algorithm>
#include <vector>

#include "runtime/chunks/plan/check.h"

namespace tarnvel::frame::chunk {

// `at`: where the value is computed, no statement before it on the row
// writing such a name: the order, and the top chain and branch it stands
// in (a write in another branch of that chain runs on other rows). The
// values it may read: constants, names no statement writes (their columns
// as loaded), _N_ and the FIRST./LAST. flags, and the operators and
// numeric builtins of such.
bool CheckContext::before_statements(uint32_t index, const WriteAt& at) const {
  return names_unwritten(index, [&](const WriteAt& write) {
    const bool elsewhere = at.chain != kNone && write.chain == at.chain && write.branch != at.branch;
    return write.order < at.order && !elsewhere;
  });
}

// `r = r + e`, or `r = sum(r, e)`, `max(r, e)`, `min(r, e)`: the
// accumulation of a RETAIN name.
int RetainedCheck::accumulation(Block& body, size_t& at, bool runs, bool looping) {
  const Op& op = body[at];
  const Node& root = step.nodes[op.root];
  const auto is_target = [&](uint32_t node) {
    return node != kNone && step.nodes[node].op == NodeOp::Variable && step.nodes[node].a == op.target;
  };
  const bool call_of_two = root.op == NodeOp::Call && root.text != nullptr && root.arguments.size() == 2;
  const bool name_second = call_of_two && !is_target(root.arguments[0]) && is_target(root.arguments[1]);
  const ChunkBuiltin combined =
      call_of_two && (is_target(root.arguments[0]) || name_second) ? chunk_builtin(*root.text, 2) : ChunkBuiltin::None;
  const bool added =
      root.op == NodeOp::Binary && root.binary == BinaryOperator::Add && !root.comparison && is_target(root.a);
  if (!added && combined != ChunkBuiltin::Sum && combined != ChunkBuiltin::Max && combined != ChunkBuiltin::Min)
    return 0;
  const uint32_t retained = context.retained_of[op.target];
  plan.retains[retained].combined = combined;
  plan.retains[retained].name_second = name_second;
  CheckContext::Uses& use = context.uses[retained];
  if (use.accumulation != kNone) return -1;
  use.accumulation = context.order;
  use.in_loop = looping;
  for (uint32_t p = 0; p < context.output_seen.size(); ++p)
    use.shown_before |= context.output_seen[p] != 0 && context.shown[p][op.target] != 0;
  context.lags_allowed = false;
  plan.retained_of_node[op.root] = retained;
  // e's lanes: one fewer than the sum's or the call's, one of whose
  // operands is a name.
  const size_t need = ExpressionCheck{context}.expression(op.root);
  if (need == 0) return -1;
  const size_t increment_need = need - 1;
  const uint32_t target = context.slot(op.target);
  context.written(target);
  if (runs) plan.slots[target].always_written = true;
  if (at + 1 < body.size() && reset(body[at + 1], op.target, increment_need)) ++at;
  return 1;
}

// Any other assignment of a RETAIN name: after its accumulation, the
// plain assignment that may be late_reset(); else the name's last plain
// assignment, which may be the one it is assigned once by.
void RetainedCheck::assigned(const Op& op, bool top, bool looping) {
  CheckContext::Uses& use = context.uses[context.retained_of[op.target]];
  const bool in_branch = context.in_top_branch && !looping;
  if (use.accumulation != kNone) {
    use.late = context.order;
    use.late_root = op.root;
    use.late_chain = in_branch ? context.top_chain : kNone;
    use.late_branch = in_branch ? context.top_branch : kNone;
  } else {
    use.assigned = context.order;
    use.assigned_root = op.root;
    use.assigned_top = top && !looping;
    use.assigned_chain = in_branch ? context.top_chain : kNone;
    use.assigned_branch = in_branch ? context.top_branch : kNone;
  }
}

// `IF r op c THEN r = v;` right after the accumulation of RETAIN name r,
// c and v not reading r (nor the condition anything else): the
// accumulation runs it on each row in turn (see RetainedRun::accumulate),
// with c and v computed over the chunk first, in scratch above e's.
bool RetainedCheck::reset(const Op& op, uint32_t variable, size_t increment_need) {
  if (op.kind != Op::Kind::Chain || op.branches.size() != 1) return false;
  const Branch& branch = op.branches.front();
  if (branch.condition == kNone || branch.body.size() != 1) return false;
  const Op& write = branch.body.front();
  if (write.kind != Op::Kind::Assign || write.target != variable || write.root == kNone) return false;
  const Node& condition = step.nodes[branch.condition];
  if (condition.op != NodeOp::Binary || !condition.comparison || condition.a == kNone || condition.b == kNone)
    return false;
  const auto is_r = [&](uint32_t index) {
    return step.nodes[index].op == NodeOp::Variable && step.nodes[index].a == variable;
  };
  const bool right = is_r(condition.b);
  if (right == is_r(condition.a)) return false;
  const uint32_t compared = right ? condition.a : condition.b;
  CheckContext::Uses& use = context.uses[context.retained_of[variable]];
  const size_t reads = use.reads.size();
  ExpressionCheck expressions{context};
  const size_t compared_need = expressions.depth(compared);
  const size_t value_need = expressions.depth(write.root);
  if (use.reads.size() != reads || compared_need == 0 || value_need == 0) return false;
  const size_t need = increment_need + compared_need + value_need;
  if (need > kMaxLevels) return false;
  plan.levels = std::max(plan.levels, need);
  ChunkPlan::Retained& retained = plan.retains[context.retained_of[variable]];
  retained.reset = branch.condition;
  retained.reset_right = right;
  retained.reset_value = write.root;
  retained.compared_level = increment_need;
  retained.value_level = increment_need + compared_need;
  plan.reset_of_node[branch.condition] = 1;
  return true;
}

// A plain assignment `r = v` after the accumulation of RETAIN name r (an
// OUTPUT between them shows r as the accumulation left it): taken where it
// is one of the own statements of a branch of a top chain, no statement
// between the two may keep a row from it, and v and the chain's conditions
// up to its branch are computed from what the rows start with. Then which
// rows run it, and v, are known before the statements run, and the
// accumulation carries v, not its own value, from such a row to the next
// (see RetainedRun::late_reset_rows).
bool RetainedCheck::late_reset(ChunkPlan::Retained& retained, const CheckContext::Uses& use) const {
  if (use.late_chain == kNone) return false;
  for (const uint32_t drop : context.drops)
    if (drop > use.accumulation && drop < use.late) return false;
  if (!context.before_statements(use.late_root, {use.late, use.late_chain, use.late_branch})) return false;
  if (!branch_known(use.late_chain, use.late_branch)) return false;
  retained.late_chain = context.top_chains[use.late_chain];
  retained.late_branch = use.late_branch;
  retained.late_value = use.late_root;
  return true;
}

// Whether the conditions of top chain `chain` up to those of branch
// `branch` are computed from what the rows start with, as the chain
// starts: which rows take the branch is then known before the statements
// run.
bool RetainedCheck::branch_known(uint32_t chain, uint32_t branch) const {
  const Op& op = *context.top_chains[chain];
  const CheckContext::WriteAt chain_start{context.top_chain_orders[chain], kNone, kNone};
  for (uint32_t b = 0; b <= branch; ++b) {
    const uint32_t condition = op.branches[b].condition;
    if (condition != kNone && !context.before_statements(condition, chain_start)) return false;
  }
  return true;
}

// Each RETAIN name accumulated once outside loops, every other write of it
// before that and every read after it (the accumulation's own read of r
// excepted), nothing showing it in an OUTPUT before a write.
bool RetainedCheck::carried() {
  const std::vector<CheckContext::WriteAt> unwritten;
  for (size_t k = 0; k < plan.retains.size(); ++k) {
    const CheckContext::Uses& use = context.uses[k];
    const uint32_t slot_of_name = plan.slot_of[plan.retains[k].variable];
    const std::vector<CheckContext::WriteAt>& writes =
        slot_of_name < context.writes_of_slot.size() ? context.writes_of_slot[slot_of_name] : unwritten;
    ChunkPlan::Retained& retained = plan.retains[k];
    if (use.accumulation == kNone) {
      // Or assigned once, `r = e`, outside IF bodies and loops, before any
      // statement may keep a row from it, e computed from what the rows
      // start with: each row's value is then known before the statements
      // run (the value the last row that ran the assignment gave it), and
      // may be read anywhere (see RetainedRun::carry_assigned).
      if (writes.size() != 1 || use.assigned == kNone || (!use.assigned_top && use.assigned_chain == kNone) ||
          (!context.drops.empty() && context.drops.front() < use.assigned) ||
          !context.before_statements(use.assigned_root, {use.assigned, use.assigned_chain, use.assigned_branch}))
        return false;
      if (use.assigned_chain != kNone) {
        // In a branch of a top chain: the conditions up to its own, tested
        // before any statement of the chain runs, computed before the
        // statements too.
        if (!branch_known(use.assigned_chain, use.assigned_branch)) return false;
        retained.chain = context.top_chains[use.assigned_chain];
        retained.branch = use.assigned_branch;
      }
      retained.slot = plan.slot_of[retained.variable];
      const ChunkPlan::Slot& slot = plan.slots[retained.slot];
      if (slot.sum_target || slot.text_written || slot.text_read) return false;
      retained.assigned = use.assigned_root;
      plan.assigned_of_node[use.assigned_root] = static_cast<uint32_t>(k);
      continue;
    }
    if (use.in_loop || use.shown_before) return false;
    // Every write but the accumulation's own (at its order) before it, or
    // the one plain assignment after it (see late_reset()).
    for (const CheckContext::WriteAt& write : writes) {
      if (write.order <= use.accumulation) continue;
      if (write.order != use.late || retained.late_value != kNone || !late_reset(retained, use)) return false;
    }
    size_t own = 0;
    for (const uint32_t read : use.reads) {
      if (read < use.accumulation) return false;
      own += read == use.accumulation;
    }
    if (own != 1) return false;
    retained.slot = plan.slot_of[retained.variable];
    const ChunkPlan::Slot& slot = plan.slots[retained.slot];
    if (slot.sum_target || slot.text_written || slot.text_read) return false;
  }
  return true;
}

}  // namespace tarnvel::frame::chunk
