// lag() calls in a chunk (check.h; see ChunkPlan::Lag): a call outside
// loops, of a distance up to kRows, alone on its queue or with other
// lag() calls of plain arguments on it, which then push as one group, the
// first for all. Writes the plan's lag() calls.
#include <algorithm>
#include <vector>

#include "runtime/chunks/plan/check.h"

namespace tarnvel::frame::chunk {

// A lag() call the chunk runs: its lanes, 0 when it is not one.
size_t LagCheck::lag(uint32_t index) {
  if (!context.lags_allowed) return 0;
  const Node& node = step.nodes[index];
  const CallSite& site = step.calls[node.a];
  if (site.kind != CallSite::Kind::Lag || site.distance == 0 || site.distance > static_cast<uint64_t>(kRows) ||
      node.arguments.empty() || node.arguments.size() > 3)
    return 0;
  // Other calls on the queue: lag() calls only, each of a plain argument
  // (see shared_lags()).
  bool shared = false;
  for (const CallSite& other : step.calls) {
    if (&other == &site || other.kind == CallSite::Kind::Apply || other.distance != site.distance) continue;
    if (other.kind != CallSite::Kind::Lag) return 0;
    shared = true;
  }
  if (shared && !plain(node.arguments[0])) return 0;
  ExpressionCheck expressions{context};
  size_t need = 1;
  for (size_t k = 0; k < node.arguments.size(); ++k) {
    const size_t d = expressions.depth(node.arguments[k]);
    if (d == 0) return 0;
    need = std::max(need, d + k);
  }
  if (shared) {
    // The queue's first call pushes the others' arguments too, above its
    // own arguments' lanes.
    bool first = true;
    for (const ChunkPlan::Lag& lag : plan.lags)
      first = first && (lag.distance != site.distance || step.calls[lag.site].node == index);
    for (uint32_t k = 0; first && k < step.nodes.size(); ++k) {
      const Node& other = step.nodes[k];
      if (k == index || other.op != NodeOp::SiteCall || step.calls[other.a].kind != CallSite::Kind::Lag ||
          step.calls[other.a].distance != site.distance)
        continue;
      if (other.arguments.empty() || !plain(other.arguments[0])) return 0;
      const size_t d = expressions.depth(other.arguments[0]);
      if (d == 0) return 0;
      need = std::max(need, kLagArguments + d);
    }
  }
  if (plan.lag_of_node[index] == kNone) {
    plan.lag_of_node[index] = static_cast<uint32_t>(plan.lags.size());
    ChunkPlan::Lag& lag = plan.lags.emplace_back();
    lag.site = node.a;
    lag.distance = site.distance;
    lag.order = context.order;
    lag.top = context.lag_top;
    lag.owner = static_cast<uint32_t>(plan.lags.size() - 1);
  }
  return need;
}

// An argument a queue's first call may push for a later call: constants,
// names, _N_ and the BY flags, and the operators of such (the window in
// which its names must not be written is checked by shared_lags()).
bool LagCheck::plain(uint32_t index) const {
  const Node& node = step.nodes[index];
  switch (node.op) {
    case NodeOp::Literal:
    case NodeOp::Automatic:
    case NodeOp::Variable: return true;
    case NodeOp::Negate:
    case NodeOp::Not: return plain(node.a);
    case NodeOp::Binary: return plain(node.a) && plain(node.b);
    default: return false;
  }
}

// The lag() calls that share a queue (one distance) as one group whose
// first call pushes for all: each in a statement of its own that every
// running row runs, no subsetting IF or DELETE from the first up to the
// last (every row that pushes for one pushes for all, once each, in
// program order), each later argument unwritten from the first call on.
// False where a queue's calls do not qualify.
bool LagCheck::shared_lags() {
  for (uint32_t first = 0; first < plan.lags.size(); ++first) {
    ChunkPlan::Lag& owner = plan.lags[first];
    if (owner.owner != first) continue;
    std::vector<uint32_t> group{first};
    for (uint32_t k = first + 1; k < plan.lags.size(); ++k)
      if (plan.lags[k].distance == owner.distance) group.push_back(k);
    if (group.size() == 1) continue;
    std::sort(group.begin(), group.end(),
              [&](uint32_t a, uint32_t b) { return plan.lags[a].order < plan.lags[b].order; });
    if (group.front() != first) return false;
    const uint32_t from = owner.order, to = plan.lags[group.back()].order;
    for (const uint32_t drop : context.drops)
      if (drop >= from && drop < to) return false;
    owner.members = static_cast<uint32_t>(group.size());
    owner.pushed_nodes.clear();
    for (uint32_t j = 0; j < group.size(); ++j) {
      ChunkPlan::Lag& lag = plan.lags[group[j]];
      if (!lag.top || (j > 0 && lag.order == plan.lags[group[j - 1]].order)) return false;
      const uint32_t argument = step.nodes[step.calls[lag.site].node].arguments[0];
      if (j > 0 && !context.unwritten_between(argument, from, lag.order)) return false;
      lag.owner = first;
      lag.member = j;
      owner.pushed_nodes.push_back(argument);
    }
  }
  return true;
}

}  // namespace tarnvel::frame::chunk
