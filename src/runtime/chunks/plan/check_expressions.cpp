// The expressions a chunk computes (check.h): which nodes it computes over
// its rows, the scratch lanes each needs, the builtins its calls run; and
// the context's bookkeeping of the names they read and the statements
// that write them. Writes the plan's slots, builtins and intervals.
#include <algorithm>
#include <string_view>

#include "calendar/civil_date.h"
#include "expressions/functions/dispatch.h"
#include "runtime/chunks/plan/check.h"
#include "unicode/unicode_text.h"

namespace tarnvel::frame::chunk {

uint32_t CheckContext::slot(uint32_t variable) {
  if (plan.slot_of[variable] == kNone) {
    plan.slot_of[variable] = static_cast<uint32_t>(plan.slots.size());
    plan.slots.push_back(ChunkPlan::Slot{variable, false, false});
  }
  return plan.slot_of[variable];
}

void CheckContext::written(uint32_t s) {
  plan.slots[s].written = true;
  if (writes_of_slot.size() <= s) writes_of_slot.resize(s + 1);
  writes_of_slot[s].push_back(WriteAt{order, top_chain, top_branch});
  const uint32_t variable = plan.slots[s].variable;
  for (uint32_t p = 0; p < output_seen.size(); ++p) {
    if (!output_seen[p] || !shown[p][variable]) continue;
    ChunkPlan::Target& target = plan.targets[plan.target_of_plan[p]];
    if (target.snapshot_of.size() <= s) target.snapshot_of.resize(s + 1, kNone);
    if (target.snapshot_of[s] == kNone) target.snapshot_of[s] = target.snapshots++;
  }
}

bool CheckContext::is_counter(uint32_t variable) const {
  for (uint32_t loop : enclosing)
    if (plan.slots[plan.loops[loop].counter].variable == variable) return true;
  return false;
}

bool CheckContext::unwritten_between(uint32_t index, uint32_t from, uint32_t to) const {
  return names_unwritten(index, [&](const WriteAt& write) { return write.order >= from && write.order < to; });
}

ChunkBuiltin chunk_builtin(const std::string& name, size_t count) {
  // One of the numeric builtins, called with a count it takes (any other
  // count fails on every row, which the per-row path reports).
  const BuiltinEntry* entry = find_builtin(name);
  if (entry == nullptr || count < entry->fewest_arguments || count > entry->most_arguments) return ChunkBuiltin::None;
  const std::string_view n = entry->name;
  if (n == "abs") return ChunkBuiltin::Abs;
  if (n == "int") return ChunkBuiltin::Int;
  if (n == "exp") return ChunkBuiltin::Exp;
  if (n == "ceil") return ChunkBuiltin::Ceil;
  if (n == "floor") return ChunkBuiltin::Floor;
  if (n == "sqrt") return ChunkBuiltin::Sqrt;
  if (n == "sign") return ChunkBuiltin::Sign;
  if (n == "log") return ChunkBuiltin::Log;
  if (n == "round") return ChunkBuiltin::Round;
  if (n == "pow") return ChunkBuiltin::Pow;
  if (n == "mod") return ChunkBuiltin::Mod;
  if (n == "sum") return ChunkBuiltin::Sum;
  if (n == "mean") return ChunkBuiltin::Mean;
  if (n == "max") return ChunkBuiltin::Max;
  if (n == "min") return ChunkBuiltin::Min;
  if (n == "nmiss" || n == "cmiss") return ChunkBuiltin::Nmiss;
  if (n == "missing") return ChunkBuiltin::Missing;
  if (n == "year") return ChunkBuiltin::Year;
  if (n == "intck") return ChunkBuiltin::Intck;
  if (n == "length" || n == "lengthn") return ChunkBuiltin::Length;
  if (n == "find" && count == 2) return ChunkBuiltin::Find;  // with a start or modifiers: row by row
  if (n == "index") return ChunkBuiltin::Index;
  if (n == "countw") return ChunkBuiltin::Countw;
  return ChunkBuiltin::None;
}

size_t ExpressionCheck::expression(uint32_t index) {
  const size_t need = depth(index);
  if (need == 0 || need > kMaxLevels) return 0;
  plan.levels = std::max(plan.levels, need);
  return need;
}

// The chunk computes constants that are numbers or missing, names,
// elements and dim() as LoopCheck::element() takes them, negation, NOT,
// arithmetic, comparisons, AND and OR of such nodes, calls of the numeric
// builtins, _N_ and the BY flags, lag() calls with a queue of their own
// (see LagCheck) and lead() or shift() of a name; not the other automatic
// variables (their values change from row to row in ways the chunk does
// not follow), apply() or anything the exact road decides.
size_t ExpressionCheck::depth(uint32_t index) {
  if (index == kNone) return 0;
  const Node& node = step.nodes[index];
  switch (node.op) {
    case NodeOp::Literal: return node.literal_form != NumberForm::Other ? 1 : 0;
    case NodeOp::Variable:
      plan.slots[context.slot(node.a)].read = true;
      if (context.retained_of[node.a] != kNone) context.uses[context.retained_of[node.a]].reads.push_back(context.order);
      return 1;
    case NodeOp::Element:
    case NodeOp::Dim: return LoopCheck{context}.element(node.element, false, false) ? 1 : 0;
    case NodeOp::Negate:
    case NodeOp::Not: return depth(node.a);
    case NodeOp::Binary: {
      if (TextCheck{context}.text_comparison(index)) return 1;
      const size_t l = depth(node.a);
      const size_t r = depth(node.b);
      if (l == 0 || r == 0) return 0;
      return std::max(l, r + 1);
    }
    case NodeOp::Call: return call_depth(index);
    // _N_ counts the rows, one a row: the chunk numbers its rows on. A
    // BY variable's FIRST. and LAST. compare its neighbouring rows.
    case NodeOp::Automatic:
      if (node.a < plan.by_flag_of_automatic.size() && plan.by_flag_of_automatic[node.a] != kNone) {
        plan.reads_by_flags = true;
        return 1;
      }
      return node.a == step.auto_n ? 1 : 0;
    case NodeOp::SiteCall: return LagCheck{context}.lag(index);
    // lead() or shift() of a name: its column a fixed number of rows
    // away, read as the batch begins (see bind_batch.cpp).
    case NodeOp::OtherRow:
      plan.reads_other_rows = true;
      return 1;
    case NodeOp::Deferred:
    case NodeOp::Checked:
    case NodeOp::Concat:
    case NodeOp::ArrayCall:
    case NodeOp::Vname: return 0;
  }
  return 0;
}

// A call: of a numeric builtin over lanes, of missing(), year() or intck()
// of names whose columns may be date32 ones, of a text function of a text
// column and literals, or of a builtin called on each row.
size_t ExpressionCheck::call_depth(uint32_t index) {
  const Node& node = step.nodes[index];
  if (node.text == nullptr) return 0;
  const ChunkBuiltin builtin = chunk_builtin(*node.text, node.arguments.size());
  if (builtin == ChunkBuiltin::None) return TextCheck{context}.row_call(index);
  // missing() or year() of a name (not a RETAIN name's, whose reads are
  // counted): the column may be a date32 one, which nothing else reads
  // (see Slot::presence_read).
  const Node* name = node.arguments.size() == 1 ? &step.nodes[node.arguments[0]] : nullptr;
  if (name != nullptr && name->op == NodeOp::Variable && context.retained_of[name->a] == kNone &&
      (builtin == ChunkBuiltin::Missing || builtin == ChunkBuiltin::Year)) {
    ChunkPlan::Slot& read = plan.slots[context.slot(name->a)];
    (builtin == ChunkBuiltin::Year ? read.year_read : read.presence_read) = true;
    plan.builtins[index] = builtin;
    return 1;
  }
  if (builtin == ChunkBuiltin::Year) return 0;  // of anything but a date32 column: row by row
  if (builtin == ChunkBuiltin::Length || builtin == ChunkBuiltin::Find || builtin == ChunkBuiltin::Index ||
      builtin == ChunkBuiltin::Countw) {
    // Of a name and text literals: the name's column read as text, as a
    // comparison with a text literal reads it (a plain text or dictionary
    // column, see bind_batch.cpp; any other binding runs row by row).
    const Node& text = step.nodes[node.arguments[0]];
    if (text.op != NodeOp::Variable || context.retained_of[text.a] != kNone) return TextCheck{context}.row_call(index);
    for (size_t k = 1; k < node.arguments.size(); ++k) {
      const Node& literal = step.nodes[node.arguments[k]];
      if (literal.op != NodeOp::Literal || literal.literal == nullptr || literal.literal->kind() != ValueKind::Text)
        return TextCheck{context}.row_call(index);
    }
    plan.slots[context.slot(text.a)].text_read = true;
    plan.builtins[index] = builtin;
    return 1;
  }
  if (builtin == ChunkBuiltin::Intck) {
    // An interval the literal names (any other fails on every row, as the
    // per-row path reports) between two names, which may be date32
    // columns, as year() reads them.
    const Node& unit = step.nodes[node.arguments[0]];
    if (unit.op != NodeOp::Literal || unit.literal == nullptr || unit.literal->kind() != ValueKind::Text) return 0;
    const std::optional<calendar::Interval> interval =
        calendar::interval_named(unicode::to_lower(unit.literal->as_text()));
    if (!interval) return 0;
    for (size_t k = 1; k < 3; ++k) {
      const Node& date = step.nodes[node.arguments[k]];
      if (date.op != NodeOp::Variable || context.retained_of[date.a] != kNone) return 0;
    }
    for (size_t k = 1; k < 3; ++k) plan.slots[context.slot(step.nodes[node.arguments[k]].a)].year_read = true;
    plan.interval_of_node[index] = static_cast<uint8_t>(*interval);
    plan.builtins[index] = builtin;
    return 1;
  }
  size_t need = 1;
  for (size_t k = 0; k < node.arguments.size(); ++k) {
    const size_t d = depth(node.arguments[k]);
    if (d == 0) return 0;
    need = std::max(need, d + k);
  }
  plan.builtins[index] = builtin;
  return need;
}

}  // namespace tarnvel::frame::chunk
