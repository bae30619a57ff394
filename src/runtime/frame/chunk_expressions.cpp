// Expression nodes over a chunk's rows (chunk_run.h): the value of a node
// the compiler took (ChunkCheck::depth) and its truth as a condition, each
// node a kernel over the rows, its intermediate lanes in the chunk's
// scratch: a node at level L writes lane L and evaluates its operands at
// L, L + 1, ..., so that an operand's lane stays intact while the next one
// is computed. The values are evaluate()'s: a name's value as it is (an
// integer column's integers stay integers), an operator's a float, a
// comparison's, NOT's, AND's, OR's and missing()'s a truth value. Reads
// the chunk's lanes and the nodes; writes only the scratch.
#include "runtime/frame/chunk_run.h"

namespace tarnvel::frame::chunk {

Lane ChunkRun::slot_lane(uint32_t slot, uint8_t unbound) const {
  const ChunkProgram::Column& column = chunks.columns[slot];
  // A name no source binds is never written (an assignment makes its
  // column an owned one).
  if (column.kind == ChunkProgram::Column::Kind::Unbound) return constant(0, unbound);
  if (!chunks.slots[slot].written && column.kind == ChunkProgram::Column::Kind::Missing) return constant(0, kMissing);
  Lane lane;
  lane.v = chunks.lane_values[slot];
  lane.f = chunks.lane_forms[slot];
  lane.k = chunks.lane_kinds[slot];
  lane.ck = chunks.column_kinds[slot];
  return lane;
}

uint32_t ChunkRun::element_slot(uint32_t index) const {
  const ChunkProgram::Element& element = chunks.element_refs[index];
  return element.slots[static_cast<size_t>(chunks.loops[element.loop].current - 1)];
}

Lane ChunkRun::value(uint32_t index, size_t level) {
  const int64_t n = rows_;
  const Node& node = step.nodes[index];
  double* const out = chunks.scratch_values.data() + level * kRows;
  uint8_t* const out_f = chunks.scratch_forms.data() + level * kRows;
  switch (node.op) {
    case NodeOp::Literal:
      return constant(node.literal_number, static_cast<uint8_t>(node.literal_form),
                      node.literal->kind() == ValueKind::Integer ? kInteger : kFloat);
    case NodeOp::Variable:
      return slot_lane(chunks.slot_of[node.a], node.fallback.is_null() ? kMissing : kOther);
    case NodeOp::Element:
    case NodeOp::Dim: {
      // An absent element reads as missing, as element_number() reads it;
      // dim() is a float.
      const ChunkProgram::Element& element = chunks.element_refs[node.element];
      if (element.dim) return constant(element.size, kNumber);
      return slot_lane(element_slot(node.element), kMissing);
    }
    case NodeOp::Negate: return negate(value(node.a, level), out, out_f, n);
    case NodeOp::Not: return truth_value(truth(index, level), out, out_f, n);
    case NodeOp::Binary:
      if (node.arithmetic) {
        const Lane l = value(node.a, level);
        const Lane r = value(node.b, level + 1);
        return arithmetic(node.binary, l, r, out, out_f, n);
      }
      return truth_value(truth(index, level), out, out_f, n);  // comparison, AND, OR
    case NodeOp::Call: {
      const ChunkBuiltin which = chunks.builtins[index];
      if (which == ChunkBuiltin::Missing) return truth_value(truth(index, level), out, out_f, n);
      Lane arguments[kMaxChunkArguments];
      const size_t count = node.arguments.size();
      for (size_t k = 0; k < count; ++k) arguments[k] = value(node.arguments[k], level + k);
      return builtin(which, arguments, count, out, out_f, n);
    }
    case NodeOp::Automatic: {
      // A BY flag: a truth value per row (set_flags_by_rows).
      const uint32_t flag = chunks.by_flag_of_automatic[node.a];
      if (flag != kNone) {
        Lane lane;
        lane.v = chunks.by_flags.data() + flag * kRows;
        lane.ck = kBool;
        return lane;
      }
      // _N_: the row's count, a float as the row loop stores it.
      const double first = chunks.first_count;
      for (int64_t i = 0; i < n; ++i) out[i] = first + static_cast<double>(i);
      Lane lane;
      lane.v = out;
      return lane;
    }
    case NodeOp::Deferred:
    case NodeOp::Checked:
    case NodeOp::Concat:
    case NodeOp::SiteCall:
    case NodeOp::OtherRow:
    case NodeOp::ArrayCall:
    case NodeOp::Vname: break;  // never taken by the compiler
  }
  return constant(0, kOther);
}

Truth ChunkRun::truth(uint32_t index, size_t level) {
  const int64_t n = rows_;
  const Node& node = step.nodes[index];
  uint8_t* const t = chunks.scratch_truths.data() + level * kRows;
  uint8_t* const other = chunks.scratch_others.data() + level * kRows;
  if (const ChunkProgram::TextComparison& comparison = chunks.text_comparisons[index]; comparison.slot != kNone)
    return text_comparison(comparison, chunks.columns[comparison.slot], chunks.start, n, t, other);
  if (node.op == NodeOp::Binary && node.comparison) {
    const Lane l = value(node.a, level);
    const Lane r = value(node.b, level + 1);
    return compare(node.binary, l, r, t, other, n);
  }
  if (node.op == NodeOp::Binary && (node.binary == BinaryOperator::And || node.binary == BinaryOperator::Or)) {
    const Truth l = truth(node.a, level);
    const Truth r = truth(node.b, level + 1);
    return logical(node.binary, l, r, t, other, n);
  }
  if (node.op == NodeOp::Not) return negation(truth(node.a, level), t, n);
  if (node.op == NodeOp::Call && chunks.builtins[index] == ChunkBuiltin::Missing)
    return missing_of(value(node.arguments[0], level), t, other, n);
  return truth_of(value(index, level), t, other, n);
}

}  // namespace tarnvel::frame::chunk
