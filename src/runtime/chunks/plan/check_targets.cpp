// The targets a chunk appends rows to (check.h; see ChunkPlan::Target):
// the implicit output's, or those OUTPUT statements name, each with a
// collector of its own and a WHERE= the chunk tests per layout; how often
// a row may reach each; and where each one's marks and snapshots lie, and
// so how many rows a chunk may hold. Writes the plan's targets and sizes,
// the slots their WHERE= reads, and the context's shown variables.
#include <algorithm>
#include <utility>
#include <vector>

#include "runtime/chunks/plan/check.h"

namespace tarnvel::frame::chunk {

bool TargetCheck::targets(const std::vector<int>& counts) {
  context.reaches.assign(step.plans.size(), 0);
  std::vector<const OutputCollector*> collectors;
  for (uint32_t p = 0; p < step.plans.size(); ++p) {
    const bool implicit = p == step.implicit_plan;
    if (!implicit && counts[p] == 0) continue;
    if (implicit && counts[p] > 0) return false;
    const TargetPlan& target_plan = step.plans[p];
    if (!target_plan.failure.empty() || target_plan.collector == nullptr) return false;
    if (std::find(collectors.begin(), collectors.end(), target_plan.collector) != collectors.end()) return false;
    collectors.push_back(target_plan.collector);
    plan.target_of_plan[p] = static_cast<uint32_t>(plan.targets.size());
    ChunkPlan::Target& target = plan.targets.emplace_back();
    target.plan = p;
    target.implicit = implicit;
    std::vector<uint8_t>& shown = context.shown.emplace_back(step.variables.size(), 0);
    for (const Layout& layout : step.layouts) {
      uint32_t root = kNone;
      bool chunked = true;
      if (p < layout.targets.size()) {
        const TargetColumns& columns = layout.targets[p];
        for (uint32_t variable : columns.variables)
          if (variable != kNone) shown[variable] = 1;
        root = columns.where;
        if (root != kNone) chunked = where(root, layout.bindings);
      }
      target.where.push_back(root);
      target.where_chunked.push_back(chunked ? 1 : 0);
    }
  }
  // `shown` is per plan: spread over every plan (only chunk targets have one).
  std::vector<std::vector<uint8_t>> by_plan(step.plans.size(), std::vector<uint8_t>(step.variables.size(), 0));
  for (const ChunkPlan::Target& target : plan.targets)
    by_plan[target.plan] = context.shown[plan.target_of_plan[target.plan]];
  context.shown = std::move(by_plan);
  return true;
}

// A target a row may reach more than once takes a mark and snapshot
// values per row for each OUTPUT run over the chunk; the chunk's rows are
// fewer where those would hold more than kMostReachedRows rows.
bool TargetCheck::lay_out(const std::vector<int>& counts) {
  uint64_t most_reaches = 1;
  for (ChunkPlan::Target& target : plan.targets) {
    if (!target.implicit && counts[target.plan] > 1) {
      const uint64_t reaches = context.reaches[target.plan];
      if (reaches > kMaxReaches) return false;
      target.reaches = static_cast<uint32_t>(std::max<uint64_t>(reaches, 1));
      most_reaches = std::max<uint64_t>(most_reaches, target.reaches);
    }
    target.snapshot_of.resize(plan.slots.size(), kNone);
    target.snapshot_base = plan.snapshot_count;
    plan.snapshot_count += target.snapshots * target.reaches;
    target.reach_base = plan.reach_count;
    plan.reach_count += target.reaches;
  }
  while (plan.most_rows > 64 && static_cast<uint64_t>(plan.most_rows) * most_reaches > kMostReachedRows)
    plan.most_rows /= 2;
  plan.most_reaches = most_reaches;
  // The most rows one emission takes (each row as often as it reaches the
  // target), at least kRows.
  plan.emitted_rows = std::max(static_cast<size_t>(kRows), static_cast<size_t>(plan.most_rows) * most_reaches);
  return true;
}

// The most times a row may reach an OUTPUT of each plan through `body`
// (added to `counts`): a sequence adds, an IF chain takes its busiest
// branch.
void TargetCheck::outputs_once(const Block& body, std::vector<int>& counts) const {
  for (const Op& op : body) {
    if (op.kind == Op::Kind::Output && op.output != nullptr) {
      for (uint32_t p : step.outputs[op.output->frame_output].plans) ++counts[p];
    } else if (op.kind == Op::Kind::Chain) {
      std::vector<int> busiest(counts.size(), 0);
      for (const Branch& branch : op.branches) {
        std::vector<int> branch_counts(counts.size(), 0);
        outputs_once(branch.body, branch_counts);
        for (size_t p = 0; p < counts.size(); ++p) busiest[p] = std::max(busiest[p], branch_counts[p]);
      }
      for (size_t p = 0; p < counts.size(); ++p) counts[p] += busiest[p];
    } else if (op.kind == Op::Kind::Loop) {
      // A loop's body may run many times: counted as reached twice (more
      // than once is all that matters).
      std::vector<int> body_counts(counts.size(), 0);
      outputs_once(op.body, body_counts);
      for (size_t p = 0; p < counts.size(); ++p) counts[p] += 2 * body_counts[p];
    }
  }
}

// Whether WHERE= node `at` (of a layout whose bindings are `bindings`) is
// one the chunk tests: comparisons with numeric literals and missing-value
// tests of variables the layout binds as scalars, and AND, OR and NOT of
// them. Marks the variables' slots read.
bool TargetCheck::where(uint32_t at, const std::vector<LayoutBinding>& bindings) {
  const WhereNode& node = step.where_nodes[at];
  switch (node.kind) {
    case WhereNode::Kind::Compare:
    case WhereNode::Kind::Null: {
      if (node.failure != nullptr || node.automatic != kNone || node.variable == kNone) return false;
      if (node.kind == WhereNode::Kind::Compare && !node.quick) return false;
      const LayoutBinding& binding = bindings[node.variable];
      if (binding.nested || binding.base == VarState::Unbound) return false;
      plan.slots[context.slot(node.variable)].read = true;
      return true;
    }
    case WhereNode::Kind::And:
    case WhereNode::Kind::Or:
    case WhereNode::Kind::Not:
      if (node.kind == WhereNode::Kind::Not && node.operands.size() != 1) return false;
      for (uint32_t operand : node.operands)
        if (!where(operand, bindings)) return false;
      return true;
  }
  return false;
}

}  // namespace tarnvel::frame::chunk
